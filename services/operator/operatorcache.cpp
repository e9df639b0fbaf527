#include "services/operator/operatorcache.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

namespace {

// The bag's records put in place of the other's, their bytes shared until either bag changes them: a copy
// for the cache or its caller without copying the bytes. False when the other's records could not be taken.
bool ShareInto(ODataObject& to, const ODataObject& from) {
  return to.CoreObjects::OList<CoreObjects::OMemObject>::CopyFrom(from);
}

}  // namespace

std::int32_t CacheUserKey(const char16_t* text) {
  std::uint32_t sum = 0;
  if (!text) return 0;
  for (const char16_t* c = text; *c; ++c) sum += (*c & 0xFFu) + (*c >> 8);
  return static_cast<std::int32_t>(sum);
}

COperatorCache::COperatorCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

COperatorCache::~COperatorCache() { Clear(); }

// Served in the second it was stored and the five after; an item from the future never expires.
bool COperatorCache::IsExpired(const Item& item, std::int64_t now) const { return now - item.time > kItemLifetime; }

void COperatorCache::SweepLocked(std::int64_t now) {
  if (sweptAt_ == now) return;
  sweptAt_ = now;
  for (auto entry = items_.begin(); entry != items_.end();) {
    entry->second.remove_if([&](const Item& item) { return IsExpired(item, now); });
    entry = entry->second.empty() ? items_.erase(entry) : std::next(entry);
  }
}

bool COperatorCache::Find(const std::u16string& bindString, std::int32_t kind, const CacheSubKey& subKey, Item& out) {
  const std::int64_t now = clock_();
  std::lock_guard lock(itemLock_);
  SweepLocked(now);
  const auto entry = items_.find(bindString);
  if (entry == items_.end()) return false;
  std::list<Item>& items = entry->second;
  bool found = false;
  for (auto it = items.begin(); it != items.end();) {
    if (IsExpired(*it, now)) {
      it = items.erase(it);
      continue;
    }
    if (!found && (kind < 1 || it->kind == kind) && it->subKey == subKey) {
      out = *it;
      found = true;
    }
    ++it;
  }
  if (items.empty()) items_.erase(entry);
  return found;
}

bool COperatorCache::Lookup(const ONetworkObjectHandle& handle, std::int32_t kind, const CacheSubKey& subKey,
                            OQryResult result, ODataObject record) {
  if (IsCachingDisabled(handle)) return false;
  Item item;
  if (!Find(handle.GetBindString().GetWString(), kind, subKey, item)) return false;
  return ShareInto(result, item.result) && ShareInto(record, item.record);
}

bool COperatorCache::LookupList(const ONetworkObjectHandle& handle, std::int32_t kind, const CacheSubKey& subKey,
                                OQryResult result, ODataObjectList list) {
  if (IsCachingDisabled(handle)) return false;
  Item item;
  if (!Find(handle.GetBindString().GetWString(), kind, subKey, item)) return false;
  return ShareInto(result, item.result) && list.CopyFrom(item.list);
}

COperatorCache::Fill::Fill(COperatorCache& cache, const ONetworkObjectHandle& handle)
    : cache_(cache), bindString_(handle.GetBindString().GetWString()) {
  std::lock_guard lock(cache_.itemLock_);
  Pending& pending = cache_.pending_[bindString_];
  ++pending.fills;
  generation_ = pending.generation;
}

COperatorCache::Fill::~Fill() {
  std::lock_guard lock(cache_.itemLock_);
  const auto it = cache_.pending_.find(bindString_);
  if (it != cache_.pending_.end() && --it->second.fills == 0) cache_.pending_.erase(it);
}

void COperatorCache::Insert(Item item, const Fill* fill) {
  const std::int64_t now = clock_();
  item.time = now;
  std::lock_guard lock(itemLock_);
  // Checked under the lock that Forget takes, so a forgetting cannot slip in before the item is kept.
  if (fill) {
    const auto pending = pending_.find(fill->bindString_);
    if (pending == pending_.end() || pending->second.generation != fill->generation_) return;
  }
  SweepLocked(now);
  std::list<Item>& items = items_[item.bindString];
  for (auto it = items.begin(); it != items.end();) {
    if (IsExpired(*it, now)) {
      it = items.erase(it);
      continue;
    }
    if (it->kind == item.kind && it->subKey == item.subKey) {
      items.erase(it);
      break;
    }
    ++it;
  }
  items.push_front(std::move(item));
}

void COperatorCache::Store(const CacheSubKey& subKey, const ONetworkObjectHandle& handle, std::int32_t kind,
                           const OQryResult& result, const ODataObject& record, const Fill* fill) {
  if (IsCachingDisabled(handle)) return;
  Item item;
  item.bindString = handle.GetBindString().GetWString();
  item.kind = kind;
  item.subKey = subKey;
  // An answer not taken whole is not kept.
  if (ShareInto(item.result, result) && ShareInto(item.record, record)) Insert(std::move(item), fill);
}

void COperatorCache::StoreList(const CacheSubKey& subKey, const ONetworkObjectHandle& handle, std::int32_t kind,
                               const OQryResult& result, const ODataObjectList& list, const Fill* fill) {
  if (IsCachingDisabled(handle)) return;
  Item item;
  item.isList = true;
  item.bindString = handle.GetBindString().GetWString();
  item.kind = kind;
  item.subKey = subKey;
  if (ShareInto(item.result, result) && item.list.CopyFrom(list)) Insert(std::move(item), fill);
}

void COperatorCache::SetCachingDisabled(const ONetworkObjectHandle& handle, bool disable) {
  const std::u16string bindString = handle.GetBindString().GetWString();
  std::lock_guard lock(handleLock_);
  const auto it = std::find(uncached_.begin(), uncached_.end(), bindString);
  if (it != uncached_.end() && !disable) {
    uncached_.erase(it);
  } else if (it == uncached_.end() && disable) {
    uncached_.insert(uncached_.begin(), bindString);
  }
}

bool COperatorCache::IsCachingDisabled(const ONetworkObjectHandle& handle) {
  {
    // Most runs switch caching off for no object: the bind string is not even copied then.
    std::lock_guard lock(handleLock_);
    if (uncached_.empty()) return false;
  }
  const std::u16string bindString = handle.GetBindString().GetWString();
  std::lock_guard lock(handleLock_);
  return std::find(uncached_.begin(), uncached_.end(), bindString) != uncached_.end();
}

void COperatorCache::Reset(const ONetworkObjectHandle& handle) {
  SetCachingDisabled(handle, false);
  Forget(handle);
}

void COperatorCache::Forget(const ONetworkObjectHandle& handle) {
  const std::u16string bindString = handle.GetBindString().GetWString();
  const std::int64_t now = clock_();
  std::lock_guard lock(itemLock_);
  items_.erase(bindString);
  if (const auto it = pending_.find(bindString); it != pending_.end()) ++it->second.generation;
  SweepLocked(now);
}

void COperatorCache::Clear() {
  {
    std::lock_guard lock(itemLock_);
    items_.clear();
    for (auto& [bindString, pending] : pending_) ++pending.generation;
  }
  std::lock_guard lock(handleLock_);
  uncached_.clear();
}

std::size_t COperatorCache::ItemCount() {
  std::lock_guard lock(itemLock_);
  std::size_t count = 0;
  for (const auto& [bindString, items] : items_) count += items.size();
  return count;
}

}  // namespace Services::KCoS::Operator
