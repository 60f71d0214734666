#pragma once
// The part of SimConnect's client interface this program uses: the eleven entry points (and the
// optional twelfth, SimConnect_GetLastSentPacketID, which names the call an exception is about), their
// argument types, the constants we pass and the received-message records we read. Written from the
// Microsoft Flight Simulator SDK's published reference (function syntax, the SIMCONNECT_RECV family
// and the enumerations); names follow the published ones so calls read like the documentation.
//
// The simulator's own SimConnect is a Windows library: on Linux this interface is what our own client
// (src/simconnect, libSimConnect.so) exports, speaking the simulator's network protocol. Integers are the published 32-bit DWORD
// and HRESULT; handles are pointers; the calling convention is the platform's C convention.

#include <cstdint>

namespace tre::sc {

using DWORD = std::uint32_t;
using HRESULT = std::int32_t;
using HANDLE = void*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

inline constexpr DWORD SIMCONNECT_UNUSED = 0xFFFFFFFFu;
inline constexpr DWORD SIMCONNECT_OBJECT_ID_USER = 0;

// SIMCONNECT_DATATYPE
enum SIMCONNECT_DATATYPE : DWORD {
  SIMCONNECT_DATATYPE_INVALID = 0,
  SIMCONNECT_DATATYPE_INT32 = 1,
  SIMCONNECT_DATATYPE_INT64 = 2,
  SIMCONNECT_DATATYPE_FLOAT32 = 3,
  SIMCONNECT_DATATYPE_FLOAT64 = 4,
  SIMCONNECT_DATATYPE_STRING8 = 5,
  SIMCONNECT_DATATYPE_STRING32 = 6,
  SIMCONNECT_DATATYPE_STRING64 = 7,
  SIMCONNECT_DATATYPE_STRING128 = 8,
  SIMCONNECT_DATATYPE_STRING256 = 9,
  SIMCONNECT_DATATYPE_STRING260 = 10,
};

// SIMCONNECT_PERIOD (object data requests)
enum SIMCONNECT_PERIOD : DWORD {
  SIMCONNECT_PERIOD_NEVER = 0,
  SIMCONNECT_PERIOD_ONCE = 1,
  SIMCONNECT_PERIOD_VISUAL_FRAME = 2,
  SIMCONNECT_PERIOD_SIM_FRAME = 3,
  SIMCONNECT_PERIOD_SECOND = 4,
};

// SIMCONNECT_CLIENT_DATA_PERIOD
enum SIMCONNECT_CLIENT_DATA_PERIOD : DWORD {
  SIMCONNECT_CLIENT_DATA_PERIOD_NEVER = 0,
  SIMCONNECT_CLIENT_DATA_PERIOD_ONCE = 1,
  SIMCONNECT_CLIENT_DATA_PERIOD_VISUAL_FRAME = 2,
  SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET = 3,
  SIMCONNECT_CLIENT_DATA_PERIOD_SECOND = 4,
};

// Flag words.
inline constexpr DWORD SIMCONNECT_DATA_REQUEST_FLAG_DEFAULT = 0;
inline constexpr DWORD SIMCONNECT_DATA_REQUEST_FLAG_CHANGED = 1;
inline constexpr DWORD SIMCONNECT_DATA_REQUEST_FLAG_TAGGED = 2;
inline constexpr DWORD SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_DEFAULT = 0;
inline constexpr DWORD SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED = 1;
inline constexpr DWORD SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_TAGGED = 2;
inline constexpr DWORD SIMCONNECT_CREATE_CLIENT_DATA_FLAG_DEFAULT = 0;
inline constexpr DWORD SIMCONNECT_CREATE_CLIENT_DATA_FLAG_READ_ONLY = 1;
inline constexpr DWORD SIMCONNECT_CLIENT_DATA_SET_FLAG_DEFAULT = 0;

// SIMCONNECT_RECV_ID: the kind of a received message (the first ones, in published order).
enum SIMCONNECT_RECV_ID : DWORD {
  SIMCONNECT_RECV_ID_NULL = 0,
  SIMCONNECT_RECV_ID_EXCEPTION = 1,
  SIMCONNECT_RECV_ID_OPEN = 2,
  SIMCONNECT_RECV_ID_QUIT = 3,
  SIMCONNECT_RECV_ID_EVENT = 4,
  SIMCONNECT_RECV_ID_EVENT_OBJECT_ADDREMOVE = 5,
  SIMCONNECT_RECV_ID_EVENT_FILENAME = 6,
  SIMCONNECT_RECV_ID_EVENT_FRAME = 7,
  SIMCONNECT_RECV_ID_SIMOBJECT_DATA = 8,
  SIMCONNECT_RECV_ID_SIMOBJECT_DATA_BYTYPE = 9,
  SIMCONNECT_RECV_ID_WEATHER_OBSERVATION = 10,
  SIMCONNECT_RECV_ID_CLOUD_STATE = 11,
  SIMCONNECT_RECV_ID_ASSIGNED_OBJECT_ID = 12,
  SIMCONNECT_RECV_ID_RESERVED_KEY = 13,
  SIMCONNECT_RECV_ID_CUSTOM_ACTION = 14,
  SIMCONNECT_RECV_ID_SYSTEM_STATE = 15,
  SIMCONNECT_RECV_ID_CLIENT_DATA = 16,
};

// Received records. Every message starts with SIMCONNECT_RECV; dwSize is the whole message.
struct SIMCONNECT_RECV {
  DWORD dwSize;
  DWORD dwVersion;
  DWORD dwID;
};

// SIMCONNECT_EXCEPTION: why the server refused a request (the first ones, in published order).
enum SIMCONNECT_EXCEPTION : DWORD {
  SIMCONNECT_EXCEPTION_NONE = 0,
  SIMCONNECT_EXCEPTION_ERROR = 1,
  SIMCONNECT_EXCEPTION_SIZE_MISMATCH = 2,
  SIMCONNECT_EXCEPTION_UNRECOGNIZED_ID = 3,
  SIMCONNECT_EXCEPTION_UNOPENED = 4,
  SIMCONNECT_EXCEPTION_VERSION_MISMATCH = 5,
  SIMCONNECT_EXCEPTION_TOO_MANY_GROUPS = 6,
  SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED = 7,
  SIMCONNECT_EXCEPTION_TOO_MANY_EVENT_NAMES = 8,
  SIMCONNECT_EXCEPTION_EVENT_ID_DUPLICATE = 9,
  SIMCONNECT_EXCEPTION_TOO_MANY_MAPS = 10,
  SIMCONNECT_EXCEPTION_TOO_MANY_OBJECTS = 11,
  SIMCONNECT_EXCEPTION_TOO_MANY_REQUESTS = 12,
  SIMCONNECT_EXCEPTION_WEATHER_INVALID_PORT = 13,
  SIMCONNECT_EXCEPTION_WEATHER_INVALID_METAR = 14,
  SIMCONNECT_EXCEPTION_WEATHER_UNABLE_TO_GET_OBSERVATION = 15,
  SIMCONNECT_EXCEPTION_WEATHER_UNABLE_TO_CREATE_STATION = 16,
  SIMCONNECT_EXCEPTION_WEATHER_UNABLE_TO_REMOVE_STATION = 17,
  SIMCONNECT_EXCEPTION_INVALID_DATA_TYPE = 18,
  SIMCONNECT_EXCEPTION_INVALID_DATA_SIZE = 19,
  SIMCONNECT_EXCEPTION_DATA_ERROR = 20,
  SIMCONNECT_EXCEPTION_INVALID_ARRAY = 21,
  SIMCONNECT_EXCEPTION_CREATE_OBJECT_FAILED = 22,
  SIMCONNECT_EXCEPTION_LOAD_FLIGHTPLAN_FAILED = 23,
  SIMCONNECT_EXCEPTION_OPERATION_INVALID_FOR_OBJECT_TYPE = 24,
  SIMCONNECT_EXCEPTION_ILLEGAL_OPERATION = 25,
  SIMCONNECT_EXCEPTION_ALREADY_SUBSCRIBED = 26,
  SIMCONNECT_EXCEPTION_INVALID_ENUM = 27,
  SIMCONNECT_EXCEPTION_DEFINITION_ERROR = 28,
  SIMCONNECT_EXCEPTION_DUPLICATE_ID = 29,
  SIMCONNECT_EXCEPTION_DATUM_ID = 30,
  SIMCONNECT_EXCEPTION_OUT_OF_BOUNDS = 31,
};

// The published name of an exception without its prefix ("NAME_UNRECOGNIZED"), for the log.
inline constexpr const char* exception_name(DWORD exception) {
  constexpr const char* kNames[] = {
      "NONE", "ERROR", "SIZE_MISMATCH", "UNRECOGNIZED_ID", "UNOPENED", "VERSION_MISMATCH", "TOO_MANY_GROUPS",
      "NAME_UNRECOGNIZED", "TOO_MANY_EVENT_NAMES", "EVENT_ID_DUPLICATE", "TOO_MANY_MAPS", "TOO_MANY_OBJECTS",
      "TOO_MANY_REQUESTS", "WEATHER_INVALID_PORT", "WEATHER_INVALID_METAR", "WEATHER_UNABLE_TO_GET_OBSERVATION",
      "WEATHER_UNABLE_TO_CREATE_STATION", "WEATHER_UNABLE_TO_REMOVE_STATION", "INVALID_DATA_TYPE",
      "INVALID_DATA_SIZE", "DATA_ERROR", "INVALID_ARRAY", "CREATE_OBJECT_FAILED", "LOAD_FLIGHTPLAN_FAILED",
      "OPERATION_INVALID_FOR_OBJECT_TYPE", "ILLEGAL_OPERATION", "ALREADY_SUBSCRIBED", "INVALID_ENUM",
      "DEFINITION_ERROR", "DUPLICATE_ID", "DATUM_ID", "OUT_OF_BOUNDS"};
  return exception < sizeof kNames / sizeof kNames[0] ? kNames[exception] : "UNKNOWN";
}

// The exception record: dwSendID is the packet id of the refused request (GetLastSentPacketID
// after the call gives it), dwIndex the first refused argument, counted from 1.
struct SIMCONNECT_RECV_EXCEPTION : SIMCONNECT_RECV {
  DWORD dwException;
  DWORD dwSendID;
  DWORD dwIndex;
};

struct SIMCONNECT_RECV_EVENT : SIMCONNECT_RECV {
  DWORD uGroupID;
  DWORD uEventID;
  DWORD dwData;
};

// The object-data record; the requested block starts at dwData (byte 40 of the message).
struct SIMCONNECT_RECV_SIMOBJECT_DATA : SIMCONNECT_RECV {
  DWORD dwRequestID;
  DWORD dwObjectID;
  DWORD dwDefineID;
  DWORD dwFlags;
  DWORD dwentrynumber;
  DWORD dwoutof;
  DWORD dwDefineCount;
  DWORD dwData;
};

// Client data arrives in the same layout.
struct SIMCONNECT_RECV_CLIENT_DATA : SIMCONNECT_RECV_SIMOBJECT_DATA {};

inline constexpr DWORD kObjectDataHeaderBytes = 40;
static_assert(sizeof(SIMCONNECT_RECV) == 12);
static_assert(sizeof(SIMCONNECT_RECV_EVENT) == 24);
static_assert(sizeof(SIMCONNECT_RECV_EXCEPTION) == 24);
static_assert(sizeof(SIMCONNECT_RECV_SIMOBJECT_DATA) == kObjectDataHeaderBytes + 4);

// The eleven entry points, by their published export names and argument lists.
extern "C" {
using SimConnect_Open_fn = HRESULT (*)(HANDLE* phSimConnect, const char* szName, void* hWnd,
                                       DWORD UserEventWin32, HANDLE hEventHandle, DWORD ConfigIndex);
using SimConnect_Close_fn = HRESULT (*)(HANDLE hSimConnect);
using SimConnect_AddToDataDefinition_fn = HRESULT (*)(HANDLE hSimConnect, DWORD DefineID,
                                                      const char* DatumName, const char* UnitsName,
                                                      DWORD DatumType, float fEpsilon, DWORD DatumID);
using SimConnect_RequestDataOnSimObject_fn = HRESULT (*)(HANDLE hSimConnect, DWORD RequestID,
                                                         DWORD DefineID, DWORD ObjectID, DWORD Period,
                                                         DWORD Flags, DWORD origin, DWORD interval,
                                                         DWORD limit);
using SimConnect_SubscribeToSystemEvent_fn = HRESULT (*)(HANDLE hSimConnect, DWORD EventID,
                                                         const char* SystemEventName);
using SimConnect_GetNextDispatch_fn = HRESULT (*)(HANDLE hSimConnect, SIMCONNECT_RECV** ppData,
                                                  DWORD* pcbData);
using SimConnect_MapClientDataNameToID_fn = HRESULT (*)(HANDLE hSimConnect, const char* szClientDataName,
                                                        DWORD ClientDataID);
using SimConnect_CreateClientData_fn = HRESULT (*)(HANDLE hSimConnect, DWORD ClientDataID, DWORD dwSize,
                                                   DWORD Flags);
using SimConnect_AddToClientDataDefinition_fn = HRESULT (*)(HANDLE hSimConnect, DWORD DefineID,
                                                            DWORD dwOffset, DWORD dwSizeOrType,
                                                            float fEpsilon, DWORD DatumID);
using SimConnect_RequestClientData_fn = HRESULT (*)(HANDLE hSimConnect, DWORD ClientDataID,
                                                    DWORD RequestID, DWORD DefineID, DWORD Period,
                                                    DWORD Flags, DWORD origin, DWORD interval,
                                                    DWORD limit);
using SimConnect_SetClientData_fn = HRESULT (*)(HANDLE hSimConnect, DWORD ClientDataID, DWORD DefineID,
                                                DWORD Flags, DWORD dwReserved, DWORD cbUnitSize,
                                                void* pDataSet);
using SimConnect_GetLastSentPacketID_fn = HRESULT (*)(HANDLE hSimConnect, DWORD* pdwSendID);
}

}  // namespace tre::sc
