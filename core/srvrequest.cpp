#include "core/srvrequest.h"

namespace CoreObjects {

// The result a cancel stores; readers see kind 2, code 995 instead.
constexpr HRESULT kCancelledResult = static_cast<HRESULT>(0x803D0007u);

// --- ODataObjectQueue ---------------------------------------------------------------------------

ODataObjectQueue::~ODataObjectQueue() { Clear(); }

void ODataObjectQueue::Push(ODataObject object) {
  lock.Lock(INFINITE);
  objects.push_back(object);
  ++count;
  hasData.Set();
  lock.Unlock();
}

ODataObject ODataObjectQueue::Pop() {
  lock.Lock(INFINITE);
  ODataObject taken;
  bool found = false;
  if (!objects.empty()) {
    taken = objects.front();
    objects.pop_front();
    --count;
    found = true;
  }
  if (objects.empty()) hasData.Reset();
  lock.Unlock();
  // A bag nobody else holds any more (its poster let it go) cannot show anyone's changes: no copy.
  if (!found) return ODataObject();
  return taken.GetShareCount() == 0 ? taken : taken.Clone();
}

void ODataObjectQueue::Clear() {
  lock.Lock(INFINITE);
  objects.clear();
  count = 0;
  hasData.Reset();
  lock.Unlock();
}

bool ODataObjectQueue::IsEmpty() {
  lock.Lock(INFINITE);
  const bool empty = objects.empty();
  lock.Unlock();
  return empty;
}

// --- OSrvRequest --------------------------------------------------------------------------------

bool OSrvRequest::WaitAny(DWORD ms, OSignal extra) {
  if (!IsPending()) return true;
  const int r = WaitForFour(ms, body_->queue.hasData, body_->cancel, body_->done, extra, false);
  return r != 1 && r != 7;
}

bool OSrvRequest::WaitAny(DWORD ms) {
  if (!IsPending()) return true;
  const int r = WaitForThree(ms, body_->queue.hasData, body_->cancel, body_->done, false);
  return r != 1 && r != 7;
}

bool OSrvRequest::IsPending() { return !body_->done.IsSet() && !body_->cancel.IsSet(); }

bool OSrvRequest::HasData() { return !IsCancelled() && !body_->queue.IsEmpty(); }

retcode OSrvRequest::GetResult() {
  if (IsCancelled()) return retcode::FromHRESULT(static_cast<HRESULT>(ERROR_OPERATION_ABORTED));
  std::lock_guard lock(body_->resultLock);
  return body_->result;
}

std::u16string OSrvRequest::GetResultText() { return RetcodeMessage(GetResult()).GetText(); }

ODataObject OSrvRequest::PopData() { return body_->queue.Pop(); }

void OSrvRequest::Cancel() {
  body_->cancel.Set();
  SetResult(retcode::FromHRESULT(kCancelledResult), false);
  if (body_->done.IsSet()) body_->queue.Clear();
}

void OSrvRequest::SetResult(retcode result, bool moreToCome) {
  {
    std::lock_guard lock(body_->resultLock);
    body_->result = std::move(result);
  }
  body_->done.SetState(!moreToCome);
}

void OSrvRequest::PostData(ODataObject object, bool moreToCome) {
  if (!IsCancelled()) body_->queue.Push(object);
  body_->done.SetState(!moreToCome);
}

void OSrvRequest::SetDone() { body_->done.Set(); }

bool OSrvRequest::IsCancelled() { return body_->cancel.IsSet(); }

OSignal OSrvRequest::GetCancelSignal() { return body_->cancel; }

ODataObject OSrvRequest::GetParameters() const { return body_->parameters; }

OSignal OSrvRequest::GetDoneSignal() const { return body_->done; }

// --- ODataFeedEvent -----------------------------------------------------------------------------

bool ODataFeedEvent::WaitForData() {
  OSignal stop = body_->Stop();
  return WaitForTwo(body_->queue.hasData, stop, false) == 2 && !stop.IsSet();
}

ODataObject ODataFeedEvent::PopData() { return body_->queue.Pop(); }

void ODataFeedEvent::PostData(ODataObject object) { body_->queue.Push(object); }

void ODataFeedEvent::SetStopSignal(OSignal stop) {
  std::lock_guard lock(body_->stopLock);
  body_->stop = stop;
}

bool ODataFeedEvent::IsStopped() const { return body_->Stop().IsSet(); }

void ODataFeedEvent::Stop() { body_->Stop().Set(); }

// --- ODataFeeders -------------------------------------------------------------------------------

void ODataFeeders::Add(ODataFeedEvent subscriber) {
  if (!Lock(INFINITE)) return;
  List()->push_back(subscriber);
  Unlock();
}

void ODataFeeders::Post(ODataObject object) {
  if (!Lock(INFINITE)) return;
  for (auto it = List()->begin(); it != List()->end();) {
    if (!it->HasBody() || it->IsStopped()) {
      it = List()->erase(it);
    } else {
      it->PostData(object);
      ++it;
    }
  }
  Unlock();
}

void ODataFeeders::StopAll() {
  if (!Lock(INFINITE)) return;
  for (auto& subscriber : *List())
    if (subscriber.HasBody()) subscriber.Stop();
  List()->clear();
  Unlock();
}

}  // namespace CoreObjects
