// IKesConfigManager: the operations of the configuration service, in the order of its interface. Values
// pass by value and share their body with the caller's, so an operation that fills an object or a list
// fills the caller's. Every result is a retcode; nothing throws.
#pragma once

#include <cstdint>

#include "services/configuration/configobjects.h"

namespace Services::KCoS::KesConfigManagement {

class IKesConfigManager {
 public:
  virtual ~IKesConfigManager() = default;

  // Private objects of an account. With update 1 an object the creator already keeps is rewritten (or
  // skipped when the creator enforces it); with any other value it is refused with code 16.
  virtual retcode AddPrivateObjects(std::int32_t type, OKesAccount creator, ODataObjectList objects,
                                    std::int32_t update) = 0;
  virtual retcode GetPrivateObjects(std::int32_t type, OKesAccount account, ODataObjectList out) = 0;
  virtual retcode DeletePrivateObjects(OKesAccount account, ODataObjectList objects) = 0;
  virtual retcode DeletePrivateObjectsOfType(OKesAccount account, std::int32_t type) = 0;
  virtual retcode DeleteAllPrivateObjects(OKesAccount account) = 0;

  // Objects enforced on a service group; in force for the groups below it too.
  virtual retcode EnforceObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList objects) = 0;
  virtual retcode GetEnforcedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) = 0;
  virtual retcode UnenforceAllObjects(OKesServiceGroup group) = 0;
  virtual retcode UnenforceObjectsOfType(OKesServiceGroup group, std::int32_t type) = 0;
  virtual retcode UnenforceObjects(OKesServiceGroup group, ODataObjectList objects) = 0;

  // Dated copies published to a service group; offered to the groups below it too.
  virtual retcode PublishObjects(std::int32_t type, OKesAccount account, OKesServiceGroup group,
                                 ODataObjectList objects) = 0;
  virtual retcode GetPublishedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) = 0;
  virtual retcode UnpublishAllObjects(OKesServiceGroup group) = 0;
  virtual retcode UnpublishObjectsOfType(OKesServiceGroup group, std::int32_t type) = 0;
  virtual retcode UnpublishObjects(OKesServiceGroup group, ODataObjectList objects) = 0;

  virtual retcode GetObjectByID(std::int32_t id, OKesConfigObject out) = 0;
  virtual retcode UpdateObject(std::int32_t unused, OKesConfigObject oldObject, OKesConfigObject newObject) = 0;

  // Makes sure the configuration tables exist in the program's schema version; allow lets it create a
  // missing schema, upgrade an older one and accept a newer one.
  virtual retcode Initialize(bool allow) = 0;
};

}  // namespace Services::KCoS::KesConfigManagement
