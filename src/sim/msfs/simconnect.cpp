/*
 * Locates the SimConnect client library with the dynamic loader and binds its entry points into a
 * SimConnectLibrary. Its move operations and destructor keep a single owner of the loader handle,
 * so each load is closed once. simconnect_candidates builds the ordered path list,
 * load_simconnect_from tries it, and load_simconnect feeds it the executable's folder and getenv.
 */
#include "sim/msfs/simconnect.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <utility>

#include "desktop/desktop_entries.hpp"

namespace tre::sim {
namespace fs = std::filesystem;

// The handle starts null from its member initializer, so the move assignment has nothing to close
// before it takes over.
SimConnectLibrary::SimConnectLibrary(SimConnectLibrary&& other) noexcept { *this = std::move(other); }

SimConnectLibrary& SimConnectLibrary::operator=(SimConnectLibrary&& other) noexcept {
  if (this == &other) return *this;
  // The current library is released first; the exchange leaves the source with a null handle, so
  // its destructor does not unload what this object now owns.
  if (handle_) dlclose(handle_);
  handle_ = std::exchange(other.handle_, nullptr);
  path_ = std::move(other.path_);
  Open = other.Open;
  Close = other.Close;
  AddToDataDefinition = other.AddToDataDefinition;
  RequestDataOnSimObject = other.RequestDataOnSimObject;
  SubscribeToSystemEvent = other.SubscribeToSystemEvent;
  GetNextDispatch = other.GetNextDispatch;
  MapClientDataNameToID = other.MapClientDataNameToID;
  CreateClientData = other.CreateClientData;
  AddToClientDataDefinition = other.AddToClientDataDefinition;
  RequestClientData = other.RequestClientData;
  SetClientData = other.SetClientData;
  GetLastSentPacketID = other.GetLastSentPacketID;
  return *this;
}

SimConnectLibrary::~SimConnectLibrary() {
  if (handle_) dlclose(handle_);
}

std::vector<fs::path> simconnect_candidates(const std::optional<fs::path>& program_folder,
                                            const SimConnectEnv& env) {
  // With /opt/app as the folder and MSFS_SDK=/sdk, the list is /opt/app/libSimConnect.so,
  // /opt/app/resources/libSimConnect.so, then /sdk/SimConnect SDK/lib/libSimConnect.so.
  std::vector<fs::path> out;
  if (program_folder) {
    out.push_back(*program_folder / kSimConnectFileName);
    out.push_back(*program_folder / "resources" / kSimConnectFileName);
  }
  // The 2024 variable is tried before the older one, and an empty env function skips both.
  for (const char* name : {"MSFS2024_SDK", "MSFS_SDK"}) {
    auto value = env ? env(name) : std::nullopt;
    // Only a full path: a relative one (or a Windows one such as "C:\\MSFS SDK") would be looked up
    // under whatever the working folder happens to be.
    if (value && !value->empty() && fs::path(*value).is_absolute()) {
      out.push_back(fs::path(*value) / "SimConnect SDK" / "lib" / kSimConnectFileName);
    }
  }
  return out;
}

namespace {

template <class F>
bool resolve(void* handle, const char* name, F& out) {
  // dlsym yields a data pointer, which POSIX allows converting to the member's function pointer
  // type.
  void* address = dlsym(handle, name);
  if (!address) return false;
  out = reinterpret_cast<F>(address);
  return true;
}

}  // namespace

std::optional<SimConnectLibrary> load_simconnect_from(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    // RTLD_NOW resolves the library's own dependencies at load, so a copy with unresolvable
    // symbols fails here and not at a later call; RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    // Wrapping the handle at once means every return below unloads it unless the object itself is
    // returned; the && chain stops at the first missing name.
    SimConnectLibrary lib(handle, candidate);
    const bool complete = resolve(handle, "SimConnect_Open", lib.Open) &&
                          resolve(handle, "SimConnect_Close", lib.Close) &&
                          resolve(handle, "SimConnect_AddToDataDefinition", lib.AddToDataDefinition) &&
                          resolve(handle, "SimConnect_RequestDataOnSimObject", lib.RequestDataOnSimObject) &&
                          resolve(handle, "SimConnect_SubscribeToSystemEvent", lib.SubscribeToSystemEvent) &&
                          resolve(handle, "SimConnect_GetNextDispatch", lib.GetNextDispatch) &&
                          resolve(handle, "SimConnect_MapClientDataNameToID", lib.MapClientDataNameToID) &&
                          resolve(handle, "SimConnect_CreateClientData", lib.CreateClientData) &&
                          resolve(handle, "SimConnect_AddToClientDataDefinition", lib.AddToClientDataDefinition) &&
                          resolve(handle, "SimConnect_RequestClientData", lib.RequestClientData) &&
                          resolve(handle, "SimConnect_SetClientData", lib.SetClientData);
    // An incomplete library ends the search; `lib` unloads it on the way out.
    if (!complete) return std::nullopt;
    (void)resolve(handle, "SimConnect_GetLastSentPacketID", lib.GetLastSentPacketID);
    return lib;
  }
  return std::nullopt;
}

std::optional<SimConnectLibrary> load_simconnect() {
  std::optional<fs::path> folder;
  // When the executable's path cannot be found, only the environment candidates remain.
  if (auto exe = desktop::current_executable()) folder = exe->parent_path();
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return load_simconnect_from(simconnect_candidates(folder, env));
}

}  // namespace tre::sim
