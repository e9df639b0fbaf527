// The agent link: each operation's requests to the computer's agent, their answers read by the row's
// rules, and the pool of connections they travel on.
#include "outside/kesbase/objects/agentlink.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "collectors/sessions.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/widetext.h"
#include "platform/machine/addresses.h"
#include "platform/machine/clock.h"
#include "platform/text/utf.h"

namespace kescomputer {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using kes::agent::AgentClient;
using kes::agent::AgentLogon;
using kes::agent::KesCSFrame;

namespace {

std::atomic<std::uint64_t> g_requests{0};
std::atomic<std::uint64_t> g_unpooled{0};

bool winFacility(HRESULT hr) { return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u; }

bool isNumber(std::u16string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (const char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

HRESULT AgentConnectFailure(HRESULT hr) {
  const DWORD code = static_cast<DWORD>(hr) & 0xFFFFu;
  if (!winFacility(hr)) return hr;
  if (code == WSAETIMEDOUT || code == ERROR_TIMEOUT || code == WAIT_TIMEOUT) return kAgentTimeout;
  return kAgentRefused;
}

HRESULT AgentExchangeFailure(DWORD error) {
  if (error == WSAETIMEDOUT || error == ERROR_TIMEOUT || error == WAIT_TIMEOUT) return kAgentTimeout;
  if (error == ERROR_INVALID_DATA) return kAgentUnreadable;
  return kAgentDropped;
}

namespace {

using PoolKey = AgentConnectionPool::Lease::Key;

// The first key of a target in the pool's order: its slots follow it, every account and password.
PoolKey targetKey(const AgentTarget& target) { return {target.computer, target.host, target.port, {}, {}, 0}; }

bool sameTarget(const PoolKey& key, const AgentTarget& target) {
  return key.computer == target.computer && key.host == target.host && key.port == target.port;
}

// A connection goes only to a caller with the credential it logged on with: another password for the
// same account, a wrong or a changed one, logs on anew. The key holds a digest of it, never the secret.
// Unhashed, the logon gets a key no other call shares and is never served from the pool.
PoolKey poolKey(const AgentTarget& target, const AgentLogon& logon, bool& pooled) {
  std::string secret = kes::text::toUtf8(logon.password);
  secret += '\0';
  secret += logon.ntHash;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  pooled = EVP_Digest(secret.data(), secret.size(), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(secret.data(), secret.size());
  PoolKey key = targetKey(target);
  key.user = kes::text::toUpper(logon.user);
  if (!pooled) {
    key.once = g_unpooled.fetch_add(1) + 1;
    return key;
  }
  key.digest.assign(reinterpret_cast<const char*>(digest), size);
  return key;
}

HRESULT connectNew(const AgentTarget& target, const AgentLogon& logon, int connectMs, AgentClient& client) {
  client.SetTimeout(connectMs);
  client.SetConnectLimit(connectMs);
  const HRESULT hr = client.Connect(kes::text::toUtf16(target.host), target.port, kes::agent::AgentCipher::kBest, logon);
  return hr == S_OK ? S_OK : AgentConnectFailure(hr);
}

}  // namespace

// --- answers ---------------------------------------------------------------------------------------------

HRESULT ReadAgentAnswer(const AgentLinkRow& row, std::uint16_t command, const KesCSFrame& answer, ODataObject* object,
                        ODataObjectList* list) {
  if (object) object->Clear();
  if (list) list->RemoveAll();
  if (answer.frameType != 1 || answer.ID != command) return kAgentUnreadable;
  const DWORD code = answer.resultCode;
  HRESULT hr = static_cast<HRESULT>(code);
  if (row.refusal == Refusal::Raw5 && code == ERROR_ACCESS_DENIED) {
    hr = E_ACCESSDENIED;
  } else if (code != 0 && code <= 0xFFFFu && row.form != AnswerForm::Raw) {
    hr = HRESULT_FROM_WIN32(code);
  }
  if (FAILED(hr)) return hr;
  const std::size_t items = answer.Items().size();
  bool readable = true;
  switch (row.answer) {
    case AnswerKind::Nothing:
    case AnswerKind::Texts:
      break;
    case AnswerKind::Object: {
      ODataObject decoded;
      readable = items == 1 && answer.GetDataObjectByName(row.answerName, decoded);
      // The planned power action's report: one number 0 when nothing is planned.
      if (!readable && command == 43 && items == 1 && answer.Items()[0].value == u"0") return hr;
      if (readable && object) object->CopyFrom(decoded);
      break;
    }
    case AnswerKind::List: {
      ODataObjectList decoded;
      readable = items == 1 && answer.GetDataObjectListByName(row.answerName, decoded);
      // Into the caller's own body, which its caller shares.
      if (readable && list)
        for (int pos = decoded.GetHeadPosition(); pos != 0;) list->AddTail(decoded.GetNext(pos));
      break;
    }
    case AnswerKind::Text:
      readable = items == 1;
      break;
    case AnswerKind::UInt:
      readable = items == 1 && isNumber(answer.Items()[0].value);
      break;
  }
  if (!readable) {
    if (object) object->Clear();
    if (list) list->RemoveAll();
    return kAgentUnreadable;
  }
  return hr;
}

// --- the choice --------------------------------------------------------------------------------------------

bool ParseLinkMode(std::string_view text, LinkMode& out) {
  static constexpr std::pair<std::u16string_view, LinkMode> kNames[] = {
      {u"auto", LinkMode::Auto}, {u"direct", LinkMode::Direct}, {u"agent", LinkMode::Agent}};
  const std::u16string wide = kes::text::toUtf16(text);
  for (const auto& [name, mode] : kNames)
    if (kes::text::equalsNoCase(wide, name)) {
      out = mode;
      return true;
    }
  return false;
}

LinkMode ProcessLinkMode() {
  LinkMode mode = LinkMode::Auto;
  if (const char* text = std::getenv("KESTRAVA_KESBASE_LINK")) ParseLinkMode(text, mode);
  return mode;
}

DWORD FindAgentTarget(std::u16string_view computer, std::uint16_t port, AgentTarget& out) {
  kes::machine::AddressEntry entry;
  if (const DWORD err = kes::machine::findAddress(computer, entry)) return err;
  out.computer = entry.computer;
  out.host = entry.host;
  out.port = port != 0 ? port : entry.port;
  return ERROR_SUCCESS;
}

// --- the pool ----------------------------------------------------------------------------------------------

struct AgentConnectionPool::State {
  struct Idle {
    std::unique_ptr<Lease> lease;
    std::uint64_t sinceMs = 0;
  };
  struct Slot {
    std::vector<Idle> idle;
    std::size_t open = 0;
  };
  std::mutex mu;
  std::condition_variable freed;
  std::map<PoolKey, Slot> byKey;

  // Under mu, as every member: a slot with nothing open goes, so changed or wrong passwords leave none.
  void EraseIfUnused(const PoolKey& key) {
    const auto it = byKey.find(key);
    if (it != byKey.end() && it->second.open == 0 && it->second.idle.empty()) byKey.erase(it);
  }

  // The idle connections past their time, taken out to be closed outside the lock.
  void Expire(std::vector<std::unique_ptr<Lease>>& out) {
    const std::uint64_t now = kes::machine::steadyNowMs();
    for (auto s = byKey.begin(); s != byKey.end();) {
      Slot& slot = s->second;
      for (auto it = slot.idle.begin(); it != slot.idle.end();) {
        if (now >= it->sinceMs && now - it->sinceMs < kIdleMs) {
          ++it;
          continue;
        }
        out.push_back(std::move(it->lease));
        it = slot.idle.erase(it);
        --slot.open;
      }
      s = slot.open == 0 && slot.idle.empty() ? byKey.erase(s) : std::next(s);
    }
  }

  // The open connections of a target, across its accounts and passwords.
  std::size_t TargetOpen(const AgentTarget& target) const {
    std::size_t open = 0;
    for (auto it = byKey.lower_bound(targetKey(target)); it != byKey.end() && sameTarget(it->first, target); ++it)
      open += it->second.open;
    return open;
  }

  bool HasIdle(const AgentTarget& target) const {
    for (auto it = byKey.lower_bound(targetKey(target)); it != byKey.end() && sameTarget(it->first, target); ++it)
      if (!it->second.idle.empty()) return true;
    return false;
  }

  // Closes one idle connection of the target (another credential's) to make room; false when none is idle.
  bool EvictIdle(const AgentTarget& target, std::vector<std::unique_ptr<Lease>>& out) {
    for (auto it = byKey.lower_bound(targetKey(target)); it != byKey.end() && sameTarget(it->first, target); ++it) {
      Slot& slot = it->second;
      if (slot.idle.empty()) continue;
      out.push_back(std::move(slot.idle.front().lease));
      slot.idle.erase(slot.idle.begin());
      --slot.open;
      if (slot.open == 0 && slot.idle.empty()) byKey.erase(it);
      return true;
    }
    return false;
  }
};

AgentConnectionPool::AgentConnectionPool() : state_(std::make_unique<State>()) {}
AgentConnectionPool::~AgentConnectionPool() = default;

// Outlives every user, even statics made before it whose destructors close its connections: a pool
// destroyed first would leave them locking a mutex that is gone.
AgentConnectionPool& AgentConnectionPool::Shared() {
  static AgentConnectionPool* pool = new AgentConnectionPool;
  return *pool;
}

HRESULT AgentConnectionPool::Take(const AgentTarget& target, const AgentLogon& logon, int connectMs,
                                  std::unique_ptr<Lease>& out) {
  out.reset();
  bool pooled = true;
  const PoolKey key = poolKey(target, logon, pooled);
  // A connection idle this long is asked whether it still stands before a request goes on it.
  constexpr std::uint64_t kCheckAfterMs = 5000;
  for (;;) {
    std::vector<std::unique_ptr<Lease>> expired;
    std::unique_ptr<Lease> reused;
    std::uint64_t idleSince = 0;
    bool mayOpen = false;
    {
      std::unique_lock lock(state_->mu);
      state_->Expire(expired);
      State::Slot& slot = state_->byKey[key];
      if (!slot.idle.empty()) {
        reused = std::move(slot.idle.back().lease);
        idleSince = slot.idle.back().sinceMs;
        slot.idle.pop_back();
      } else if (state_->TargetOpen(target) < kPerTarget || state_->EvictIdle(target, expired)) {
        ++slot.open;
        mayOpen = true;
      } else {
        // The slot may go while this waits: it is looked up again.
        state_->EraseIfUnused(key);
        state_->freed.wait(lock, [&] { return state_->TargetOpen(target) < kPerTarget || state_->HasIdle(target); });
        continue;
      }
    }
    expired.clear();
    if (reused) {
      const std::uint64_t now = kes::machine::steadyNowMs();
      if (now < idleSince || now - idleSince < kCheckAfterMs || reused->client.KeepAlive() == ERROR_SUCCESS) {
        out = std::move(reused);
        return S_OK;
      }
      Give(std::move(reused), false);
      continue;
    }
    if (mayOpen) {
      auto lease = std::make_unique<Lease>();
      lease->key = key;
      lease->pooled = pooled;
      const HRESULT hr = connectNew(target, logon, connectMs, lease->client);
      if (hr != S_OK) {
        std::lock_guard lock(state_->mu);
        --state_->byKey[key].open;
        state_->EraseIfUnused(key);
        state_->freed.notify_all();
        return hr;
      }
      out = std::move(lease);
      return S_OK;
    }
  }
}

void AgentConnectionPool::Give(std::unique_ptr<Lease> lease, bool healthy) {
  if (!lease) return;
  std::vector<std::unique_ptr<Lease>> expired;
  {
    std::lock_guard lock(state_->mu);
    const PoolKey key = lease->key;
    State::Slot& slot = state_->byKey[key];
    // A logon whose key could not be made is one no later call shares: parked, it would only hold a place.
    if (healthy && lease->client.IsConnected() && lease->pooled) {
      slot.idle.push_back({std::move(lease), kes::machine::steadyNowMs()});
    } else {
      // A connection that failed says its agent may be gone: the idle ones are not trusted either.
      expired.push_back(std::move(lease));
      --slot.open;
      for (State::Idle& idle : slot.idle) expired.push_back(std::move(idle.lease));
      slot.open -= slot.idle.size();
      slot.idle.clear();
      state_->EraseIfUnused(key);
    }
    state_->Expire(expired);
    state_->freed.notify_all();
  }
}

std::size_t AgentConnectionPool::OpenCount(const AgentTarget& target) {
  std::lock_guard lock(state_->mu);
  return state_->TargetOpen(target);
}

std::size_t AgentConnectionPool::SlotCount() {
  std::lock_guard lock(state_->mu);
  return state_->byKey.size();
}

void AgentConnectionPool::CloseIdle() {
  std::vector<std::unique_ptr<Lease>> closing;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->byKey.begin(); it != state_->byKey.end();) {
      State::Slot& slot = it->second;
      for (State::Idle& idle : slot.idle) closing.push_back(std::move(idle.lease));
      slot.open -= slot.idle.size();
      slot.idle.clear();
      it = slot.open == 0 ? state_->byKey.erase(it) : std::next(it);
    }
    state_->freed.notify_all();
  }
}

std::uint64_t AgentLinkRequestsSent() { return g_requests.load(); }
void NoteAgentLinkRequest() { ++g_requests; }

bool AgentAnswersVersion(const AgentTarget& target, const AgentLogon& logon, int connectMs, HRESULT* failure) {
  std::unique_ptr<AgentConnectionPool::Lease> lease;
  if (const HRESULT hr = AgentConnectionPool::Shared().Take(target, logon, connectMs, lease); hr != S_OK) {
    if (failure) *failure = hr;
    return false;
  }
  KesCSFrame request, answer;
  request.ID = 3;
  lease->client.SetTimeout(connectMs);
  ++g_requests;
  const bool ok = lease->client.Call(request, answer) == ERROR_SUCCESS && answer.ID == 3 && answer.frameType == 1 &&
                  answer.resultCode == 0 && answer.Items().size() == 1 && !answer.Items()[0].value.empty();
  AgentConnectionPool::Shared().Give(std::move(lease), ok);
  return ok;
}

}  // namespace kescomputer
