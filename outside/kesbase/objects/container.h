// KesBase's container object: a directory container or organisational unit, a domain ("WinNT://DOMAIN")
// or a workgroup, listing its users, computers and groups one level down or through its whole subtree.
// Thread-safety as CKesRootObject.
#pragma once

#include "outside/kesbase/objects/rootobject.h"

class CKesContainer : public CKesRootObject {
 public:
  using CKesRootObject::Bind;
  // `recurse` set lists the whole subtree. E_NOINTERFACE for a path that is not a container.
  HRESULT Bind(const char16_t* bindString, int recurse);

  // Owned by the list, in the directory's order (computers of an NT domain or workgroup by name).
  HRESULT get_UserObjects(CKesRootObjectList& out) const;
  HRESULT get_ComputerObjects(CKesRootObjectList& out) const;
  HRESULT get_GroupObjects(CKesRootObjectList& out) const;

 protected:
  std::vector<int> AcceptedKinds() const override { return {KES_OTYPE_CONTAINER}; }

 private:
  HRESULT List(int kind, CKesRootObjectList& out) const;

  std::atomic<int> recurse_{0};
};
