#include "core/version.hpp"

namespace tre {

const char* program_version() { return TRELON_VERSION; }
const char* application_id() { return TRELON_APP_ID; }

}  // namespace tre
