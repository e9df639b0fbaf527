// Internal to the WMI classes: the text helpers they share. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "platform/wmi/path.h"

namespace kes::kesbasewmi {

// The namespace of a path that names none.
inline constexpr std::u16string_view kDefaultNamespace = u"root\\cimv2";

// A computer's name as a path may carry it: no separator, quote, blank or control character.
bool ValidComputer(std::u16string_view name);
// An object path whose computer and namespace are well formed too (namespace names of letters, digits
// and underscores); WBEM_E_INVALID_OBJECT_PATH otherwise.
HRESULT ParseCheckedPath(std::u16string_view text, wmi::ObjectPath& out);
// "Class", "Class=@", "Class=\"v\"" or "Class.A=1,B=\"x\"" of a parsed path, keys in the order written.
std::u16string ObjectPart(const wmi::ObjectPath& path);
// Words of a Pascal-case name: "SetDNSServerSearchOrder" as "Set DNS Server Search Order"; underscores
// become spaces.
QString Words(const QString& name);

}  // namespace kes::kesbasewmi
