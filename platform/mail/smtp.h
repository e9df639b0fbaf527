// One SMTP exchange (libcurl underneath), the stand-in for the system's mail component: every program
// that sends mail (the agent's alerts, KesBase) builds its message and maps the outcome onto its own
// codes. The exchange is bounded: the connect limit covers the TCP connect and the server's greeting,
// the overall limit the whole exchange; a caller's cancel flag ends it early. Server replies longer than
// kMaxReplyLine are refused, not kept. Stateless; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kes::mail {

struct SmtpServer {
  std::string host;
  int port = 25;
  bool authenticate = false;  // basic authentication with the account and password
  // Every exchange moves to TLS (STARTTLS) where the server offers it; the password goes only over TLS
  // unless this allows it in clear.
  bool allowClearAuth = false;
  std::string account;
  std::string password;
  std::uint32_t connectLimitMs = 30000;
  std::uint32_t overallLimitMs = 120000;
};

enum class MailError {
  None,
  BadArgument,    // empty host, sender or recipients, a port out of range, a line break in an address
  HostNotFound,
  ConnectFailed,  // refused, or no greeting within the connect limit
  LoginDenied,    // also: the password would have gone in clear (no TLS, allowClearAuth off)
  TimedOut,       // the overall limit passed
  Refused,        // the server answered with an error, or with an overlong reply
  Cancelled,
  Failed,
  OutOfMemory,
};

struct MailResult {
  MailError error = MailError::None;
  bool greeted = false;  // the server's greeting arrived
  std::string reply;     // the server's first error reply, else its last reply (cut to kMaxReplyLine)
  explicit operator bool() const { return error == MailError::None; }
};

inline constexpr std::size_t kMaxReplyLine = 4096;

// Sends `message` (its headers, an empty line, its body; lines end in CR LF) from the sender to each
// recipient (bare addresses).
MailResult SendMail(const SmtpServer& server, const std::string& sender, const std::vector<std::string>& recipients,
                    const std::string& message, const std::atomic<bool>* cancel = nullptr);

// A header value as RFC 2047 wants it: plain ASCII as it is, anything else one UTF-8 encoded word.
std::string EncodeHeaderText(std::string_view utf8);
// The current time as a "Date:" header value, in UTC.
std::string DateHeaderValue();

}  // namespace kes::mail
