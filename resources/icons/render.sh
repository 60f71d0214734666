#!/usr/bin/env bash
# Renders the application icon (org.trelonvorurura.acars.svg, drawn from the page's brand mark) to
# the PNG sizes the desktop asks for. The PNGs are committed; run this after changing the SVG.
# Needs gdk-pixbuf's SVG loader (librsvg2-common).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/render.c" <<'C'
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  GError* error = NULL;
  int size = atoi(argv[2]);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (pixbuf == NULL || !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, NULL)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}
C
cc -o "$work/render" "$work/render.c" $(pkg-config --cflags --libs gdk-pixbuf-2.0)
for size in 16 24 32 48 64 128 256; do
  "$work/render" org.trelonvorurura.acars.svg "$size" "org.trelonvorurura.acars-$size.png"
done
