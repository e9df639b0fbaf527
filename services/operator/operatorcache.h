// COperatorCache: the Operator service's short-lived cache of query answers, keyed by the target's
// "BindString" (so every handle on one object shares), the query's kind and a sub-key, beside the set of
// objects whose caching is switched off. Items live five seconds on an injectable clock. Items are kept by
// object: a run's thousands of computers each answer a few queries a second, and a look-up or store walks
// only its own object's items, the expired ones of all going at most once a clock second.
// Thread-safe: the items and the uncached marks have locks of their own; copies are made outside them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dataobject.h"
#include "records/networkhandle.h"
#include "records/queryresult.h"

namespace Services::KCoS::Operator {

// The byte sum of a UTF-16 text (both bytes of every character); 0 for a null or empty text.
std::int32_t CacheUserKey(const char16_t* text);

// Which variant of a query an item holds. Texts keep their own value beside the byte sum, so two texts
// with equal sums ("ab", "ba") never answer for each other.
struct CacheSubKey {
  std::int32_t value = 0;
  std::u16string text;

  static CacheSubKey Number(std::int32_t value) { return {value, {}}; }
  static CacheSubKey Text(const std::u16string& text) { return {CacheUserKey(text.c_str()), text}; }
  bool operator==(const CacheSubKey&) const = default;
};

class COperatorCache {
 public:
  // Seconds since 1970.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kItemLifetime = 5;

  explicit COperatorCache(Clock clock = {});
  COperatorCache(const COperatorCache&) = delete;
  COperatorCache& operator=(const COperatorCache&) = delete;
  ~COperatorCache();

  // A kind below 1 matches any kind. On a hit the result and record receive copies of the item's; the
  // list receives the item's elements, shared.
  bool Lookup(const ONetworkObjectHandle& handle, std::int32_t kind, const CacheSubKey& subKey, OQryResult result,
              CoreObjects::ODataObject record);
  bool LookupList(const ONetworkObjectHandle& handle, std::int32_t kind, const CacheSubKey& subKey, OQryResult result,
                  CoreObjects::ODataObjectList list);
  // An answer being fetched for an object. It was got under what the object had when the fetch began: once
  // the object is forgotten meanwhile (its credentials changed), a store made with it keeps nothing.
  class Fill {
   public:
    Fill(COperatorCache& cache, const ONetworkObjectHandle& handle);
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;
    ~Fill();

   private:
    friend class COperatorCache;
    COperatorCache& cache_;
    std::u16string bindString_;
    std::uint64_t generation_ = 0;
  };

  // Replaces the newest item of the same object, kind and sub-key; with a fill, only while its object was not
  // forgotten since the fill began.
  void Store(const CacheSubKey& subKey, const ONetworkObjectHandle& handle, std::int32_t kind, const OQryResult& result,
             const CoreObjects::ODataObject& record, const Fill* fill = nullptr);
  void StoreList(const CacheSubKey& subKey, const ONetworkObjectHandle& handle, std::int32_t kind,
                 const OQryResult& result, const CoreObjects::ODataObjectList& list, const Fill* fill = nullptr);

  void SetCachingDisabled(const ONetworkObjectHandle& handle, bool disable);
  bool IsCachingDisabled(const ONetworkObjectHandle& handle);
  // Forgets the object's items (all kinds).
  void Forget(const ONetworkObjectHandle& handle);
  // Forgets the object's items and its uncached mark.
  void Reset(const ONetworkObjectHandle& handle);
  void Clear();

  std::size_t ItemCount();

 private:
  struct Item {
    bool isList = false;
    std::u16string bindString;
    std::int32_t kind = 0;
    CacheSubKey subKey;
    std::int64_t time = 0;
    OQryResult result;
    CoreObjects::ODataObject record;
    CoreObjects::ODataObjectList list;
  };

  bool IsExpired(const Item& item, std::int64_t now) const;
  // Under the item lock: drops every expired item, once per clock second.
  void SweepLocked(std::int64_t now);
  // The newest fresh match, copied out under the item lock; expired items go on the way.
  bool Find(const std::u16string& bindString, std::int32_t kind, const CacheSubKey& subKey, Item& out);
  void Insert(Item item, const Fill* fill);

  Clock clock_;
  std::mutex itemLock_;
  std::unordered_map<std::u16string, std::list<Item>> items_;  // by bind string, each newest first
  std::optional<std::int64_t> sweptAt_;
  // Objects with fills under way, under the item lock; an entry goes with its last fill, so the map stays as
  // small as the calls in flight.
  struct Pending {
    std::size_t fills = 0;
    std::uint64_t generation = 0;  // raised by every forgetting of the object
  };
  std::unordered_map<std::u16string, Pending> pending_;
  std::mutex handleLock_;
  std::vector<std::u16string> uncached_;  // bind strings, newest first
};

}  // namespace Services::KCoS::Operator
