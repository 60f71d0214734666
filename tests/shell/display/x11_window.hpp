#pragma once
// Looks at the program's top-level window from outside, as the X server sees it, and asks it to
// close the way a window manager does (WM_DELETE_WINDOW).

#include <string>

namespace tre::test {

enum class MapState { Missing, Unmapped, Viewable };

// The state of the newest top-level window titled `title`.
MapState window_state(const std::string& title);
// The X id of that window, 0 when there is none.
unsigned long window_id(const std::string& title);
// Sends the close request to that window. False when there is no such window.
bool request_close(const std::string& title);

}  // namespace tre::test
