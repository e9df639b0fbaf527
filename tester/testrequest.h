// Test requests against one central server, as the load test sends them: each is one short connection
// that logs on as the process's own account (the agent link's logon, whose first protected frame proves
// the server) and carries one request frame with the computer's identity. Type 0 asks for the settings (12), 1 for a
// version check (10, version 0), 2 and 3 send an audit event (13) of the remote-control or login kind.
// The ttl bounds the whole request: one watchdog thread shuts a connection whose ttl ran out, and its
// request ends with 1460. Results: 0, 1229 refused, 1460 timed out, 13 a reply
// that is not a frame, 1736 a server that does not serve the request (ID 100), 1236 closed by
// CloseTestRequestClients, 87 for a type beyond 3, a security status (0x8009xxxx) for a failed logon. The request bytes of each type are built once.
// Thread-safe: any number of threads send at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "agent/central/identity.h"
#include "platform/win32/types.h"

namespace kes::agent {
class AgentClient;
}

namespace kes::tester {

enum KCS_LOADTEST_TYPE : DWORD {
  LOADTEST_FIRST_TIME = 0,
  LOADTEST_CHECK_UPDATE = 1,
  LOADTEST_AUDIT_RMC = 2,
  LOADTEST_AUDIT_LOGIN = 3,
};

inline constexpr DWORD kTestRequestClosed = 1236;  // ERROR_CONNECTION_ABORTED

// The request frame of one test request, with the identity's items, as it goes on the wire.
std::vector<std::uint8_t> TestRequestWire(const kes::agent::central::CentralIdentity& identity, KCS_LOADTEST_TYPE type);

class TestRequestSender {
 public:
  explicit TestRequestSender(kes::agent::central::CentralIdentity identity);
  ~TestRequestSender();
  TestRequestSender(const TestRequestSender&) = delete;
  TestRequestSender& operator=(const TestRequestSender&) = delete;

  // At most n connections open at once (a request waits for a free one); clears an earlier close.
  void IniTestRequestClientCount(unsigned n);
  DWORD SendTestRequest(KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port, DWORD ttlMs);
  // Shuts every open connection; their requests and every waiting or later one end with 1236 until the
  // next IniTestRequestClientCount.
  void CloseTestRequestClients();
  const kes::agent::central::CentralIdentity& Identity() const { return identity_; }

 private:
  DWORD Exchange(kes::agent::AgentClient& client, KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port,
                 DWORD ttlMs);
  void Watchdog();
  struct Open {
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
  };

  kes::agent::central::CentralIdentity identity_;
  std::vector<std::uint8_t> wires_[4];  // one per type, built once: the identity does not change
  std::mutex lock_;
  std::condition_variable freed_;
  std::map<kes::agent::AgentClient*, Open> open_;
  unsigned limit_ = 2000;
  bool closed_ = false;
  bool ending_ = false;
  std::condition_variable watch_;  // with lock_: a new deadline, or the end
  std::thread watchdog_;
};

}  // namespace kes::tester
