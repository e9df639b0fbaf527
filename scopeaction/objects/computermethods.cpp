#include "scopeaction/objects/computerobject.h"

HRESULT SA_ComputerObject::SetObjectProperty(SAO_MEMBER*) { return E_NOTIMPL; }

HRESULT SA_ComputerObject::SetObjectPropertiesApply() { return E_NOTIMPL; }

HRESULT SA_ComputerObject::ExecObjectMethod(SAO_MEMBER*, QString* errorText) {
  if (errorText) errorText->clear();
  return E_NOTIMPL;
}
