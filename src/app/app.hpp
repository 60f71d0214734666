#pragma once
#include <string_view>

namespace tre {

// Runs the program: start-up, the main loop and shutdown. Returns the process exit code.
int run_app(int argc, char** argv);

}  // namespace tre
