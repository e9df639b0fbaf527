// The remote console: a command interpreter on three pipes (ConsoleRedirect) and the server that relays
// between it and one client connection (ConsoleRedirectServer), after the agent answered request 101.
//
// The command interpreter is a POSIX shell ("/bin/sh -i") started by the launcher in a process group of
// its own and registered in the computer's process table with the console's token and session. It
// inherits its three pipes and nothing else. Two reader threads poll the output pipes (at most 4096 bytes
// per 100 ms each, never blocking, so the run flag alone stops them) and a watcher waits for the child's
// end. A session ends once, when the client sends 7, its connection fails, a write to it fails, or the
// child ends (after message 7 went out); a process-wide janitor thread then stops and joins the
// session's threads, ends the child's process group and frees the server. No thread is ever killed.
//
// Thread-safety: a ConsoleRedirect is started and closed by one owner; its notifications come on its
// threads. ConsoleServers is thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/protocol/consolerelay.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::sessions {

class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(machine::Machine computer);
  virtual ~ConsoleRedirect();
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

  // Close, then the shell under the token (null: the agent's own identity). 0 or a Win32 error.
  DWORD StartChild(accounts::TokenPtr token);
  // 0 or a Win32 error; nothing is left open on failure.
  DWORD CreateRedirectedProcess(const std::vector<std::string>& commandLine, bool show, accounts::TokenPtr token);
  // An empty text writes nothing; a child that stopped reading (a closed pipe) counts as success.
  DWORD WriteChildInput(std::u16string_view text);
  // Ends the shell's descendants, each with its own; the shell keeps running. On a successful listing the
  // break is echoed and a line end written, so a fresh prompt comes.
  DWORD SendBreak();
  bool IsChildRunning() const;
  // Stops and joins the threads, ends the child's process group and closes everything; harmless when
  // nothing runs. Never call it from one of the console's own threads.
  void Close();
  DWORD ChildId() const { return static_cast<DWORD>(pid_); }

 protected:
  virtual void OnChildStdOutput(std::u16string_view) {}
  virtual void OnChildStdError(std::u16string_view) {}
  virtual void OnChildTerminate(DWORD) {}
  // Wakes the threads and makes them leave their loops, without waiting for them (any thread).
  void RequestStop();
  bool Running() const { return run_.load(); }
  const machine::Machine& Computer() const { return computer_; }

 private:
  void ReadLoop(int fd, bool error);
  void WatchLoop();
  // Waits up to ms for the stop signal: true when it came.
  bool WaitStop(int ms) const;

  machine::Machine computer_;
  accounts::TokenPtr token_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  int input_ = -1, output_ = -1, error_ = -1;  // the agent's ends
  int stop_ = -1;                              // eventfd: the exit event
  std::atomic<bool> run_{false};
  std::atomic<int> readersOpen_{0};
  std::thread outputReader_, errorReader_, watcher_;
};

// The connection a console server relays on: whole blocks both ways; Close wakes a blocked reader and may
// come from any thread, more than once.
class ConsolePeer {
 public:
  virtual ~ConsolePeer() = default;
  virtual bool Read(void* data, std::uint32_t size) = 0;
  virtual bool Write(const void* data, std::uint32_t size) = 0;
  virtual bool IsConnected() const = 0;
  virtual void Close() = 0;
};

class ConsoleRedirectServer : public ConsoleRedirect {
 public:
  explicit ConsoleRedirectServer(machine::Machine computer);
  ~ConsoleRedirectServer() override;

  // Starts the shell under the token, calls reply with the result (the answer to the request goes out
  // there, before anything else is written or read on the peer), and on success starts the relay thread
  // on the peer, which the server keeps either way. 0 or a Win32 error.
  DWORD Start(std::unique_ptr<ConsolePeer> peer, accounts::TokenPtr token,
              const std::function<void(DWORD)>& reply = {});
  // Ends the session once (any thread, never waiting for the caller's own thread); the janitor frees it.
  void EndSession();
  bool Ended() const { return ending_.load(); }

 protected:
  void OnChildStdOutput(std::u16string_view text) override;
  void OnChildStdError(std::u16string_view text) override;
  void OnChildTerminate(DWORD value) override;

 private:
  friend class ConsoleServers;
  void RelayClientMessages();
  void SendText(std::uint32_t type, std::u16string_view text);
  // Waits until the client sent 2; false when the session ends first.
  bool WaitClientReady();
  // Marks the session ending and wakes every thread: true for the first caller.
  bool Stop();
  // Stops everything and joins (the janitor's thread).
  void Finish();

  std::mutex startLock_;  // held by Start; Stop waits for it
  std::unique_ptr<ConsolePeer> peer_;
  RelayStream stream_;
  std::thread relay_;
  std::thread::id relayId_;  // under readyLock_
  std::mutex sendLock_;
  bool endSent_ = false;  // under sendLock_: nothing goes out after message 7
  std::mutex readyLock_;
  std::condition_variable readyChanged_;
  bool clientReady_ = false;
  std::atomic<bool> ending_{false};
};

// The live console servers and the janitor that frees ended ones.
class ConsoleServers {
 public:
  static ConsoleServers& Instance();
  // Keeps a new server before it starts; it lives until its session ends (EndSession).
  ConsoleRedirectServer* Add(std::unique_ptr<ConsoleRedirectServer> server);
  // Servers not yet freed.
  std::size_t Live() const;
  // Waits up to ms until no server is left: true when none is.
  bool WaitIdle(int ms);
  // Ends every session and waits for them (the agent's stop).
  void EndAll();

 private:
  ConsoleServers() = default;
  ~ConsoleServers();
  friend class ConsoleRedirectServer;
  // Hands an ended server to the janitor.
  void Retire(ConsoleRedirectServer* server);
  void Janitor();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<ConsoleRedirectServer>> live_;
  std::vector<ConsoleRedirectServer*> retired_;
  std::size_t finishing_ = 0;  // taken from the lists, being stopped
  std::thread janitor_;
  bool stopping_ = false;
};

}  // namespace kes::agent::sessions
