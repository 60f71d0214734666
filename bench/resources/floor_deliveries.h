/* The floor's deliveries file (docs/formats/floor-deliveries.md): the length of one round in ms on
 * the first line, then per delivery a line "OFFSET_MS LENGTH" followed by LENGTH bytes of script.
 * Plain C with GLib, so that the floor and the page's test read it with the same code. */
#ifndef TRELON_FLOOR_DELIVERIES_H
#define TRELON_FLOOR_DELIVERIES_H

#include <glib.h>

typedef struct {
  gint64 at_us;
  const char* script;
  gsize length;
} Delivery;

/* Reads `size` bytes of `text` into the round's length (`round_us`) and the deliveries appended to
 * `out` (a GArray of Delivery), whose scripts point into `text`. FALSE, with `out` partly filled,
 * when the text breaks the form: no positive round length, an offset outside the round, a length
 * that is not followed by a line break or runs past the end. */
static inline gboolean floor_parse_deliveries(const char* text, gsize size, gint64* round_us, GArray* out) {
  const char* at = text;
  const char* end = text + size;
  char* after = NULL;
  *round_us = g_ascii_strtoll(at, &after, 10) * 1000;
  if (after == at || *round_us <= 0) return FALSE;
  at = after;
  for (;;) {
    while (at < end && g_ascii_isspace(*at)) ++at;
    if (at >= end) break;
    Delivery d;
    d.at_us = g_ascii_strtoll(at, &after, 10) * 1000;
    if (after == at || d.at_us < 0 || d.at_us >= *round_us) return FALSE;
    at = after;
    d.length = g_ascii_strtoull(at, &after, 10);
    if (after == at || after >= end || *after != '\n' || d.length > (gsize)(end - after - 1)) return FALSE;
    d.script = after + 1;
    at = d.script + d.length;
    g_array_append_val(out, d);
  }
  return TRUE;
}

#endif
