#include "scopeaction/engine/record/reportobjects.h"

#include <algorithm>
#include <string>
#include <vector>

using CoreObjects::ODataObject;
using CoreObjects::OString;
using CoreObjects::OStringList;

namespace nsScopeActionData {

KESTIMESTAMP OReportObjProperty::StampOf(const char* key) const {
  const std::u16string text = GetOString(key).GetWString();
  KESTIMESTAMP stamp;
  stamp.SetString(text.c_str());
  return stamp;
}

OStringList OReportObjPropertyList::GetCategories(OReportObjPropertyList list) {
  // Compared as texts: an absent "_Cat" and an empty one are the same category.
  OStringList categories;
  std::vector<std::u16string> seen;
  for (int position = list.GetHeadPosition(); position;) {
    const std::u16string category = OReportObjProperty(list.GetNext(position)).GetCat().GetWString();
    if (std::find(seen.begin(), seen.end(), category) != seen.end()) continue;
    seen.push_back(category);
    categories.Add(OString(category));
  }
  return categories;
}

OReportObjPropertyList OReportObjPropertyList::GetCategoryProperties(OReportObjPropertyList list, OString category) {
  OReportObjPropertyList out;
  const std::u16string wanted = category.GetWString();
  for (int position = list.GetHeadPosition(); position;) {
    const OReportObjProperty property(list.GetNext(position));
    if (property.GetCat().GetWString() == wanted) out.AddTail(property);
  }
  return out;
}

}  // namespace nsScopeActionData
