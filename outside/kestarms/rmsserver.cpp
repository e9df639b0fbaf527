#include "outside/kestarms/rmsserver.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/helpers/proxy.h"
#include "agent/protocol/client.h"
#include "agent/protocol/ipc.h"
#include "agent/protocol/socket.h"

namespace kes::kestarms {
namespace {

using agent::KesCSFrame_Base;

constexpr std::int32_t kRemoteControlRequest = 98;

// "-name:digits" into value; false when the argument is the switch with a bad number.
bool NumberSwitch(std::string_view argument, std::string_view name, bool& matched, std::uint32_t& value) {
  matched = argument.size() >= name.size() && ::strncasecmp(argument.data(), name.data(), name.size()) == 0;
  if (!matched) return true;
  const std::string_view digits = argument.substr(name.size());
  if (digits.empty()) return false;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(n);
  return true;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The connections this server took over, each with its thread.
class Served {
 public:
  ~Served() { StopAll(); }
  // False when no thread could be started for it.
  bool Add(std::shared_ptr<agent::KesSocket2> socket, std::atomic<bool>& stop) {
    std::lock_guard hold(lock_);
    // Connections their clients ended are let go of here: a server that lives through many would otherwise
    // keep every one's thread and stack until it ends.
    std::erase_if(connections_, [](Connection& connection) {
      if (!*connection.done) return false;
      connection.thread.join();
      connection.socket->Close();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // Room first: a joinable thread must never be dropped by a failed push.
      connections_.reserve(connections_.size() + 1);
      std::thread thread([socket, done, &stop] {
        Serve(*socket, stop);
        *done = true;
      });
      connections_.push_back({socket, std::move(thread), done});
    } catch (const std::exception&) {  // std::system_error or std::bad_alloc
      return false;
    }
    return true;
  }
  void StopAll() {
    std::vector<Connection> connections;
    {
      std::lock_guard hold(lock_);
      for (const Connection& connection : connections_) connection.socket->Shutdown();
      connections.swap(connections_);
    }
    for (Connection& connection : connections) {
      connection.thread.join();
      connection.socket->Close();
    }
  }

 private:
  static void Serve(agent::KesSocket2& socket, std::atomic<bool>& stop) {
    std::vector<std::uint8_t> message;
    bool close = false;
    while (!close && !stop && socket.ReadMsg(message, -1) == 0) {
      agent::KesCSFrame frame;
      if (!frame.FromWire(message.data(), message.size())) {
        // Garbage is answered, not served.
        frame.Reset();
        frame.frameType = 1;
        frame.resultCode = ERROR_INVALID_PARAMETER;
      } else if (frame.ID == agent::kFrameClose) {
        break;
      } else if (frame.ID != agent::kFrameKeepAlive) {
        EchoFrame(frame, close);
      }
      const std::vector<std::uint8_t> wire = frame.ToWire();
      if (socket.SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 1) != 0) break;
    }
    // The client's close frame ends the server, once its answer is out.
    if (close) stop = true;
  }

  struct Connection {
    std::shared_ptr<agent::KesSocket2> socket;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::vector<Connection> connections_;
};

// The client's connection handed over with the frame: its record and the descriptor that came with it.
bool Adopt(const KesCSFrame_Base& frame, int& passedFd, agent::KesSocket2& socket) {
  const std::vector<std::uint8_t> record = agent::helpers::ClientSocketRecord(frame);
  if (passedFd < 0 || record.empty() || !socket.AdoptHandle(passedFd, record)) return false;
  passedFd = -1;
  // The agent sends the answer to this request on the connection before it lets go.
  socket.LeaveNextFrame();
  return true;
}

}  // namespace

bool ReadServerArguments(const std::vector<std::string>& arguments, ServerArguments& out) {
  out = ServerArguments();
  for (const std::string& argument : arguments) {
    bool matched = false;
    std::uint32_t value = 0;
    if (!NumberSwitch(argument, "-ComChannel:", matched, value)) return false;
    if (matched) {
      out.hasChannel = true;
      out.channel = value;
      continue;
    }
    if (!NumberSwitch(argument, "-Port:", matched, value)) return false;
    if (matched) out.port = value;
    else if (SameNoCase(argument, "-RARRestarted")) out.restarted = true;
    else if (SameNoCase(argument, "-RARRespawned")) out.respawned = true;
  }
  return true;
}

std::optional<TestMode> ReadTestMode(std::string_view text, std::string* why) {
  if (text.empty()) return TestMode{};
  if (text == "noconnect") return TestMode{true};
  if (why) *why = "is not \"noconnect\", the one test mode of the remote-control server";
  return std::nullopt;
}

void EchoFrame(KesCSFrame_Base& frame, bool& close) {
  close = frame.ID == agent::kCloseChannelId;
  frame.frameType = 1;
  frame.resultCode = 0;
  frame.AddDataUInt(static_cast<DWORD>(::getpid()), kPidItem);
}

DWORD RunRemoteControlServer(const machine::Machine& computer, std::uint32_t channel, const TestMode& mode,
                             std::atomic<bool>& stop) {
  if (mode.noConnect) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  Served served;
  agent::CKesIPC* self = nullptr;
  agent::CKesIPC ipc([&](KesCSFrame_Base& frame, std::uint32_t) {
    if (frame.ID == agent::kCloseChannelId) {
      stop = true;
      return 0;
    }
    int passed = self->TakePassedDescriptor();
    if (frame.ID == agent::kHeartbeatId) {
      frame.RemoveAllData();
      frame.SetWin32Result(0);
    } else if (frame.ID == kRemoteControlRequest) {
      auto socket = std::make_shared<agent::KesSocket2>();
      const bool adopted = Adopt(frame, passed, *socket);
      frame.RemoveAllData();
      if (!adopted) {
        frame.SetWin32Result(ERROR_INVALID_HANDLE);
      } else if (!served.Add(socket, stop)) {
        // No thread to serve it: the agent is told it was not taken and keeps the connection, so only this
        // process's descriptor goes (no shutdown of what the agent still answers on).
        socket->LetGo();
        frame.SetWin32Result(ERROR_NOT_ENOUGH_MEMORY);
      } else {
        frame.AddDataUInt(static_cast<DWORD>(::getpid()), kPidItem);
        frame.frameType = 1;
        frame.resultCode = 0;
      }
    } else {
      frame.Reset();
      frame.ID = 0;
      frame.frameType = 1;
      frame.resultCode = 1;
    }
    if (passed >= 0) ::close(passed);
    return 1;
  });
  self = &ipc;
  if (const DWORD rc = ipc.Connect(channel, computer.folder() / "run" / "pipes")) return rc;
  while (!stop && ipc.IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  served.StopAll();
  ipc.Stop(ipc.IsConnected());
  return 0;
}

}  // namespace kes::kestarms
