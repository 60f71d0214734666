#pragma once
// Opens an address in the user's default browser through GIO (never through a shell command line).

#include <string>

#include "core/result.hpp"

namespace tre::shell {

Status open_in_browser(const std::string& url);

}  // namespace tre::shell
