// Test support: a relay on 127.0.0.1 whose every connection goes on to a port of this host from one given
// source address ("127.0.0.7"), so that one test speaks from many addresses with a client that cannot
// choose its own. Bytes pass unchanged both ways; each side's end is passed on. Not thread-safe to make
// or destroy; its connections are served on its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::agent::testing {

class SourceRelay {
 public:
  SourceRelay(std::uint16_t target, std::string source);
  ~SourceRelay();
  SourceRelay(const SourceRelay&) = delete;
  SourceRelay& operator=(const SourceRelay&) = delete;

  // 0 when it could not listen.
  std::uint16_t Port() const { return port_; }

 private:
  void Accept();
  void Pump(int client, int server);

  std::uint16_t target_, port_ = 0;
  std::string source_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex lock_;  // guards what follows
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

}  // namespace kes::agent::testing
