// Records of the Operator service that travel only between it and its own sub-service and tables: the
// Active Directory enumeration request and its entries, and one row of the Wake-on-LAN cache. Bags and
// request handles; copies and views share the body.
#pragma once

#include <string>

#include "core/srvrequest.h"
#include "records/recordkeys.h"
#include "transport/address.h"

namespace Services::KCoS::Operator {

// One entry of a directory container's enumeration.
#define KES_OADOBJECT_KEYS(X)           \
  X(Text, na, nb, oc, cn, de, di, dt) \
  X(Int32, tp)
class OADObject : public CoreObjects::ODataObject {
  KES_RECORD(OADObject, ODataObject, KES_OADOBJECT_KEYS)
};

// One row of the Wake-on-LAN cache: host name, IP address and MAC address.
#define KES_OWOL_CACHEITEM_KEYS(X) X(Text, wcHost, wcIP, wcMAC)
class OWOL_CacheItem : public CoreObjects::ODataObject {
  KES_RECORD(OWOL_CacheItem, ODataObject, KES_OWOL_CACHEITEM_KEYS)
};

// The request of a container enumeration: "dc" (the domain controller to ask) and "dn" (the container's
// distinguished name); the answer arrives as posted objects holding "adobjects".
class srqADNetEnumObject : public CoreObjects::OSrvRequest {
 public:
  srqADNetEnumObject() = default;
  srqADNetEnumObject(CoreObjects::OSrvRequest request) : OSrvRequest(std::move(request)) {}

  // A copy of "dc"; empty when absent.
  NetworkCom::ONetAddress GetDC() const { return NetworkCom::ONetAddress(GetParameters().GetObject("dc")); }
  std::u16string GetDN() const { return GetParameters().GetStringW("dn"); }
  // The list "adobjects" of the next posted object; empty when there is none.
  virtual CoreObjects::ODataObjectList GetADObjects() { return PopData().GetList("adobjects"); }
};

}  // namespace Services::KCoS::Operator
