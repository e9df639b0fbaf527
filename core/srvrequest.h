// Service requests and data feeds. A request carries its parameter bag to a handler and brings back a
// result and a stream of data objects; a feed delivers the data objects a service posts under one name to
// every subscriber's queue. Requests and subscribers are handles: the caller, the worker thread and the
// handler share one body, and every operation may be called from any of their threads.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "core/dataobject.h"
#include "core/refobject.h"
#include "core/retcode.h"

namespace CoreObjects {

// Data objects in arrival order; the has-data signal is set while it holds at least one.
struct ODataObjectQueue {
  ODataObjectQueue() = default;
  ODataObjectQueue(const ODataObjectQueue&) = delete;
  ODataObjectQueue& operator=(const ODataObjectQueue&) = delete;
  ~ODataObjectQueue();

  void Push(ODataObject object);
  // The oldest object, a clone of it while another handle shares it, so consumers sharing one posted
  // object never see each other's changes; an empty bag when there is none.
  ODataObject Pop();
  void Clear();
  bool IsEmpty();

  std::list<ODataObject> objects;
  std::size_t count = 0;
  ULock lock;
  OSignal hasData;
};

// A handle whose copies share one Body, freed with the last of them.
template <typename Body>
class UBodyHandle : public URefObject {
 public:
  UBodyHandle() : body_(new Body) {}
  UBodyHandle(const UBodyHandle& other) : URefObject(other), body_(other.body_) {}
  UBodyHandle& operator=(const UBodyHandle& other) {
    if (!SharesWith(other)) {
      Release();
      Share(other);
      body_ = other.body_;
    }
    return *this;
  }
  ~UBodyHandle() override { Release(); }

  void FreeBody() override {
    delete body_;
    body_ = nullptr;
  }
  void Renew() override {
    URefObject::Renew();
    body_ = new Body;
  }
  bool HasBody() const { return body_ != nullptr; }

 protected:
  Body* body_;
};

struct SrvRequestBody {
  ODataObject parameters;
  OSignal done;
  OSignal cancel;
  std::mutex resultLock;  // the handler writes the result while a caller may read it
  retcode result;
  ODataObjectQueue queue;
};

class OSrvRequest : public UBodyHandle<SrvRequestBody> {
 public:
  // True at once when no longer pending; else waits for data, cancel, done (or extra); false on time-out.
  virtual bool WaitAny(DWORD ms, OSignal extra);
  virtual bool WaitAny(DWORD ms);
  virtual bool IsPending();
  virtual bool HasData();
  // Kind 2, code 995 once cancelled; otherwise the stored result (kind 0 until set).
  virtual retcode GetResult();
  virtual std::u16string GetResultText();
  virtual ODataObject PopData();
  // Marks the request done and drops its queued data; later posts are ignored.
  virtual void Cancel();
  virtual void SetResult(retcode result, bool moreToCome);
  virtual void PostData(ODataObject object, bool moreToCome);
  virtual void SetDone();
  virtual bool IsCancelled();
  virtual OSignal GetCancelSignal();

  // The parameter bag, shared with the request.
  ODataObject GetParameters() const;
  OSignal GetDoneSignal() const;
};

struct DataFeedEventBody {
  ODataObjectQueue queue;
  mutable std::mutex stopLock;  // SetStopSignal replaces the handle while posters read it
  OSignal stop;
  OSignal Stop() const {
    std::lock_guard lock(stopLock);
    return stop;
  }
};

// One subscriber of a feed: its own queue and a stop signal.
class ODataFeedEvent : public UBodyHandle<DataFeedEventBody> {
 public:
  // Waits without limit for data or stop; false once stopped, even with objects still queued.
  virtual bool WaitForData();
  virtual ODataObject PopData();
  virtual void PostData(ODataObject object);
  // Shares the given signal as this subscriber's stop signal.
  virtual void SetStopSignal(OSignal stop);

  bool IsStopped() const;
  void Stop();
};

// The subscribers of one named feed.
class ODataFeeders : public OList<ODataFeedEvent> {
 public:
  void Add(ODataFeedEvent subscriber);
  // Queues the object for every live subscriber; stopped ones are dropped from the list.
  void Post(ODataObject object);
  // Stops every subscriber and empties the list.
  void StopAll();
};

}  // namespace CoreObjects
