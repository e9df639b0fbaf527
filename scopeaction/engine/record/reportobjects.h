// The property-bag records that carry a run record's metadata and stored values to the report builders:
// a reference to a metadata element, one reported property (and one of its values), a list of them with
// its category grouping, and one reported object. Views of an ODataObject: a copy or a view shares the
// bag, and a bag is changed by one thread at a time.
#pragma once

#include "core/dataobject.h"
#include "core/timestamp.h"
#include "platform/win32/types.h"

namespace nsScopeActionData {

// One element of a data document's Metadata section; handle 0 stands for the section's first element.
class HMETADATAOBJ : public CoreObjects::ODataObject {
 public:
  HMETADATAOBJ() { SetHandle(0); }
  explicit HMETADATAOBJ(LONG handle) { SetHandle(handle); }
  HMETADATAOBJ(const CoreObjects::ODataObject& bag) : CoreObjects::ODataObject(bag) {}

  LONG GetHandle() const { return GetInt32("data"); }
  void SetHandle(LONG handle) { SetInt32("data", handle); }
};

// A reported property: "_AtrName" (its values' element name), "_Name" (as reports show it), "_Cat"
// (category), "_Type" (the member's value-type code); for one value also "_Val", "_HDTS" (time of the
// stored history data, empty for a live value), "_IQTS" (when the owning object was recorded), "_Own"
// and "_OwnS" (owner name and source).
class OReportObjProperty : public CoreObjects::ODataObject {
 public:
  OReportObjProperty() = default;
  OReportObjProperty(const CoreObjects::ODataObject& bag) : CoreObjects::ODataObject(bag) {}

  CoreObjects::OString GetAtrName() const { return GetOString("_AtrName"); }
  CoreObjects::OString GetName() const { return GetOString("_Name"); }
  CoreObjects::OString GetCat() const { return GetOString("_Cat"); }
  std::int32_t GetType() const { return GetInt32("_Type"); }
  CoreObjects::OString GetVal() const { return GetOString("_Val"); }
  CoreObjects::OString GetOwn() const { return GetOString("_Own"); }
  CoreObjects::OString GetOwnS() const { return GetOString("_OwnS"); }
  // A stamp of the stored text: 14 digits or 25 characters; any other text gives an invalid stamp.
  KESTIMESTAMP GetHDTS() const { return StampOf("_HDTS"); }
  KESTIMESTAMP GetIQTS() const { return StampOf("_IQTS"); }

 private:
  KESTIMESTAMP StampOf(const char* key) const;
};

class OReportObjPropertyList : public CoreObjects::ODataObjectList {
 public:
  OReportObjPropertyList() = default;
  OReportObjPropertyList(const CoreObjects::ODataObjectList& list) : CoreObjects::ODataObjectList(list) {}

  // The distinct "_Cat" texts, compared with case, in order of first appearance; "" counts as one.
  static CoreObjects::OStringList GetCategories(OReportObjPropertyList list);
  // Copies of the properties whose "_Cat" equals the category exactly, in list order.
  static OReportObjPropertyList GetCategoryProperties(OReportObjPropertyList list, CoreObjects::OString category);
};

// A reported object: "_type" (display form of its type), "_in" (name), "_sn" (source), "_root" (non-zero
// for a top-level object), "_LUTS" (when it was recorded), "_hProps" (its property values), "_hChilds"
// (non-zero when it has stored child objects), "_OFile" (its own page, set by the data-sheet report).
class OReportObjInfo : public CoreObjects::ODataObject {
 public:
  OReportObjInfo() = default;
  OReportObjInfo(const CoreObjects::ODataObject& bag) : CoreObjects::ODataObject(bag) {}

  CoreObjects::OString GetType() const { return GetOString("_type"); }
  CoreObjects::OString GetIn() const { return GetOString("_in"); }
  CoreObjects::OString GetSn() const { return GetOString("_sn"); }
  CoreObjects::OString GetOFile() const { return GetOString("_OFile"); }
  CoreObjects::OString GetLUTS() const { return GetOString("_LUTS"); }
  std::int32_t IsRoot() const { return GetInt32("_root"); }
  std::int32_t HasChilds() const { return GetInt32("_hChilds"); }
  OReportObjPropertyList GetHProps() const { return OReportObjPropertyList(GetList("_hProps")); }
};

}  // namespace nsScopeActionData
