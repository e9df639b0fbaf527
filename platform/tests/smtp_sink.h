// Test support: an SMTP server on a loopback port that records every conversation, one at a time. It
// can also stay silent after accepting, refuse the mail with 554, greet with an overlong line, or offer
// STARTTLS and then refuse it (454), which a client that sends no secret in clear must not go past. Its
// thread ends when the sink goes; not thread-safe beyond its own accessors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::testing {

class SmtpSink {
 public:
  enum class Mode { Normal, Silent, Refuse, LongGreeting, OffersTls };

  explicit SmtpSink(Mode mode = Mode::Normal) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  void SetMode(Mode mode) {
    const std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // The conversations that ended, each everything the client sent.
  std::vector<std::string> Conversations() {
    const std::lock_guard lock(mu_);
    return done_;
  }
  // Waits (at most waitMs) until `count` conversations ended; whether they did.
  bool WaitFor(std::size_t count, int waitMs = 30000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return done_.size() >= count; });
  }
  // The first conversation, once it ended (empty when none came within 30 s).
  std::string Received() {
    if (!WaitFor(1)) return {};
    const std::lock_guard lock(mu_);
    return done_.front();
  }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Mode mode;
      {
        const std::lock_guard lock(mu_);
        mode = mode_;
      }
      std::string received = Converse(c, mode);
      ::close(c);
      const std::lock_guard lock(mu_);
      done_.push_back(std::move(received));
      cv_.notify_all();
    }
  }
  std::string Converse(int c, Mode mode) {
    auto say = [c](const std::string& line) { ::send(c, line.data(), line.size(), MSG_NOSIGNAL); };
    if (mode == Mode::LongGreeting) say("220 " + std::string(1 << 20, 'x') + "\r\n");
    else if (mode != Mode::Silent) say("220 sink\r\n");
    std::string received, pending;
    bool data = false, authing = false;
    char buf[4096];
    while (!stop_) {
      if (!Readable(c)) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      if (mode == Mode::Silent) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        if (data) {
          const std::size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          pending.erase(0, end + 5);
          data = false;
          say("250 queued\r\n");
          continue;
        }
        const std::size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) break;
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        if (line.rfind("EHLO", 0) == 0) {
          say(mode == Mode::OffersTls ? "250-sink\r\n250-STARTTLS\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"
                                      : "250-sink\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
        } else if (line == "STARTTLS") {
          say("454 TLS not available\r\n");
        } else if (line.rfind("HELO", 0) == 0) {
          say("250 sink\r\n");
        } else if (line == "AUTH PLAIN") {
          authing = true;
          say("334 \r\n");
        } else if (authing || line.rfind("AUTH", 0) == 0) {
          authing = false;
          say("235 accepted\r\n");
        } else if (line.rfind("MAIL", 0) == 0 && mode == Mode::Refuse) {
          say("554 refused\r\n");
        } else if (line.rfind("DATA", 0) == 0) {
          data = true;
          say("354 go on\r\n");
        } else if (line.rfind("QUIT", 0) == 0) {
          say("221 bye\r\n");
          return received;
        } else {
          say("250 ok\r\n");
        }
      }
    }
    return received;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  std::vector<std::string> done_;
  std::thread thread_;
};

}  // namespace kes::testing
