#include "outside/kesdog/locks.h"

#include "platform/text/utf.h"

namespace {

std::u16string_view View(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace

void MUTEX_STRING::Set(const QString& text) {
  QString own = UnsharedCopy(text);
  Guard guard(*this);
  text_.swap(own);
}

QString MUTEX_STRING::Get() const {
  Guard guard(*this);
  return UnsharedCopy(text_);
}

POSITION CStringListMutex::AddTail(const QString& text) {
  Guard guard(*this);
  entries_.emplace_hint(entries_.end(), next_, UnsharedCopy(text));
  return next_++;
}

POSITION CStringListMutex::FindLocked(const QString& text, POSITION after) const {
  for (auto it = entries_.upper_bound(after); it != entries_.end(); ++it)
    if (kes::text::equalsNoCase(View(it->second), View(text))) return it->first;
  return 0;
}

POSITION CStringListMutex::Find(const QString& text, POSITION after) const {
  Guard guard(*this);
  return FindLocked(text, after);
}

POSITION CStringListMutex::FindOrAddTail(const QString& text, bool* added) {
  Guard guard(*this);
  POSITION position = FindLocked(text, 0);
  if (added) *added = position == 0;
  if (position == 0) {
    entries_.emplace_hint(entries_.end(), next_, UnsharedCopy(text));
    position = next_++;
  }
  return position;
}

bool CStringListMutex::RemoveAt(POSITION position) {
  Guard guard(*this);
  return entries_.erase(position) == 1;
}

void CStringListMutex::RemoveAll() {
  Guard guard(*this);
  entries_.clear();
}

std::size_t CStringListMutex::GetCount() const {
  Guard guard(*this);
  return entries_.size();
}

QStringList CStringListMutex::GetAll() const {
  Guard guard(*this);
  QStringList out;
  out.reserve(static_cast<qsizetype>(entries_.size()));
  for (const auto& [position, text] : entries_) out.append(UnsharedCopy(text));
  return out;
}
