// Shared handles: every value the library passes around is a small handle sharing one body with
// all of its copies. URefObject holds the shared reference block (interlocked count and the body's
// lock); derived handles hold the pointer to their own body. Copying and releasing handles is
// thread-safe; changing a body is guarded by its lock as each derived type documents.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/keptblocks.h"
#include "platform/sync/event.h"
#include "platform/win32/types.h"

namespace CoreObjects {

// Lock with the behaviour of one auto-reset event: not recursive, not owned, so any thread may unlock.
class ULock {
 public:
  ULock() = default;
  ULock(const ULock&) = delete;
  ULock& operator=(const ULock&) = delete;

  virtual bool Lock(DWORD ms);
  virtual void Unlock();
  virtual bool IsLocked();

 private:
  bool TryTake();

  // An auto-reset event kept in place: every body has a lock, and a separately allocated event per
  // body cost more than the body itself. Taken and given back with one atomic operation each while
  // nobody waits, as nearly always; a waiter sleeps on the condition, and a release wakes one only then.
  std::atomic<bool> free_{true};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable released_;
};

struct RefBlock {
  KES_KEPT_BLOCKS(RefBlock)
  std::atomic<std::int32_t> count{1};
  ULock lock;
};

class URefObject {
 public:
  URefObject();
  URefObject(const URefObject& other);
  URefObject& operator=(const URefObject&) = delete;  // derived handles share their body too

  virtual void Renew();
  virtual int GetShareCount() const;
  virtual std::int64_t GetRefId() const;
  virtual bool Lock(DWORD ms);
  virtual void Unlock();
  virtual void FreeBody() = 0;
  virtual ~URefObject();

 protected:
  // Drops this handle's reference; the last one frees the body. Every class that defines FreeBody
  // calls this from its destructor (a base destructor cannot reach the derived FreeBody).
  void Release();
  // Takes a reference on the other handle's block; the caller copies the body pointer.
  void Share(const URefObject& other);
  bool SharesWith(const URefObject& other) const { return block_ == other.block_; }
  bool HasBlock() const { return block_ != nullptr; }

 private:
  RefBlock* block_;
};

class OSignal : public URefObject {
 public:
  OSignal();
  OSignal(const OSignal& other);
  OSignal& operator=(const OSignal& other);
  ~OSignal() override;

  void FreeBody() override;
  virtual bool Wait(DWORD ms);
  virtual void SetState(bool set);
  virtual void StartTimer(DWORD ms);
  virtual void Set();
  virtual void Reset();
  virtual bool IsSet();
  virtual kes::sync::Event GetEventHandle() const;
  // Whether it is a caller's time limit (OTimeLimit), and when that limit passes.
  bool IsTimeLimit() const;
  std::optional<std::chrono::steady_clock::time_point> TimeLimitDue() const;

  void Renew() override;

  struct Body;

 protected:
  void MarkTimeLimit(DWORD ms);

 private:
  Body* body_;
};

// A signal that sets itself once its delay has passed.
class OSignalTimer : public OSignal {
 public:
  explicit OSignalTimer(DWORD ms);
};

// A caller's own time limit for one synchronous request: set by its time alone, never by a holder. Given
// one, a service runs the request in the calling thread instead of handing it to a thread of its own and
// waiting (CProxyService::Call): nothing can end that wait before the request ends but the time. The
// request's network waits end by the limit, so it ends then too, and answers as cancelled.
class OTimeLimit : public OSignal {
 public:
  explicit OTimeLimit(DWORD ms);
};

// Wait over two to four signals in argument order: 2..5 for the signal that ended the wait
// (2 with waitAll once all are set), 1 on time-out, 7 on anything else.
int WaitForTwo(OSignal a, OSignal b, bool waitAll);
int WaitForThree(DWORD ms, OSignal a, OSignal b, OSignal c, bool waitAll);
int WaitForFour(DWORD ms, OSignal a, OSignal b, OSignal c, OSignal d, bool waitAll);

// Shared container of handles: OList (a std::list) and OVector (a std::vector). Changes to the container
// itself through CopyFrom and RemoveAll take the body's lock.
template <typename Container>
class OContainer : public URefObject {
 public:
  OContainer() : body_(NewBody()) {}
  OContainer(const OContainer& other) : URefObject(other), body_(other.body_) {}
  OContainer& operator=(const OContainer& other) {
    if (!SharesWith(other)) {
      Release();
      Share(other);
      body_ = other.body_;
    }
    return *this;
  }
  ~OContainer() override { Release(); }

  void FreeBody() override {
    if (body_) {
      body_->~Container();
      KeptBlocks<sizeof(Container)>::Give(body_);
    }
    body_ = nullptr;
  }
  void Renew() override {
    URefObject::Renew();
    body_ = NewBody();
  }
  // Takes the other's element handles (shared, not copied); false, with nothing taken, when the other's
  // lock stayed held (two copies each way at once would otherwise wait for each other for ever).
  virtual bool CopyFrom(const OContainer& other) {
    if (!body_ || !other.body_) return false;
    if (SharesWith(other)) return true;
    auto& src = const_cast<OContainer&>(other);
    if (!src.Lock(1000)) return false;
    const bool copied = Lock(INFINITE);
    if (copied) {
      *body_ = *other.body_;
      Unlock();
    }
    src.Unlock();
    return copied;
  }
  virtual void RemoveAll() {
    if (!body_ || !Lock(INFINITE)) return;
    body_->clear();
    Unlock();
  }
  virtual bool IsEmpty() const { return !body_ || body_->empty(); }

  std::size_t GetCount() const { return body_ ? body_->size() : 0; }

 protected:
  Container* List() const { return body_; }

 private:
  static Container* NewBody() { return new (KeptBlocks<sizeof(Container)>::Take()) Container; }

  Container* body_;
};

template <typename T>
using OList = OContainer<std::list<T>>;
template <typename T>
using OVector = OContainer<std::vector<T>>;

}  // namespace CoreObjects
