#pragma once
// Finding and loading the SimConnect client library at run time. The program never links against
// it, so it starts (and the X-Plane side works) without it; every SimConnect user (the flight
// link, and later the crew, PMDG and finder threads) loads its own copy and lets it go when it
// ends. The loader counts references, so the library stays mapped while any holder remains.
//
// On Linux the library is "libSimConnect.so", searched for in this order:
//   1. the program's own folder;
//   2. its "resources" folder;
//   3. $MSFS2024_SDK/SimConnect SDK/lib/, when set to a full path;
//   4. $MSFS_SDK/SimConnect SDK/lib/, likewise (a relative or Windows-form value is never tried).
// The first is where the program's own client (src/simconnect) lies: the SDK folders only matter to
// someone who puts another build there.
// (The SDKs' fixed install folders on drive C: have no Linux counterpart and are not tried.)
// Nothing checks beforehand whether a file exists: each candidate is simply loaded. The search ends
// at the first candidate that loads: a library lacking any of the eleven entry points is refused,
// even when a complete copy lies further down the list.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simconnect/simconnect_abi.hpp"

namespace tre::sim {

inline constexpr const char* kSimConnectFileName = "libSimConnect.so";

// A loaded SimConnect with all eleven entry points. Move-only; destroying it unloads the library
// (one reference). Used by one thread at a time.
class SimConnectLibrary {
 public:
  SimConnectLibrary(SimConnectLibrary&& other) noexcept;
  SimConnectLibrary& operator=(SimConnectLibrary&& other) noexcept;
  SimConnectLibrary(const SimConnectLibrary&) = delete;
  SimConnectLibrary& operator=(const SimConnectLibrary&) = delete;
  ~SimConnectLibrary();

  const std::filesystem::path& path() const { return path_; }

  sc::SimConnect_Open_fn Open = nullptr;
  sc::SimConnect_Close_fn Close = nullptr;
  sc::SimConnect_AddToDataDefinition_fn AddToDataDefinition = nullptr;
  sc::SimConnect_RequestDataOnSimObject_fn RequestDataOnSimObject = nullptr;
  sc::SimConnect_SubscribeToSystemEvent_fn SubscribeToSystemEvent = nullptr;
  sc::SimConnect_GetNextDispatch_fn GetNextDispatch = nullptr;
  sc::SimConnect_MapClientDataNameToID_fn MapClientDataNameToID = nullptr;
  sc::SimConnect_CreateClientData_fn CreateClientData = nullptr;
  sc::SimConnect_AddToClientDataDefinition_fn AddToClientDataDefinition = nullptr;
  sc::SimConnect_RequestClientData_fn RequestClientData = nullptr;
  sc::SimConnect_SetClientData_fn SetClientData = nullptr;
  // Optional: a library without it is still complete, its callers then cannot tell which call an
  // exception names.
  sc::SimConnect_GetLastSentPacketID_fn GetLastSentPacketID = nullptr;

 private:
  friend std::optional<SimConnectLibrary> load_simconnect_from(
      const std::vector<std::filesystem::path>& candidates);
  SimConnectLibrary(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

// Reads one environment variable; none when unset.
using SimConnectEnv = std::function<std::optional<std::string>(const char* name)>;

// The candidate paths in search order. `program_folder` is the folder of the running executable,
// none when it cannot be determined (candidates 1 and 2 are then left out). An empty variable
// counts as unset, and so does one that is no full path.
std::vector<std::filesystem::path> simconnect_candidates(
    const std::optional<std::filesystem::path>& program_folder, const SimConnectEnv& env);

// Loads the first candidate that loads; none when none does, or when that one lacks an entry point.
std::optional<SimConnectLibrary> load_simconnect_from(const std::vector<std::filesystem::path>& candidates);

// The program's search: its own folder and the process environment.
std::optional<SimConnectLibrary> load_simconnect();

}  // namespace tre::sim
