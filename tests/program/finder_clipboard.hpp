#pragma once
// Reading the X clipboard from outside the program, as a pasting program would. Apart from the
// test itself, since Xlib's macros clash with GoogleTest's names.

#include <optional>
#include <string>

namespace tre::test {

// The text on the X clipboard, asked for as any other program would (UTF-8 text); none when no
// one owns it or the owner does not answer within a few seconds.
std::optional<std::string> clipboard_text();

}  // namespace tre::test
