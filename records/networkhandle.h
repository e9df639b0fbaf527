// ONetworkObjectHandle: names a bound computer or user in every Operator request ("_oh"). A new
// handle gets a fresh "id", which keys the bound object; "BindString" is what every rebind uses.
// A bag; copies and views share the body. New ids may be made from any thread.
#pragma once

#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

#define KES_ONETWORKOBJECTHANDLE_KEYS(X) \
  X(U64, id)                             \
  X(Text, Name, UNCName, BindString)     \
  X(Int32, Type)                         \
  X(Bool, IsLocalAct)

class ONetworkObjectHandle : public CoreObjects::ODataObject {
 public:
  static constexpr std::int32_t kComputer = 1;
  static constexpr std::int32_t kUser = 2;

  // An empty handle with a new "id".
  ONetworkObjectHandle();
  ONetworkObjectHandle(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  KES_RECORD_MEMBERS(KES_ONETWORKOBJECTHANDLE_KEYS)

  bool HasBindString() const { return !GetBindString().IsEmpty(); }

  // The process clock plus a counter, never the same twice in one process.
  static std::uint64_t NewId();
};

// The handle of a user (Type 2), as operations take it under "_usr" or "_ouh".
class OUserObjectHandle : public ONetworkObjectHandle {
 public:
  OUserObjectHandle() = default;
  OUserObjectHandle(CoreObjects::ODataObject bag) : ONetworkObjectHandle(std::move(bag)) {}
};

}  // namespace Services::KCoS::Operator
