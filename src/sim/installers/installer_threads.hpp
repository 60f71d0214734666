#pragma once
// The two installers as start-up runs them: each on a plain detached thread of its own that ends
// when its work is done. Nothing waits for them and they share nothing with the rest of the
// program.

#include <filesystem>

#include "sim/installers/host_paths.hpp"

namespace tre::rt {
class Runtime;
class Timers;
}  // namespace tre::rt

namespace tre::sim {

void spawn_module_install(std::filesystem::path resource_folder, EnvReader env);

// `runtime` and `timers` carry the 60 s waits and must outlive the thread (the program's do).
void spawn_vpilot_install(std::filesystem::path local_data_folder, EnvReader env, rt::Runtime& runtime,
                          rt::Timers& timers);

}  // namespace tre::sim
