// A window of an earlier launch can vanish while the test reads the window list; Xlib's default
// error handler would end the test program for that. Here such a window simply no longer counts.

#include <X11/Xlib.h>

namespace {
const bool kQuietX = [] {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return true;
}();
}  // namespace
