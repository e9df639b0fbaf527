// WMI as the agent's handlers reach it: CWmiConnection opens a namespace, or a namespace and one object,
// of a computer's WMI service, runs WQL queries whose result objects are read by index, reads the opened
// object's properties and runs its methods; free functions convert between VARIANT values and texts,
// integer arrays and OLongArray. Every operation answers an HRESULT. A connection belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <QStringList>

#include "core/longarray.h"
#include "core/timestamp.h"
#include "platform/com/variant.h"
#include "platform/machine/machine.h"
#include "platform/wmi/object.h"
#include "platform/wmi/service.h"

namespace kes::collectors {

// One parameter of a method: its name (not owned) and its value (owned).
struct WMI_PROPERTY {
  const char16_t* name = nullptr;
  CComVariant value;
};
using WmiParameters = std::vector<WMI_PROPERTY>;

// Callers pass this for "no limit".
inline constexpr std::uint32_t kWmiNoLimit = 0xFFFFFFFFu;

class CWmiConnection {
 public:
  explicit CWmiConnection(machine::Machine computer);
  CWmiConnection(const CWmiConnection&) = delete;
  CWmiConnection& operator=(const CWmiConnection&) = delete;
  ~CWmiConnection() { Close(); }

  // "root\CIMV2:" or "root\CIMV2:Class.Key=1"; a namespace without a computer names the connection's.
  // 0x80071070 when the computer has no WMI to reach; on any failure everything is closed again.
  HRESULT Open(std::u16string_view path);
  void Close();

  // Double quotes and backslashes in the text are escaped first, so literals go in single quotes; a
  // caller that escaped its literals itself asks for no escaping. E_INVALIDARG for an empty text. A
  // failure leaves no results.
  HRESULT ExecQuery(std::u16string_view wql, std::uint32_t maximum, bool escape = true);
  // All instances of the opened class.
  HRESULT SelectAll(std::uint32_t maximum);
  // The objects of several paths of the open namespace as the results, in their order, each class's
  // instances read once; found[i] is what opening paths[i] would answer (a failed one's result reads as
  // no object). E_UNEXPECTED without a namespace.
  HRESULT GetObjects(const std::vector<std::u16string>& paths, std::vector<HRESULT>& found);
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(results_.size()); }

  // The opened object's properties.
  HRESULT GetValue(std::u16string_view name, VARIANT& out) const;
  HRESULT GetInt(std::u16string_view name, std::int32_t& out) const;
  HRESULT GetInt64(std::u16string_view name, std::int64_t& out) const;
  HRESULT GetText(std::u16string_view name, std::u16string& out) const;

  // The n-th result's properties; S_FALSE for an index at or past the count, the output untouched.
  HRESULT GetResultValue(std::uint32_t index, std::u16string_view name, VARIANT& out) const;
  // E_INVALIDARG (output unchanged) for a value the integer rule does not take.
  HRESULT GetResultInt(std::uint32_t index, std::u16string_view name, std::int32_t& out) const;
  HRESULT GetResultText(std::uint32_t index, std::u16string_view name, std::u16string& out) const;
  HRESULT GetResultInt64(std::uint32_t index, std::u16string_view name, std::int64_t& out) const;
  // E_INVALIDARG when the value is no CIM date-time.
  HRESULT GetResultTime(std::uint32_t index, std::u16string_view name, KESTIMESTAMP& out) const;
  HRESULT GetResultIntArray(std::uint32_t index, std::u16string_view name, std::vector<std::int32_t>& out) const;
  HRESULT GetResultLongArray(std::uint32_t index, std::u16string_view name, CoreObjects::OLongArray out) const;

  // Runs a method of the opened object; its ReturnValue lands in `returnValue`. Without parameters no
  // input object is passed.
  HRESULT ExecMethod(std::u16string_view method, const WmiParameters* parameters, std::int32_t& returnValue);

  const std::u16string& RelativePath() const { return relPath_; }

 private:
  machine::Machine computer_;
  wmi::WmiService services_;
  wmi::WmiObject object_;
  wmi::WmiObject class_;
  std::u16string relPath_;
  std::vector<wmi::WmiObject> results_;
};

// WMI's COM form of a property value (64-bit integers as texts, unsigned 16 and 32 as VT_I4).
HRESULT CimToVariant(const wmi::CimValue& value, VARIANT& out);
// A VARIANT as a CIM value of the type a parameter or property declares.
HRESULT VariantToCim(const VARIANT& value, wmi::CimType type, bool array, wmi::CimValue& out);

std::u16string EscapeWqlText(std::u16string_view text);
bool SplitWmiPath(std::u16string_view path, std::u16string& nameSpace, std::u16string& object);
// Arrays as {'a', 'b'}; other values as their text (booleans by name); null and empty as "".
std::u16string VariantToText(const VARIANT& value);
HRESULT VariantToStringArray(const VARIANT& value, QStringList& out);
HRESULT SafeArrayToStringArray(const SAFEARRAY* array, QStringList& out);
HRESULT VariantToIntArray(const VARIANT& value, std::vector<std::int32_t>& out);
HRESULT VariantToLongArray(const VARIANT& value, CoreObjects::OLongArray out);
HRESULT StringArrayToVariant(VARIANT& out, const QStringList& texts, VARTYPE elementType);
// The 32-bit and 64-bit integer rules of the readers.
HRESULT VariantToInt(const VARIANT& value, std::int32_t& out);
HRESULT VariantToInt64(const VARIANT& value, std::int64_t& out);

}  // namespace kes::collectors
