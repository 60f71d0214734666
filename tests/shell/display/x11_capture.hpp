#pragma once
// A picture of the program's window as the X server shows it.

#include <string>

namespace tre::test {

// PNG bytes of the newest top-level window titled `title`; empty when there is no such window or
// it is not on screen.
std::string window_png(const std::string& title);

}  // namespace tre::test
