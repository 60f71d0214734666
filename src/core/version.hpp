#pragma once
// The program's version and application identifier, fixed at build time in one place (CMakeLists.txt).

namespace tre {

// "0.3.13": the version carried in the user agent, bootstrap and the update checks.
const char* program_version();
// Reverse-domain identifier: names the per-user folders and the stored sign-in's service.
const char* application_id();

}  // namespace tre
