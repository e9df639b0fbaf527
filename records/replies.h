// Small reply bags of the Operator service: the new handle of getNetworkObjectHandle ("noh"), one
// text of a value query ("val") and one list under a key the caller names. Bags; copies and views
// share the body.
#pragma once

#include "records/networkhandle.h"

namespace Services::KCoS::Operator {

class OHandleReply : public CoreObjects::ODataObject {
 public:
  OHandleReply() = default;
  OHandleReply(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  explicit OHandleReply(const ONetworkObjectHandle& handle) { SetHandle(handle); }
  static KeyTable Keys();

  bool HasHandle() const { return CountProperty("noh") > 0; }
  // A copy of the handle (a new bag), empty when absent.
  ONetworkObjectHandle GetHandle() const { return ONetworkObjectHandle(GetObject("noh")); }
  void SetHandle(const ONetworkObjectHandle& handle) { SetObject("noh", handle); }
};

class OValueReply : public CoreObjects::ODataObject {
 public:
  OValueReply() = default;
  OValueReply(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  explicit OValueReply(const CoreObjects::OString& value) { SetValue(value); }
  static KeyTable Keys();

  CoreObjects::OString GetValue() const { return ReadText(*this, "val"); }
  void SetValue(const CoreObjects::OString& value) { SetOString("val", value); }
};

// A reply that carries one list under a key its operation names.
class OListHolder : public CoreObjects::ODataObject {
 public:
  OListHolder() = default;
  OListHolder(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  OListHolder(const char* key, const CoreObjects::ODataObjectList& list) { SetList(key, list); }
};

}  // namespace Services::KCoS::Operator
