// KesBase's WMI classes: a namespace, a class or one of its instances on a computer of the network, with
// their properties and methods, over the computer's simulated WMI service (platform/wmi). Objects are
// bound by path ("\\WS01\root\cimv2:Win32_Service", "root\cimv2:Kes_Sample.Name=\"Alpha\""; no computer
// or "." is this computer); every call that reaches the computer needs it on (0x80070035 otherwise) and
// runs as the effective account of its realm (an alternate credential, else the process user), so writes
// meet the computer's own access rule. WQL goes through the platform's one parser.
//
// Names this module chose:
// - getProperties(list, nonSystemOnly, withValues, keysOnly); getMethods(list, selector) with the
//   selector bits kMethodInParameters, kMethodOutParameters and kMethodReturnTexts.
// - m_AutoRefresh: 1 reads an instance back from the computer after each of its method calls, so its
//   values show what the method changed; 0 keeps the values it had. Copies carry it.
// - A property is excluded when it can be neither read nor written; its two required flags are the
//   schema's "required" and, for a method's input, naming a key of the class.
// - updateProperties(properties, written, defer): defer 1 stages the values in the object; defer 0
//   writes everything staged in one put (all or nothing) and reads the object back; a refused write
//   drops what was staged, and the object shows what it last read.
// - LoadListOfRootobjects reads the text list "RootObjects" of the application key's "wmiPrefObjs" (the
//   shared list) or "wmiPrefObjs_<name>".
//
// Thread-safety: statics are thread-safe. One object belongs to one thread at a time; different objects
// over the same computer may be used from any threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "platform/com/variant.h"
#include "platform/wmi/object.h"
#include "platform/wmi/service.h"

class CWMI_Class;
class CWMI_Method;

// One property of a class or instance, or one parameter of a method: a copy with its value.
class CWMI_Property {
 public:
  CWMI_Property() = default;

  QString getName() const;
  // The caption, else the name.
  QString getCaption() const;
  QString getDescription() const;
  QString getUnits() const;
  // The CIM type with CIM_FLAG_ARRAY set for an array.
  std::uint16_t getType() const;
  bool IsArray() const { return array_; }
  // WBEM_FLAVOR_ORIGIN_SYSTEM for the system properties (__CLASS, __GENUS ...), else 0.
  LONG getFlavor() const { return flavor_; }
  bool IsExcluded() const { return !read_ && !write_; }
  bool CanRead() const { return read_; }
  bool CanWrite() const { return write_; }
  bool IsKey() const { return key_; }
  bool IsDisplayed() const { return true; }
  bool IsRequired() const { return required_; }
  bool IsKeyRequired() const { return keyRequired_; }

  bool HasValue() const { return !value_.isNull(); }
  // WMI's COM form of the value (VT_NULL when it has none).
  HRESULT GetValue(VARIANT* out) const;
  // Converted to the property's type; WBEM_E_TYPE_MISMATCH, with the value unchanged, when it does not
  // convert.
  HRESULT SetValue(const VARIANT* value);
  // A scalar's text (numbers in decimal, booleans "TRUE"/"FALSE"); WBEM_S_FALSE and "" without a value;
  // WBEM_E_TYPE_MISMATCH for an array.
  HRESULT GetValueAsString(QString& out) const;

  const kes::wmi::CimValue& cimValue() const { return value_; }

 private:
  friend class CWMI_Class;
  friend class CWMI_Method;
  std::u16string name_;
  std::u16string caption_;
  std::u16string description_;
  std::u16string units_;
  kes::wmi::CimType type_ = CIM_STRING;
  bool array_ = false;
  LONG flavor_ = 0;
  bool read_ = true;
  bool write_ = false;
  bool key_ = false;
  bool required_ = false;
  bool keyRequired_ = false;
  kes::wmi::CimValue value_;
};
using CWMI_PropertyList = std::vector<CWMI_Property>;

// One method of a class, with its parameters; executeMethod fills the output parameters.
class CWMI_Method {
 public:
  static constexpr int kMethodInParameters = 4;
  static constexpr int kMethodOutParameters = 8;
  static constexpr int kMethodReturnTexts = 16;

  QString getName() const;
  // "SetDNSServerSearchOrder" as "Set DNS Server Search Order".
  QString getDisplayName() const;
  QString getDescription() const;
  bool IsStatic() const { return static_; }
  // A static method whose inputs name every key of its class: it makes instances.
  bool IsProviderCreate() const { return providerCreate_; }
  // Output parameters besides ReturnValue.
  bool HasReturnValues() const { return returnsValues_; }
  bool IsParameterless() const { return parameterless_; }

  CWMI_PropertyList& InParameters() { return in_; }
  const CWMI_PropertyList& InParameters() const { return in_; }
  const CWMI_PropertyList& OutParameters() const { return out_; }
  // The ReturnValue output; null before a call or when the method has none.
  const CWMI_Property* GetReturnCode() const;
  // The method's own text for a return code, else "The method returned <code>.".
  QString GetReturnCodeText(std::int64_t code) const;

 private:
  friend class CWMI_Class;
  std::u16string name_;
  std::u16string description_;
  bool static_ = false;
  bool providerCreate_ = false;
  bool returnsValues_ = false;
  bool parameterless_ = true;
  CWMI_PropertyList in_;
  CWMI_PropertyList out_;
  std::map<std::int64_t, std::u16string> returnTexts_;
};
using CWMI_MethodList = std::vector<CWMI_Method>;

// What every WMI object shares: the connection to its computer's namespace, and the path, query, text
// and list helpers.
class CWMI_Base {
 public:
  virtual ~CWMI_Base() = default;

  // "[\\SERVER\]namespace:Class[.Key=v,...]" or "Class...": the computer ("" when none), the namespace
  // ("" when none) and the class. WBEM_E_INVALID_OBJECT_PATH for a malformed path.
  static HRESULT ParsePath(const QString& path, QString& nameSpace, QString& className, QString* server = nullptr);
  // Writes the computer into the path: "\\COMPUTER\namespace:Object", root\cimv2 when the path names no
  // namespace. E_INVALIDARG for an empty computer or one with a separator, WBEM_E_INVALID_OBJECT_PATH
  // for a malformed path; the path is left as it was on failure.
  static HRESULT SetPathStrFocus(QString& path, const QString& computer);
  // The class of a WQL query and its selected property names in lower case ("*" alone for all).
  // WBEM_E_INVALID_QUERY for text the WQL parser refuses.
  static HRESULT ParseQueryString(const QString& query, QString& className, QStringList& properties);
  // "Win32_NetworkAdapterConfiguration" as "Network Adapter Configuration".
  static QString GetClassFriendlyName(const QString& className);
  // The text of a WMI result; other codes get the system's text.
  static QString GetErrorString(HRESULT code);
  // The chosen WMI objects: the shared list when listName is empty, else the named one; an empty list
  // when there is none.
  static HRESULT LoadListOfRootobjects(QStringList& out, const QString& listName = {});
  static HRESULT SaveListOfRootobjects(const QStringList& list, const QString& listName = {});

  bool IsBound() const { return static_cast<bool>(service_); }
  // The computer's name as its machine root spells it; empty while unbound.
  QString getComputer() const;
  QString getNamespace() const;

 protected:
  // What one call to the computer holds: the effective account's impersonation.
  struct TargetScope;
  // Opens the computer's namespace ("" or "." for this computer); the object stays unbound on failure.
  HRESULT Connect(const QString& server, const QString& nameSpace, TargetScope& scope);
  // Before a call on the bound computer: it is on, and the thread acts as the effective account.
  HRESULT Enter(TargetScope& scope) const;

  kes::wmi::WmiService service_;
};

// A namespace of a computer, for WQL queries.
class CWMI_Namespace : public CWMI_Base {
 public:
  // "\\SERVER\root\cimv2" or "root\cimv2".
  HRESULT Bind(const QString& path);
  // Opens this computer's root namespace.
  static HRESULT testOpenRootnamespace();
  // The query's objects in order, at most `limit`; `count`, when given, receives their number.
  HRESULT ExecuteQuery(const QString& query, ULONG* count, ULONG limit,
                       std::vector<std::unique_ptr<CWMI_Class>>& out) const;
};

// A class, or one instance of it, held with its values.
class CWMI_Class : public CWMI_Base {
 public:
  CWMI_Class() = default;
  CWMI_Class(const CWMI_Class&) = default;
  CWMI_Class& operator=(const CWMI_Class&) = default;

  // Unbinds; keepSettings 0 also puts m_AutoRefresh back to 0.
  void Reset(int keepSettings);
  // A class path or an instance path (see the header); `flags` is 0. The computer's and the path's
  // failures; a failed bind leaves the object unbound.
  HRESULT Bind(const QString& path, int flags);

  QString getName() const;
  QString getDescription() const;
  // "\\SERVER\namespace:Class" or the instance's full path.
  QString getPath() const;
  QString getRelPath() const;
  // A class: its friendly name; an instance: its key values joined by ", " (a keyless one the class's).
  QString getFriendlyName() const;
  // WBEM_GENUS_CLASS or WBEM_GENUS_INSTANCE; 0 while unbound.
  LONG getGenus() const;
  bool IsInstance() const { return getGenus() == WBEM_GENUS_INSTANCE; }

  // The system properties first (unless nonSystemOnly), then the class's, in schema order; withValues 0
  // leaves every value null; keysOnly 1 lists the keys alone.
  HRESULT getProperties(CWMI_PropertyList& out, int nonSystemOnly, int withValues, int keysOnly) const;
  // WBEM_E_NOT_FOUND for a name the object lacks (names without case).
  HRESULT getProperty(const QString& name, CWMI_Property& out) const;
  HRESULT getMethods(CWMI_MethodList& out, int selector) const;
  // Every instance of the bound class, at most `limit`.
  HRESULT GetInstances(ULONG* count, ULONG limit, std::vector<std::unique_ptr<CWMI_Class>>& out) const;
  // See the header. WBEM_E_NOT_FOUND for a property the class lacks, WBEM_E_INVALID_PARAMETER for one that
  // is not writable or for staging on a class; nothing is staged or written then.
  HRESULT updateProperties(const CWMI_PropertyList& properties, CWMI_PropertyList* written, int defer);
  // Runs the method on this class (static methods) or instance (the others) with the input parameters
  // that have values; fills its output parameters. WBEM_E_INVALID_METHOD for a method of the other kind
  // or one the class lacks.
  HRESULT executeMethod(CWMI_Method& method);

  std::int32_t m_AutoRefresh = 0;

 private:
  friend class CWMI_Namespace;
  void Hold(const kes::wmi::WmiService& service, kes::wmi::WmiObject object);
  CWMI_Property MakeProperty(const kes::wmi::PropertyDef& def, bool withValue) const;

  kes::wmi::WmiObject object_;
  kes::wmi::WmiObject stored_;  // as last read, before staged values
  std::set<std::u16string> staged_;
};
using CWMI_ClassList = std::vector<std::unique_ptr<CWMI_Class>>;
