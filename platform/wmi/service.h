// The WMI service of a simulated computer (IWbemServices): connect to a namespace, get a class or an
// instance by path, run WQL queries, put instances and run methods. Instances come from providers
// (provider.h) or from the static rows of the `wmi` facility (seed/wmi.json): puts of writable
// properties and scripted method results are kept there, shared by the computer's processes.
// Scripted faults of the facility ("wmi", op, key) are asked first. Results are HRESULTs. WmiService
// is a small copyable handle; every operation is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wmi/object.h"
#include "platform/wmi/path.h"
#include "platform/wmi/schema.h"

namespace kes::wmi {

// The `wmi` facility: tables wmi_value (one row per property value of a static instance, instances named
// by a label of their own) and wmi_method (scripted return values of methods).
const machine::Facility& wmiFacility();

// HRESULT of a facility or fault code: Win32 codes in HRESULT form, HRESULTs as they are.
HRESULT toHresult(DWORD code);

class WmiService {
 public:
  WmiService() = default;

  // ConnectServer: "root\cimv2", "\\NAME\root\cimv2", "\\.\root\cimv2" ("/" also separates).
  // WBEM_E_INVALID_NAMESPACE for a namespace no class lives in, RPC_E_SERVER_UNAVAILABLE for a computer
  // without a machine root, 0x80070570 (ERROR_FILE_CORRUPT) for a malformed network schema, explained in
  // `error`.
  static HRESULT connect(std::u16string_view path, WmiService& out, SchemaError* error = nullptr);
  // The same on a computer already open, for a namespace without a server: no look-up of its root.
  static HRESULT connect(const machine::Machine& computer, std::u16string_view nameSpace, WmiService& out,
                         SchemaError* error = nullptr);

  explicit operator bool() const { return schema_ != nullptr; }
  const machine::Machine& machine() const { return machine_; }
  const std::u16string& nameSpace() const { return nameSpace_; }
  const Schema& schema() const { return *schema_; }

  // GetObject: "Class" (the class itself, __GENUS 1), "Class.Key='v',N=3", "Class='v'", "Class=@", or a full
  // path of this namespace. WBEM_E_INVALID_OBJECT_PATH for a malformed path or wrong keys,
  // WBEM_E_INVALID_CLASS for an unknown class, WBEM_E_NOT_FOUND for no such instance.
  HRESULT getObject(std::u16string_view path, WmiObject& out) const;
  // GetObject of several paths at once, each class's instances read once: found[i] is what getObject
  // answers for paths[i] and out[i] its object (empty on a failure).
  void getObjects(const std::vector<std::u16string>& paths, std::vector<WmiObject>& out,
                  std::vector<HRESULT>& found) const;
  // ExecQuery: at most `maximum` objects in the class's instance order. WBEM_E_INVALID_QUERY for a
  // query outside the WQL of wql.h, WBEM_E_INVALID_CLASS for an unknown class. Objects of a query that
  // selects properties hold those and the keys.
  HRESULT execQuery(std::u16string_view wql, std::uint32_t maximum, std::vector<WmiObject>& out) const;
  // PutInstance: writes the properties that differ from the stored instance; each must be writable
  // (WBEM_E_INVALID_PARAMETER otherwise). WBEM_E_NOT_FOUND when no instance has its keys.
  HRESULT putInstance(const WmiObject& object) const;
  // ExecMethod on a class path (static methods) or an instance path (the others; WBEM_E_INVALID_METHOD for
  // the wrong one or an unknown method). Inputs must be parameters of the method (WBEM_E_INVALID_PARAMETER)
  // of their types (WBEM_E_TYPE_MISMATCH). `out` holds ReturnValue and the output parameters. A static
  // row's method answers its scripted return value, WBEM_E_NOT_SUPPORTED when none is scripted.
  HRESULT execMethod(std::u16string_view path, std::u16string_view method, const PropertyValues& in,
                     PropertyValues& out) const;

 private:
  HRESULT lookup(std::u16string_view path, std::shared_ptr<const ClassDef>& cls, WmiObject& instance,
                 std::u16string* label) const;
  // A path of this namespace and the class it names.
  HRESULT resolve(std::u16string_view text, ObjectPath& path, std::shared_ptr<const ClassDef>& cls) const;
  machine::Machine machine_;
  std::u16string nameSpace_;
  std::shared_ptr<const Schema> schema_;
};

}  // namespace kes::wmi
