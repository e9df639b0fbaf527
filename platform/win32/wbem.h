// WMI constants: the WBEM result codes, CIM types and generic values the system uses. Values are the
// documented Windows ones.
#pragma once

#include "platform/win32/types.h"

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100Cu);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_PROVIDER_NOT_CAPABLE = static_cast<HRESULT>(0x80041024u);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);
// HRESULT_FROM_WIN32 of 4208 (the WMI service unavailable) and of 1722 (no RPC server on the computer).
constexpr HRESULT WBEM_E_SERVICE_UNAVAILABLE = static_cast<HRESULT>(0x80071070u);
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BAu);

// __GENUS values.
constexpr LONG WBEM_GENUS_CLASS = 1;
constexpr LONG WBEM_GENUS_INSTANCE = 2;

// CIM types (CIMTYPE); an array carries CIM_FLAG_ARRAY besides its element type.
enum CIMTYPE_ENUMERATION : std::uint16_t {
  CIM_EMPTY = 0,
  CIM_SINT16 = 2,
  CIM_SINT32 = 3,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_STRING = 8,
  CIM_BOOLEAN = 11,
  CIM_OBJECT = 13,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_UINT16 = 18,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
};
constexpr std::uint16_t CIM_FLAG_ARRAY = 0x2000;

// The flavor bit of system properties (__CLASS, __RELPATH ...).
constexpr LONG WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40;
