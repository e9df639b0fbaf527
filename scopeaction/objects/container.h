// SA_ContainerObject: the users, computers or groups of one directory container, organisational unit or
// NT domain as run instances of the scope-object classes, optionally only those whose name holds a
// filter text. Used by scope resolution; not a scope object itself. One thread at a time.
#pragma once

#include <QString>

#include "outside/kesbase/objects/container.h"
#include "scopeaction/objects/baseobject.h"

class SA_ContainerObject {
 public:
  // "WinNT://<NT name>" for an NT domain (type 4), else "LDAP://<path>"; the flag lists the subtree.
  HRESULT Bind(const ADSNETOBJECT* object, int flag);
  HRESULT Bind(const char16_t* path, int flag);

  // The list is emptied, then receives the objects, owned by the caller. A filter that is given and not
  // empty keeps the objects whose name holds it, case ignored.
  HRESULT GetUserObjects(SA_OBJECT_LIST* list, const char16_t* filter);
  HRESULT GetComputerObjects(SA_OBJECT_LIST* list, const char16_t* filter);
  HRESULT GetGroupObjects(SA_OBJECT_LIST* list, const char16_t* filter);

  QString m_csName;
  CKesContainer m_Container;
};
