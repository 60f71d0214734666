#include "sim/installers/installer_threads.hpp"

#include <thread>

#include "sim/installers/module_installer.hpp"
#include "sim/installers/vpilot_installer.hpp"

namespace tre::sim {

void spawn_module_install(std::filesystem::path resource_folder, EnvReader env) {
  std::thread([folder = std::move(resource_folder), env = std::move(env)] {
    (void)install_simconnect_entries(env);
    (void)install_sim_module(folder, {env, {}});
  }).detach();
}

void spawn_vpilot_install(std::filesystem::path local_data_folder, EnvReader env, rt::Runtime& runtime,
                          rt::Timers& timers) {
  std::thread([folder = std::move(local_data_folder), env = std::move(env), &runtime, &timers] {
    VpilotInstallOptions options;
    options.env = env;
    options.runtime = &runtime;
    options.timers = &timers;
    install_vpilot_rules(folder, options);
  }).detach();
}

}  // namespace tre::sim
