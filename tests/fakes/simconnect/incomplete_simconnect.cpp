// Ten of the eleven entry points, without SimConnect_SetClientData: a library the loader must refuse.
// None of them is ever called.

#include "simconnect/simconnect_abi.hpp"

namespace sc = tre::sc;
using sc::DWORD;
using sc::HRESULT;

#define STUB extern "C" __attribute__((visibility("default"))) HRESULT

STUB SimConnect_Open(sc::HANDLE*, const char*, void*, DWORD, sc::HANDLE, DWORD) { return sc::E_FAIL; }
STUB SimConnect_Close(sc::HANDLE) { return sc::E_FAIL; }
STUB SimConnect_AddToDataDefinition(sc::HANDLE, DWORD, const char*, const char*, DWORD, float, DWORD) {
  return sc::E_FAIL;
}
STUB SimConnect_RequestDataOnSimObject(sc::HANDLE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {
  return sc::E_FAIL;
}
STUB SimConnect_SubscribeToSystemEvent(sc::HANDLE, DWORD, const char*) { return sc::E_FAIL; }
STUB SimConnect_GetNextDispatch(sc::HANDLE, sc::SIMCONNECT_RECV**, DWORD*) { return sc::E_FAIL; }
STUB SimConnect_MapClientDataNameToID(sc::HANDLE, const char*, DWORD) { return sc::E_FAIL; }
STUB SimConnect_CreateClientData(sc::HANDLE, DWORD, DWORD, DWORD) { return sc::E_FAIL; }
STUB SimConnect_AddToClientDataDefinition(sc::HANDLE, DWORD, DWORD, DWORD, float, DWORD) { return sc::E_FAIL; }
STUB SimConnect_RequestClientData(sc::HANDLE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {
  return sc::E_FAIL;
}
