#include "program/finder_clipboard.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <climits>
#include <thread>

namespace tre::test {

std::optional<std::string> clipboard_text() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "TRELON_TEST_PASTE", False);
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  std::optional<std::string> text;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    answered = true;
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == utf8 && format == 8) {
      text = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

}  // namespace tre::test
