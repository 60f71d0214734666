#pragma once
// The scripts the shell runs in the page before any of the page's own: the prototype freeze and the
// bridge that gives the page `window.trelon`.

#include <string>
#include <string_view>

namespace tre::shell {

// The name of the script message handler the bridge posts commands to.
inline constexpr std::string_view kMessageHandler = "trelon";

// The name of the handler the first-content script posts to (no reply).
inline constexpr std::string_view kContentHandler = "trelonContent";

// "Object.freeze(Object.prototype)".
const char* freeze_script();

// Installs `window.trelon` (non-writable, non-configurable):
//   invoke(name, argsJson = "{}") -> Promise resolving to the answer's JSON text, or rejecting with
//                                    the failure text written as a JSON string ("\"Not found.\"")
//   listen(name, callback)        -> callback(payloadJson) for every event `name`
//   unlisten(name, callback)
// Commands are posted as {cmd, args} to the message handler; the reply is one string: "1" followed
// by the answer's JSON, or "0" followed by the failure text.
const char* bridge_script();

// Posts once to kContentHandler when the page first shows text (an empty or busy screen does not
// count) and the fonts it uses have loaded: from then on the window shows the page, not a blank frame.
const char* first_content_script();

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace tre::shell
