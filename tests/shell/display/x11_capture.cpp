#include "x11_capture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "x11_window.hpp"

namespace tre::test {

namespace {

std::string encode_png(XImage* image, int width, int height) {
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = static_cast<guchar>((p >> 16) & 0xff);
      out[1] = static_cast<guchar>((p >> 8) & 0xff);
      out[2] = static_cast<guchar>(p & 0xff);
    }
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               width * 3, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    png.assign(buffer, size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return png;
}

}  // namespace

std::string window_png(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  std::string png;
  XWindowAttributes attrs;
  if (Window w = window_id(title);
      w != 0 && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      png = encode_png(image, attrs.width, attrs.height);
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return png;
}

}  // namespace tre::test
