#include "app/app.hpp"

#include <cstdio>

#include "core/version.hpp"

namespace tre {

int run_app(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("Trelon ACARS %s\n", program_version());
      return 0;
    }
  }
  std::printf("Trelon ACARS %s\n", program_version());
  return 0;
}

}  // namespace tre
