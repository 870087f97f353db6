// The COM base types and result codes that the connection monitor uses, written for
// Linux: HRESULT is a signed 32-bit value, ULONG and DWORD are 32 bits.
#pragma once

#include <cstdint>
#include <cstring>

typedef std::int32_t HRESULT;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::int16_t VARIANT_BOOL;
typedef void* LPVOID;

#define STDMETHODCALLTYPE

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Failure codes are written with their bits as documented, then read as signed.
constexpr HRESULT MakeHResult(std::uint32_t inBits) { return static_cast<HRESULT>(inBits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID inLeft, REFGUID inRight) {
  return std::memcmp(&inLeft, &inRight, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID inLeft, REFGUID inRight) { return IsEqualGUID(inLeft, inRight); }
inline bool operator!=(REFGUID inLeft, REFGUID inRight) { return !IsEqualGUID(inLeft, inRight); }
// An order for GUIDs as keys of sorted containers.
inline bool operator<(REFGUID inLeft, REFGUID inRight) {
  return std::memcmp(&inLeft, &inRight, sizeof(GUID)) < 0;
}
