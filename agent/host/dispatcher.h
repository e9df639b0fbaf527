// The request dispatcher: turns one request frame into its answer by the command table. It applies the
// row's access rule, item count, identity (the client's token for impersonating rows) and answer form,
// and calls the handler registered under the row's name; handlers only do their work. Rows routed to a
// session's helper, or to every session's, go to the forwarders the host sets. The rows the dispatcher
// answers itself (agent version, Windows version, computer name, the unavailable commands) need the
// served computer only.
//
// Generic over the frame (the protocol's KesCSFrame, or a test's) and the connection type. Handlers and
// forwarders are registered at start-up; Dispatch then runs on every connection's thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/host/commandtable.h"
#include "agent/host/connectionstate.h"
#include "collectors/systeminfo.h"
#include "core/agentscopes.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"

namespace kes::agent::host {

inline constexpr char16_t kAgentVersion[] = u"8.05.04";
inline constexpr DWORD kNotSupportedHr = 0x80070032u;   // W(50)
inline constexpr DWORD kNotAvailable17 = 0x80073B05u;
inline constexpr DWORD kHelperFailed = 1627;  // ERROR_FUNCTION_FAILED: the helper channel

// An authenticated connection's place under the agent's connection limits. Whatever serves the
// connection on after a hand-over in this process keeps a copy and ends it when it ends the connection;
// the place is given back once, at End or with the last copy, and may outlive the request server.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::function<void()> release) : release_(std::move(release)) {}
  ~ConnectionPlace() { End(); }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  void End() {
    if (!ended_.exchange(true) && release_) release_();
  }

 private:
  std::function<void()> release_;
  std::atomic<bool> ended_{false};
};

// What the dispatcher knows of the request's connection and client.
template <class Connection>
struct RequestContext {
  // Handed to the handler only on rows that may take it; a handler that takes the connection over keeps
  // a copy.
  std::shared_ptr<Connection> connection;
  accounts::TokenPtr clientToken;    // the client's token for this request; null when none was opened
  bool clientIsAdmin = false;
  // Set by a handler that sent the answer itself and released or handed over the connection.
  bool handedOver = false;
  // Set by a handler of a locked row that hands the connection over: the answer's sending and the
  // connection's end, run once the request lock is let go, so a client that does not read its answer holds
  // back no other client's request.
  std::function<void()> afterLock;
  // With handedOver: the connection went to a session's helper, which serves it on for the client.
  bool toHelper = false;
  // With toHelper: readable once that helper's process has ended (a pidfd); null when unknown.
  std::shared_ptr<const int> helperEnd;
  // The objects handlers keep for this connection; null where no connection stands behind the request.
  std::shared_ptr<ConnectionState> state;
  // The connection's place, for a handler that serves it on in this process; null where none is counted.
  std::shared_ptr<ConnectionPlace> place;
};

// Ends the frame as the answer with `code` in the row's form.
template <class Frame>
void SetAnswer(Frame& frame, DWORD code, AnswerForm form) {
  if (form == AnswerForm::Win32) {
    frame.SetWin32Result(code);
  } else {
    frame.frameType = 1;
    frame.resultCode = code;
  }
}

// ID 0, result 1: the answer to an unsupported or unserved command.
template <class Frame>
void SetUnsupported(Frame& frame) {
  frame.Reset();
  frame.ID = 0;
  frame.frameType = 1;
  frame.resultCode = 1;
}

template <class Frame, class Connection>
class Dispatcher {
 public:
  using Context = RequestContext<Connection>;
  // The handler's code; the dispatcher writes it in the row's form (except for helper answers).
  using Handler = std::function<DWORD(Frame&, Context&)>;
  // Sends the frame to a session's helper, or to every session's, and leaves the answer in it.
  using Forwarder = std::function<void(Frame&, Context&, const CommandRow&)>;
  // Whether the session (-1: the active one, which it is set to) is the client's own: its logged-on user is
  // the client.
  using SessionOwner = std::function<bool(std::int32_t& session, const accounts::TokenPtr& client)>;

  explicit Dispatcher(machine::Machine computer) : computer_(std::move(computer)) {}

  // False for a name no row uses.
  bool Register(std::string_view name, Handler handler) {
    bool known = false;
    for (const CommandRow& row : CommandTable()) known = known || (!name.empty() && row.handler == name);
    if (!known) return false;
    std::unique_lock hold(lock_);
    handlers_[std::string(name)] = std::move(handler);
    return true;
  }
  void SetHelperForwarder(Forwarder forwarder) {
    std::unique_lock hold(lock_);
    helper_ = std::move(forwarder);
  }
  void SetAllSessionsForwarder(Forwarder forwarder) {
    std::unique_lock hold(lock_);
    allSessions_ = std::move(forwarder);
  }
  // Without one, no session counts as the client's own.
  void SetSessionOwner(SessionOwner owner) {
    std::unique_lock hold(lock_);
    sessionOwner_ = std::move(owner);
  }

  // For handlers that ask the helpers themselves: the frame goes to the forwarder of the row's route (a
  // session's helper, or every session's); false, with the frame untouched, when none is set.
  bool Forward(Frame& frame, Context& context, const CommandRow& row) {
    Forwarder forwarder;
    {
      std::shared_lock hold(lock_);
      forwarder = row.route == Route::AllSessions ? allSessions_ : row.route == Route::Helper ? helper_ : Forwarder();
    }
    if (!forwarder) return false;
    forwarder(frame, context, row);
    return true;
  }

  // 0: the frame holds the answer for the worker to send. 1: the handler sent it and the connection is
  // no longer the worker's.
  int Dispatch(Frame& frame, Context& context) {
    const CNoOpScope scope;
    context.handedOver = context.toHelper = false;
    context.helperEnd.reset();
    context.afterLock = nullptr;
    // A request is a command, whatever type its sender wrote: only a handler or a helper makes it an
    // answer. (Its result stays as sent: an answer that leaves the frame as it came gives it back.)
    frame.frameType = 0;
    const CommandRow* row = FindCommand(frame.ID);
    if (!row) {
      SetUnsupported(frame);
      return 0;
    }
    if (!Allowed(*row, frame, context) || !CountFits(*row, frame)) return 0;
    if (row->route == Route::Own) return AnswerOwn(*row, frame), 0;

    Handler handler;
    Forwarder forwarder;
    {
      std::shared_lock hold(lock_);
      if (auto it = handlers_.find(std::string(row->handler)); it != handlers_.end()) handler = it->second;
      if (row->route == Route::Helper) forwarder = helper_;
      if (row->route == Route::AllSessions) forwarder = allSessions_;
    }
    std::unique_lock<std::mutex> requestLock;
    if (row->requestLock) requestLock = std::unique_lock<std::mutex>(requestLock_);
    Context scoped = context;
    if (!row->takesConnection && !row->helperConnection) {
      scoped.connection = nullptr;
      scoped.place = nullptr;
    }
    if (handler) {
      DWORD code = 0;
      if (row->route == Route::Impersonate) {
        // Without the client's token the handler would act as the agent.
        if (!context.clientToken) return SetAnswer(frame, 5, AnswerForm::Win32), 0;
        const accounts::ScopedImpersonation as(context.clientToken);
        code = handler(frame, scoped);
      } else {
        code = handler(frame, scoped);
      }
      accounts::revertToSelf();
      if (requestLock.owns_lock()) requestLock.unlock();
      if (scoped.afterLock) scoped.afterLock();
      if (row->takesConnection && scoped.handedOver) {
        context.handedOver = true;
        context.toHelper = scoped.toHelper;
        context.helperEnd = std::move(scoped.helperEnd);
        return 1;
      }
      // A handler of a helper's row leaves the helper's answer; one that got none answers with its code.
      if (row->answer != AnswerForm::Helper || frame.frameType != 1)
        SetAnswer(frame, code, row->answer == AnswerForm::Raw ? AnswerForm::Raw : AnswerForm::Win32);
      return 0;
    }
    if (row->route == Route::Helper || row->route == Route::AllSessions) {
      if (!forwarder) {
        frame.RemoveAllData();
        SetAnswer(frame, 50, AnswerForm::Win32);
        return 0;
      }
      forwarder(frame, scoped, *row);
      accounts::revertToSelf();
      // A connection the helper did not take may have been closed here (handedOver without toHelper).
      if (row->helperConnection && scoped.handedOver) {
        context.handedOver = true;
        context.toHelper = scoped.toHelper;
        context.helperEnd = std::move(scoped.helperEnd);
        return 1;
      }
      // Every request gets an answer: a forwarder that left none failed to reach the helper.
      if (frame.frameType != 1) {
        frame.RemoveAllData();
        SetAnswer(frame, kHelperFailed, AnswerForm::Win32);
      }
      return 0;
    }
    SetUnsupported(frame);
    return 0;
  }

 private:
  bool Allowed(const CommandRow& row, Frame& frame, const Context& context) {
    if (!NeedsAdministrator(row, frame) || context.clientIsAdmin) return true;
    if (OwnSessionSuffices(row.access) && context.clientToken) {
      SessionOwner owner;
      {
        std::shared_lock hold(lock_);
        owner = sessionOwner_;
      }
      // The session checked is the one served: the active one may change before the forward looks again.
      std::int32_t session = frame.session;
      if (owner && owner(session, context.clientToken)) {
        frame.session = session;
        return true;
      }
    }
    frame.RemoveAllData();
    SetAnswer(frame, row.refusal, AnswerForm::Raw);
    return false;
  }

  bool CountFits(const CommandRow& row, Frame& frame) {
    const std::size_t n = frame.Items().size();
    const bool fits = row.count == Count::Any || (row.count == Count::Exactly && n == row.countValue) ||
                      (row.count == Count::AtLeast && n >= row.countValue);
    if (fits) return true;
    frame.RemoveAllData();
    SetAnswer(frame, kBadItemsHr, AnswerForm::Raw);
    return false;
  }

  void AnswerOwn(const CommandRow& row, Frame& frame) {
    frame.RemoveAllData();
    switch (row.first) {
      case 3:
        frame.AddDataString(std::u16string_view(kAgentVersion));
        return SetAnswer(frame, 0, AnswerForm::Raw);
      case 36: {
        OSVERSIONINFOEXW version{};
        version.dwOSVersionInfoSize = sizeof version;
        if (const DWORD err = machine::ComputerIdentity(computer_).getVersionEx(version))
          return SetAnswer(frame, err, AnswerForm::Win32);
        frame.AddDataUInt(version.dwMajorVersion);
        frame.AddDataUInt(version.dwMinorVersion);
        frame.AddDataUInt(version.dwBuildNumber);
        frame.AddDataUInt(version.dwPlatformId);
        frame.AddDataString(std::u16string_view(version.szCSDVersion));
        return SetAnswer(frame, 0, AnswerForm::Win32);
      }
      case 153: {
        std::u16string name = collectors::GetComputerNameString(computer_, true);
        if (name.empty()) name = collectors::GetComputerNameString(computer_, false);
        frame.AddDataString(std::u16string_view(name));
        return SetAnswer(frame, 0, AnswerForm::Raw);
      }
      case 114:
        return SetAnswer(frame, 50, AnswerForm::Win32);
      case 115:
        frame.AddDataUInt(0);
        return SetAnswer(frame, 0, AnswerForm::Win32);
      default:
        return SetAnswer(frame, kNotAvailable17, AnswerForm::Raw);
    }
  }

  machine::Machine computer_;
  std::shared_mutex lock_;
  std::map<std::string, Handler, std::less<>> handlers_;
  Forwarder helper_, allSessions_;
  SessionOwner sessionOwner_;
  std::mutex requestLock_;
};

}  // namespace kes::agent::host
