// The eleven SimConnect entry points of our libSimConnect.so and GetLastSentPacketID, with the SDK's published signatures
// (src/simconnect/simconnect_abi.hpp), each one request packet over the handle's connection. As with
// the SDK, a call succeeds once its request is sent; what the server thinks of it arrives later
// (an exception message). Only a dead connection, a missing handle or an argument that cannot be
// sent makes a call fail here.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "simconnect/simconnect_abi.hpp"
#include "simconnect/config.hpp"
#include "simconnect/connection.hpp"

namespace sc = tre::sc;
using sc::DWORD;
using sc::HRESULT;
using tre::simconnect::Connection;
using tre::simconnect::wire::Packet;
using tre::simconnect::wire::PacketWriter;

namespace {

Connection* of(sc::HANDLE h) { return static_cast<Connection*>(h); }

HRESULT sent(sc::HANDLE h, PacketWriter packet) {
  if (!h) return sc::E_FAIL;
  return of(h)->send(std::move(packet)) ? sc::S_OK : sc::E_FAIL;
}

// A request whose fields are all 32-bit words.
HRESULT sent_words(sc::HANDLE h, Packet type, std::initializer_list<DWORD> words) {
  PacketWriter p(type);
  for (DWORD w : words) p.u32(w);
  return sent(h, std::move(p));
}

std::optional<std::filesystem::path> library_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&library_folder), &info) == 0 || !info.dli_fname) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return std::nullopt;
  return path.parent_path();
}

}  // namespace

#define TRELON_SC_EXPORT extern "C" __attribute__((visibility("default")))

TRELON_SC_EXPORT HRESULT SimConnect_Open(sc::HANDLE* phSimConnect, const char* szName, void*, DWORD, sc::HANDLE,
                                         DWORD ConfigIndex) {
  if (!phSimConnect) return sc::E_FAIL;
  *phSimConnect = nullptr;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  const auto endpoint = tre::simconnect::find_endpoint(tre::simconnect::config_files(library_folder(), env),
                                                       ConfigIndex);
  auto connection = Connection::open(endpoint, szName ? szName : "");
  if (!connection) return sc::E_FAIL;
  *phSimConnect = connection.release();
  return sc::S_OK;
}

TRELON_SC_EXPORT HRESULT SimConnect_Close(sc::HANDLE h) {
  if (!h) return sc::E_FAIL;
  delete of(h);
  return sc::S_OK;
}

TRELON_SC_EXPORT HRESULT SimConnect_AddToDataDefinition(sc::HANDLE h, DWORD DefineID, const char* DatumName,
                                                        const char* UnitsName, DWORD DatumType, float fEpsilon,
                                                        DWORD DatumID) {
  PacketWriter p(Packet::AddToDataDefinition);
  p.u32(DefineID).text(DatumName).text(UnitsName).u32(DatumType).f32(fEpsilon).u32(DatumID);
  return sent(h, std::move(p));
}

TRELON_SC_EXPORT HRESULT SimConnect_RequestDataOnSimObject(sc::HANDLE h, DWORD RequestID, DWORD DefineID,
                                                           DWORD ObjectID, DWORD Period, DWORD Flags, DWORD origin,
                                                           DWORD interval, DWORD limit) {
  return sent_words(h, Packet::RequestDataOnSimObject,
                    {RequestID, DefineID, ObjectID, Period, Flags, origin, interval, limit});
}

TRELON_SC_EXPORT HRESULT SimConnect_SubscribeToSystemEvent(sc::HANDLE h, DWORD EventID, const char* SystemEventName) {
  PacketWriter p(Packet::SubscribeToSystemEvent);
  p.u32(EventID).text(SystemEventName);
  return sent(h, std::move(p));
}

TRELON_SC_EXPORT HRESULT SimConnect_GetNextDispatch(sc::HANDLE h, sc::SIMCONNECT_RECV** ppData, DWORD* pcbData) {
  if (!h || !ppData || !pcbData) return sc::E_FAIL;
  const auto message = of(h)->next();
  if (message.empty()) return sc::E_FAIL;
  // The buffer holds whole records read straight off the wire; the SDK hands out the same bytes.
  *ppData = reinterpret_cast<sc::SIMCONNECT_RECV*>(const_cast<std::uint8_t*>(message.data()));
  *pcbData = static_cast<DWORD>(message.size());
  return sc::S_OK;
}

TRELON_SC_EXPORT HRESULT SimConnect_GetLastSentPacketID(sc::HANDLE h, DWORD* pdwSendID) {
  if (!h || !pdwSendID) return sc::E_FAIL;
  *pdwSendID = of(h)->last_sent();
  return sc::S_OK;
}

TRELON_SC_EXPORT HRESULT SimConnect_MapClientDataNameToID(sc::HANDLE h, const char* szClientDataName,
                                                          DWORD ClientDataID) {
  PacketWriter p(Packet::MapClientDataNameToID);
  p.text(szClientDataName).u32(ClientDataID);
  return sent(h, std::move(p));
}

TRELON_SC_EXPORT HRESULT SimConnect_CreateClientData(sc::HANDLE h, DWORD ClientDataID, DWORD dwSize, DWORD Flags) {
  return sent_words(h, Packet::CreateClientData, {ClientDataID, dwSize, Flags});
}

TRELON_SC_EXPORT HRESULT SimConnect_AddToClientDataDefinition(sc::HANDLE h, DWORD DefineID, DWORD dwOffset,
                                                              DWORD dwSizeOrType, float fEpsilon, DWORD DatumID) {
  PacketWriter p(Packet::AddToClientDataDefinition);
  p.u32(DefineID).u32(dwOffset).u32(dwSizeOrType).f32(fEpsilon).u32(DatumID);
  return sent(h, std::move(p));
}

TRELON_SC_EXPORT HRESULT SimConnect_RequestClientData(sc::HANDLE h, DWORD ClientDataID, DWORD RequestID,
                                                      DWORD DefineID, DWORD Period, DWORD Flags, DWORD origin,
                                                      DWORD interval, DWORD limit) {
  return sent_words(h, Packet::RequestClientData,
                    {ClientDataID, RequestID, DefineID, Period, Flags, origin, interval, limit});
}

TRELON_SC_EXPORT HRESULT SimConnect_SetClientData(sc::HANDLE h, DWORD ClientDataID, DWORD DefineID, DWORD Flags,
                                                  DWORD, DWORD cbUnitSize, void* pDataSet) {
  if (!pDataSet || cbUnitSize == 0 || cbUnitSize > tre::simconnect::wire::kClientDataMaxSize) return sc::E_FAIL;
  PacketWriter p(Packet::SetClientData);
  // The word after the flags travels as the count of units set, which is one (see the wire page).
  p.u32(ClientDataID).u32(DefineID).u32(Flags).u32(1).u32(cbUnitSize);
  p.bytes({static_cast<const std::uint8_t*>(pDataSet), cbUnitSize});
  return sent(h, std::move(p));
}
