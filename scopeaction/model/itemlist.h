// What a module's lists of conditions and of actions do alike, over the item type: the section they are
// kept in (one entry element an item, holding the item's own properties and its member as
// "KSAObjectMember"; the item type brings the names and its properties), removing an item, and the child
// objects the items reach. Used inside the model only.
#pragma once

#include <QString>
#include <set>
#include <vector>

#include "outside/kesdog/kesdog.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/member.h"

namespace kes::scopeaction {

// Removes the first item of the same kind (sameKind(a, b)) whose member equals the given one's, values
// included.
template <typename Item, typename SameKind>
void RemoveFirstEqual(std::vector<Item>& items, const Item& item, SameKind sameKind) {
  for (auto at = items.begin(); at != items.end(); ++at) {
    if (sameKind(*at, item) && static_cast<const SAO_MEMBER&>(*at) == static_cast<const SAO_MEMBER&>(item)) {
      items.erase(at);
      return;
    }
  }
}

// One member for each child object the items reach under the root type, in item order; the count.
template <typename Item>
int ChildDependencies(const std::vector<Item>& items, const char16_t* rootType, SAO_MEMBER_LIST* members) {
  if (!members) return 0;
  members->clear();
  std::set<QString> seen;
  for (const Item& item : items) {
    const QString child = item.GetObjectRootChildObject(rootType);
    if (child.isEmpty() || !seen.insert(child).second) continue;
    members->push_back(item);
  }
  return static_cast<int>(members->size());
}

inline constexpr DWORD kItemSectionMissing = 0x80090005u;

// Puts a copy of the element named `name` that `text` holds (an element's text as GetXMLstring gives it)
// under parent, for a part that did not read to be written back as it was read. The copy's handle, or 0.
inline LONG InsertElementText(KesDOG* document, LONG parent, const QString& text, const char16_t* name) {
  KesDOG kept;
  LONG read = 0;
  const QString whole = QStringLiteral("<KesDOG>") + text + QStringLiteral("</KesDOG>");
  if (!document || kept.InitializeReadXMLstring(reinterpret_cast<const char16_t*>(whole.utf16())) != ERROR_SUCCESS ||
      !kept.GetObjectW(&read, name, 0, 0))
    return 0;
  return document->InsertObjectCopy(&kept, read, parent);
}

// writeOwn(document, entry, item) adds the item's properties to its entry.
template <typename Item, typename WriteOwn>
DWORD SaveItemSection(KesDOG* document, LONG element, const char16_t* sectionName, const char16_t* entryName,
                      const std::vector<Item>& items, WriteOwn writeOwn) {
  if (!document) return ERROR_INVALID_PARAMETER;
  const LONG section = document->InsertObject(sectionName, element);
  if (!section) return kes::win32::getLastError();
  for (const Item& item : items) {
    const LONG entry = document->InsertObject(entryName, section);
    if (!entry) continue;
    writeOwn(*document, entry, item);
    const LONG member = document->InsertObject(u"KSAObjectMember", entry);
    if (member) item.SaveReportMember(document, member);
    document->CloseHandle(member);
    document->CloseHandle(entry);
  }
  document->CloseHandle(section);
  return 0;
}

// readOwn(document, entry, item) reads the item's properties into a new item. An entry without its
// member keeps an empty one. kItemSectionMissing, the list empty, without the section.
template <typename Item, typename ReadOwn>
DWORD LoadItemSection(KesDOG* document, LONG element, const char16_t* sectionName, const char16_t* entryName,
                      int legacyCipher, std::vector<Item>& items, ReadOwn readOwn) {
  items.clear();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, sectionName, element, 0)) return kItemSectionMissing;
  std::vector<LONG> entries;
  document->GetObjects(&entries, entryName, section, 0);
  // Members are copied, not moved, when the list grows: one allocation for the whole section.
  items.reserve(entries.size());
  for (LONG entry : entries) {
    Item& item = items.emplace_back();
    readOwn(*document, entry, item);
    LONG member = 0;
    if (document->GetObjectW(&member, u"KSAObjectMember", entry, 0)) {
      item.LoadReportMember(document, member, legacyCipher);
      document->CloseHandle(member);
    }
  }
  document->CloseHandles(entries);
  document->CloseHandle(section);
  return 0;
}

}  // namespace kes::scopeaction
