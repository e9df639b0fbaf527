// KesBase's guarded values: baseMUTEX, the lock they share; MUTEX_STRING, one text; CStringListMutex, a
// list of texts. Every operation takes the object's own lock, so any thread may call any of them; Lock
// and Unlock hold it across several calls (the lock is recursive and owned by the thread that took it).
#pragma once

#include <cstdint>
#include <map>

#include <QString>
#include <QStringList>

#include "platform/sync/event.h"

// A copy that shares no data with text (a null text stays null). A guarded value stored and handed out
// this way is freed only by the thread holding it, never through a reference count shared across threads,
// which Qt's uninstrumented library changes out of ThreadSanitizer's sight.
inline QString UnsharedCopy(const QString& text) {
  return text.isNull() ? QString() : QString(text.constData(), text.size());
}

class baseMUTEX {
 public:
  baseMUTEX() = default;
  baseMUTEX(const baseMUTEX&) = delete;
  baseMUTEX& operator=(const baseMUTEX&) = delete;

  // The lock lives as long as the object; Create succeeds and Release empties what the object holds.
  BOOL Create() { return 1; }
  // WAIT_OBJECT_0 or WAIT_TIMEOUT, as a Win32 mutex.
  DWORD Lock(DWORD ms = INFINITE) const { return mutex_.wait(ms); }
  void Unlock() const { mutex_.release(); }

 protected:
  class Guard {
   public:
    explicit Guard(const baseMUTEX& owner) : owner_(owner) { owner_.Lock(); }
    ~Guard() { owner_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const baseMUTEX& owner_;
  };

 private:
  kes::sync::Mutex mutex_;
};

class MUTEX_STRING : public baseMUTEX {
 public:
  void Set(const QString& text);
  QString Get() const;
  void Release() { Set(QString()); }

 private:
  QString text_;
};

// A position is a token of one entry: it stays valid until that entry is removed and is never given to
// another entry, so a stale position is refused instead of reaching a neighbour. 0 is no position.
using POSITION = std::uint64_t;

class CStringListMutex : public baseMUTEX {
 public:
  POSITION AddTail(const QString& text);
  // The first entry after `after` (from the head for 0) equal to text without regard to case; 0 if none.
  POSITION Find(const QString& text, POSITION after = 0) const;
  // Ours: Find, and AddTail when nothing was found, in one locked step. `added` says which happened.
  POSITION FindOrAddTail(const QString& text, bool* added = nullptr);
  // False for a position that is not (or no longer) in the list.
  bool RemoveAt(POSITION position);
  void RemoveAll();
  void Release() { RemoveAll(); }

  std::size_t GetCount() const;
  // The entries in order at one moment.
  QStringList GetAll() const;

 private:
  POSITION FindLocked(const QString& text, POSITION after) const;

  // Entries are only ever added at the tail with rising tokens, so token order is list order.
  std::map<POSITION, QString> entries_;
  POSITION next_ = 1;
};
