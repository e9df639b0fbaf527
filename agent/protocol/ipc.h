// CKesIPC: the two-socket channel between the agent and one per-session helper program. The agent end
// (Start) listens on two Unix stream sockets in the computer's pipe folder, "KES8IPC_PIPE_SRV_<n>" (the
// agent reads it) and "KES8IPC_PIPE_CLT_<n>" (the agent writes it), and keeps a connection only from the
// process it started for the channel (SO_PEERCRED, once AcceptPeer named it); any other peer is closed
// and traced. The helper end (Connect) connects to both and takes the server only when it runs as its
// own Linux user. Frames of the request protocol go both ways as pipe messages {u32 LE byte length, the
// frame's UTF-16LE text with its terminator}; a reader thread hands requests to the owner's callback
// and answers them, and result frames to the one command waiting in SendCommand: each peer answers the
// requests it reads once and in their order, so a result is taken for the oldest command still owed one,
// and a late one goes to nobody (a heartbeat's to any heartbeat waiting). A message that does not parse
// as a frame ends the channel like a broken socket. A frame may carry one descriptor (SCM_RIGHTS), which
// the callback takes with TakePassedDescriptor.
//
// Thread-safe: SendCommand serialises commands; Stop may be called from any thread (the reader's own
// included) at any time, also while a command waits, and always stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/protocol/frame.h"
#include "platform/win32/types.h"

namespace kes::agent {

inline constexpr std::int32_t kCloseChannelId = 156;
inline constexpr std::int32_t kHeartbeatId = 157;
// A result frame that came back with ID 0.
inline constexpr DWORD kNoResultFrame = 0x800706C8u;
// A pipe message longer than this is refused and ends the channel (the request protocol's own cap).
inline constexpr std::uint32_t kMaxPipeMessage = 64u << 20;
inline constexpr DWORD kWaitForever = 0xFFFFFFFFu;

// "KES8IPC_PIPE_SRV_<n>" or "KES8IPC_PIPE_CLT_<n>": the socket's file name in the pipe folder.
std::string PipeName(bool srv, std::uint32_t channel);
// The computer's pipe folder, "<machine root>/run/pipes", made 0700 when missing. ERROR_ACCESS_DENIED
// when it exists but is not a folder of this Linux user's with mode 0700.
DWORD PreparePipeFolder(const std::filesystem::path& machineFolder, std::filesystem::path& folder);

// Reads one pipe message from a stream socket, across as many reads as it takes; with `passed`, a
// descriptor that came with it (else -1). 0; ERROR_BROKEN_PIPE (109) when the peer closed; 13 for a
// length above the cap or 0 (nothing more is read); a read error's code.
DWORD ReadPipeMessage(int fd, std::vector<std::uint8_t>& text, int* passed = nullptr);
// Writes one pipe message (with a descriptor when passFd >= 0). 0 or the write's error code; `went` says
// whether any of it, and so the descriptor, reached the peer even when the write then failed.
DWORD WritePipeMessage(int fd, std::span<const std::uint8_t> text, int passFd = -1, bool* went = nullptr);
// A pipe message's text as a frame: false (the frame reset) when it does not parse.
bool ParsePipeFrame(std::span<const std::uint8_t> text, KesCSFrame_Base& frame);

class CKesIPC {
 public:
  // Runs on the reader thread with each request; leaves the answer in the frame. Non-zero keeps the
  // channel reading; 0 ends the reader without closing the channel. A frame with ID 156 tells that the
  // channel closed.
  using Callback = std::function<int(KesCSFrame_Base& frame, std::uint32_t channel)>;

  explicit CKesIPC(Callback callback);
  ~CKesIPC();
  CKesIPC(const CKesIPC&) = delete;
  CKesIPC& operator=(const CKesIPC&) = delete;

  // Agent end: stops what ran, then listens on both sockets of channel n in the folder and waits for
  // the helper in the background. 0, or the error that kept a socket from being made.
  DWORD Start(std::uint32_t channel, const std::filesystem::path& folder);
  // The one process whose connections are kept.
  void AcceptPeer(pid_t pid);
  // Helper end: connects to both sockets and starts the reader. ERROR_ACCESS_DENIED when the server
  // runs as another Linux user.
  DWORD Connect(std::uint32_t channel, const std::filesystem::path& folder);

  // Sends a frame and, with wait, leaves the result in it: 0, 1460 (no lock or no result in time), 1627
  // (sent without waiting, a heartbeat without the lock, or the channel ended while waiting), 2250 (no
  // connection to write to). A frame passed with a descriptor gives the peer a copy of it; `went` says
  // whether the frame was written, in whole or in part, which the codes alone do not (1460 comes both
  // from the lock, before anything is written, and from the wait for the result).
  DWORD SendCommand(KesCSFrame_Base& frame, bool wait, DWORD timeoutMs, int passFd = -1, bool* went = nullptr);
  // Ends the channel: with sendClose and both sockets connected, a close frame first; both sockets shut,
  // the listeners and the reader ended and joined (except the reader when it is the caller, or when
  // noWaitReader is set). Idempotent.
  void Stop(bool sendClose = false, bool noWaitReader = false);
  void CloseAll() { Stop(false, false); }
  // The helper end's life: blocks until the reader has ended.
  void WaitClosed();

  bool IsConnected() const;
  bool IsStopping() const;
  // The error of a failed accept or connect; 0 when none.
  DWORD LastError() const;
  std::uint32_t Channel() const;
  // On the reader thread, in the callback: the descriptor passed with the frame being handled (the
  // caller owns it), else -1.
  int TakePassedDescriptor();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kes::agent
