#include "scopeaction/objects/computerobject.h"

HRESULT SA_ComputerObject::InstanciateObjectChildMembers(const char16_t*, SA_OBJECT_LIST* list) {
  if (list) list->clear();
  return E_NOTIMPL;
}
