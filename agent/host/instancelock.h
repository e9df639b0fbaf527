// One agent per computer: the agent holds a lock on "agentwright.pid" in its machine root's run folder for
// as long as it runs, with its process id in the file, so a second agent of the computer is refused naming
// the first. The lock goes with the process, however it ends; the file goes at a clean end. Not copyable;
// one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/win32/types.h"

namespace kes::agent::host {

class AgentInstanceLock {
 public:
  AgentInstanceLock() = default;
  ~AgentInstanceLock();
  AgentInstanceLock(const AgentInstanceLock&) = delete;
  AgentInstanceLock& operator=(const AgentInstanceLock&) = delete;

  // 0 when this process now holds the computer's lock; ERROR_SERVICE_ALREADY_RUNNING with the holder's
  // process id (0 when it has not written it yet) when another does; another Win32 code when the file
  // cannot be made.
  DWORD Acquire(const std::filesystem::path& machineFolder, pid_t& holder);

 private:
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace kes::agent::host
