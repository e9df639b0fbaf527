// The static rows of the `wmi` facility, read and written inside the service's transactions. Internal
// to platform/wmi; called on the thread that runs the transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/store.h"
#include "platform/wmi/object.h"

namespace kes::wmi {

// One static instance: the label that names its rows, and the object they make.
struct StaticInstance {
  std::u16string label;
  WmiObject object;
};

// The static instances of a class, in label order. Values that no longer fit the schema read as null;
// references written without a computer or namespace get those of `server` and the class. Read once for
// each content of the file on a connection, and shared (machine::Transaction::memo); empty on an error.
DWORD loadStatic(machine::Transaction& tx, const std::shared_ptr<const ClassDef>& cls, const std::u16string& server,
                 std::shared_ptr<const std::vector<StaticInstance>>& out);

// Writes one property value of a static instance (null removes the value).
DWORD storeStatic(machine::Transaction& tx, const ClassDef& cls, const std::u16string& label,
                  const std::u16string& property, const CimValue& value);

// The scripted return value of a method for an instance label ("" for the class), or for any instance.
DWORD scriptedReturn(machine::Transaction& tx, const ClassDef& cls, const std::u16string& label,
                     const std::u16string& method, std::optional<std::int64_t>& out);

// A value as the rows keep it: scalars as their text, arrays as JSON arrays.
std::u16string storedText(const CimValue& value);

}  // namespace kes::wmi
