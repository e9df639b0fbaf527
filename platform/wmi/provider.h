// Providers: code that answers the instances of a WMI class from the store that owns their data (devices,
// identity, adapters, installed products ...) instead of static rows. A facility registers its provider
// for a class at start-up; the classes of this folder's views are registered on first use. Providers
// must be thread-safe; registration is, and look-ups take no lock.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wmi/object.h"

namespace kes::wmi {

class Provider {
 public:
  virtual ~Provider() = default;

  // The facilities it reads, made ready before it is called.
  virtual std::vector<const machine::Facility*> facilities() const { return {}; }
  // Every instance, as named values (names without case; values converted to the schema's types; names
  // the class lacks are left out). Static rows of the class fill what an instance leaves null.
  virtual HRESULT enumerate(const machine::Machine& machine, const ClassDef& cls,
                            std::vector<PropertyValues>& out) const = 0;
  // The same for a caller that reads only the properties `wanted` (by the class's property index, keys
  // always among them): a view may leave the others out, and spare what only they cost.
  virtual HRESULT enumerateSome(const machine::Machine& machine, const ClassDef& cls, const std::vector<bool>& wanted,
                                std::vector<PropertyValues>& out) const;
  // Writes changed writable properties of the instance with these keys.
  virtual HRESULT put(const machine::Machine& machine, const ClassDef& cls, const PropertyValues& keys,
                      const PropertyValues& changes) const;
  // Runs a method; keys is null for a static method on the class. `out` holds ReturnValue and the output
  // parameters.
  virtual HRESULT execMethod(const machine::Machine& machine, const ClassDef& cls, const MethodDef& method,
                             const PropertyValues* keys, const PropertyValues& in, PropertyValues& out) const;
};

// The namespace of the system's own classes, where the providers of this platform register.
constexpr std::u16string_view kCimv2 = u"root\\cimv2";

// Registers (or, with nullptr, removes) the provider of a class; it replaces an earlier one.
void registerProvider(std::u16string_view nameSpace, std::u16string_view className,
                      std::shared_ptr<const Provider> provider);
std::shared_ptr<const Provider> findProvider(std::u16string_view nameSpace, std::u16string_view className);
// The facilities the providers read, each once; valid for the life of the process.
const std::vector<const machine::Facility*>& providerFacilities();

// The views of this folder (Win32_OperatingSystem, Win32_ComputerSystem, Win32_Processor,
// Win32_PnPEntity, Win32_DeviceBus); called once by the registry above.
void registerBuiltinProviders();
// The views of a facility above this folder: its file adds the function that registers them, as it
// starts (a namespace-scope constant), and the registry runs it once with the views of this folder, on
// first use. Always true.
bool addBuiltinProviders(void (*registrar)());

}  // namespace kes::wmi
