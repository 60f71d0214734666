#pragma once
// Hands work to the main thread (the thread that runs the default GLib main loop) from any thread,
// without waiting for it.

#include <functional>

namespace tre::desktop {

// Queues `fn` to run on the main loop, in the order of the calls; also from the main thread itself
// it runs later, never inside the call. Closures queued before the loop runs wait for it.
void post_to_main(std::function<void()> fn);

}  // namespace tre::desktop
