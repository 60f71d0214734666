#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace tre::test {

namespace {

// The top-level window titled `title` with the highest id (the most recently created).
Window find(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr, found = 0;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (title == name && children[i] > found) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

MapState window_state(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return MapState::Missing;
  MapState state = MapState::Missing;
  if (Window w = find(d, title)) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs)) {
      state = attrs.map_state == IsViewable ? MapState::Viewable : MapState::Unmapped;
    }
  }
  XCloseDisplay(d);
  return state;
}

unsigned long window_id(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window w = find(d, title);
  XCloseDisplay(d);
  return w;
}

bool request_close(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window w = find(d, title);
  if (w) {
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace tre::test
