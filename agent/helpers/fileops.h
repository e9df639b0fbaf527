// The operations behind the file requests, as the agent runs them in its own session and as a session
// helper runs them in another: the run-as file-system commands (25 to 30, 97, 100) and the file transfer
// commands (83, 84, 95, 96). Each acts as the calling thread's identity (the caller impersonates, or a
// helper runs under the chosen token) and leaves the answer in the frame. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/protocol/frame.h"
#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::helpers {

// What a run-as request carries: its "params" object and the identity of its nested "runasMode". A
// missing item or key reads as its default (type 0, empty texts, false flags); a "params" item that does not
// read whole gives type -1, which names no identity.
struct RunAsRequest {
  CoreObjects::ODataObject params;
  std::int32_t type = 0;
  std::u16string user, password;
};
RunAsRequest ReadRunAsRequest(const KesCSFrame_Base& frame);

bool IsRunAsFileCommand(std::int32_t id);
bool IsFileTransferCommand(std::int32_t id);

// Commands 25 to 30, 97 and 100: the operation and its answer.
void AnswerRunAsOperation(const machine::Machine& computer, KesCSFrame_Base& frame);

// What moves a file's chunks: the request's own connection, or the socket a helper was handed. Results
// are HRESULTs; send with -1 sends the end marker alone.
struct ChunkLink {
  std::function<HRESULT(int fd)> send;
  std::function<HRESULT(int fd)> receive;
};

// Commands 83 and 95.
void PrepareFileTransfer(const machine::Machine& computer, KesCSFrame_Base& frame);
// Commands 84 and 96.
void TransferFile(const machine::Machine& computer, KesCSFrame_Base& frame, const ChunkLink& link);
// For a transfer of 84 or 96 that moves no file: the client's stream is kept in step for the answer and
// the next request, 96's reader given the end of the stream, 84's chunks read through their end.
void PassOverChunks(std::int32_t id, const ChunkLink& link);

}  // namespace kes::agent::helpers
