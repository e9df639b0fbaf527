// Lists of property bags and of texts.
#include <algorithm>

#include "core/dataobject.h"
#include "platform/text/utf.h"

namespace CoreObjects {
namespace {

constexpr char kTagName[] = "oltag";
constexpr char kFileListName[] = "__tl";
constexpr char kCategoryName[] = "_Cat";
constexpr char kTextName[] = "s";

}  // namespace

OMemObject ODataObjectList::Serialize() const {
  const std::string tag = ODataObject::UniqueTag();
  ODataObject bag;
  bag.SetStringA(kTagName, tag.c_str());
  if (const auto* items = List())
    for (const ODataObject& element : *items) bag.AddObject(tag.c_str(), element);
  return bag.Serialize();
}

bool ODataObjectList::Deserialize(OMemObject buffer) {
  RemoveAll();
  ODataObject bag;
  bag.Deserialize(buffer);
  const std::string tag = bag.GetStringA(kTagName);
  if (tag.empty() || !List()) return false;
  std::vector<ODataObject> elements;
  bag.CollectObjects(tag.c_str(), elements);
  List()->insert(List()->end(), elements.begin(), elements.end());
  return true;
}

retcode ODataObjectList::SaveToFile(std::u16string_view path) const {
  ODataObject bag;
  bag.AddList(kFileListName, *this);
  return bag.SaveToFile(path, false);
}

retcode ODataObjectList::LoadFromFile(std::u16string_view path) {
  RemoveAll();
  ODataObject bag;
  const retcode rc = bag.LoadFromFile(path, false);
  if (rc.IsSuccess()) CopyFrom(bag.GetList(kFileListName));
  return rc;
}

std::u16string ODataObjectList::GetDisplayText() const { return {}; }

int ODataObjectList::GetCount() const { return List() ? static_cast<int>(List()->size()) : 0; }

int ODataObjectList::GetHeadPosition() const { return GetCount() > 0 ? 1 : 0; }

ODataObject ODataObjectList::GetAt(int position) const {
  if (position < 1 || position > GetCount()) return OEmpty();
  return (*List())[static_cast<std::size_t>(position - 1)];
}

ODataObject ODataObjectList::GetNext(int& position) const {
  if (position < 1 || position > GetCount()) {
    position = 0;
    return OEmpty();
  }
  ODataObject element = GetAt(position);
  position = position < GetCount() ? position + 1 : 0;
  return element;
}

ODataObject ODataObjectList::GetHead() const { return GetAt(1); }

ODataObject ODataObjectList::GetTail() const { return GetAt(GetCount()); }

int ODataObjectList::AddTail(const ODataObject& bag) {
  if (!List()) return 0;
  List()->push_back(bag.Clone());
  return GetCount();
}

void ODataObjectList::AddHead(const ODataObject& bag) {
  if (List()) List()->insert(List()->begin(), bag.Clone());
}

void ODataObjectList::AppendList(const ODataObjectList& other) {
  if (!List() || !other.List()) return;
  // Copied first: the other list may be this one.
  std::vector<ODataObject> copies;
  for (const ODataObject& element : *other.List()) copies.push_back(element.Clone());
  List()->insert(List()->end(), copies.begin(), copies.end());
}

void ODataObjectList::SetAt(int position, const ODataObject& bag) {
  if (position < 1 || position > GetCount()) return;
  (*List())[static_cast<std::size_t>(position - 1)] = bag.Clone();
}

int ODataObjectList::RemoveAt(int position) {
  if (position < 1 || position > GetCount()) return 0;
  List()->erase(List()->begin() + (position - 1));
  return position <= GetCount() ? position : 0;
}

void ODataObjectList::SortByCategory() {
  if (!List()) return;
  struct Entry {
    std::size_t index;
    std::u16string category;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < List()->size(); ++i)
    entries.push_back({i, (*List())[i].GetOString(kCategoryName, 0).GetWString()});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return kes::text::compareNoCase(a.category, b.category) < 0;
  });
  std::vector<ODataObject> sorted;
  for (const Entry& e : entries) sorted.push_back((*List())[e.index].Clone());
  *List() = std::move(sorted);
}

int OStringList::Add(const OString& text) {
  ODataObject element;
  element.SetOString(kTextName, text);
  return AddTail(element);
}

OString OStringList::GetAt(int position) const { return ODataObjectList::GetAt(position).GetOString(kTextName); }

OString OStringList::GetNext(int& position) const {
  return ODataObjectList::GetNext(position).GetOString(kTextName);
}

int OStringList::Find(const OString& text, bool ignoreCase) const {
  for (int position = 1; position <= GetCount(); ++position) {
    const OString s = GetAt(position);
    if (ignoreCase ? s.CompareNoCase(text) == 0 : s == text) return position;
  }
  return 0;
}

// --- list records of the bag -----------------------------------------------------------------

void ODataObject::SetList(const char* name, const ODataObjectList& value, int n) {
  SetBinary(name, value.Serialize(), n, DT_LIST);
}

void ODataObject::AddList(const char* name, const ODataObjectList& value) {
  AddBinary(name, value.Serialize(), DT_LIST);
}

bool ODataObject::ReadList(const char* name, ODataObjectList out, int n) const {
  OMemObject buffer;
  return ReadBinary(name, buffer, n) && out.Deserialize(buffer);
}

ODataObjectList ODataObject::GetList(const char* name) const {
  ODataObjectList list;
  ReadList(name, list, 0);
  return list;
}

}  // namespace CoreObjects
