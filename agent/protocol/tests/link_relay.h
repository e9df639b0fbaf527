// Test support: a relay between clients and an agent's port, inside the test, that records what crosses
// it each way (all its connections, one after another in the recording). It can rewrite the 8-byte initial header of each direction as it passes (as a
// relay that strips the link's cipher does), and, once armed after the logon, change, drop or replay
// the next protected frame (length, bytes, 16-byte tag) of a direction.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/protocol/client.h"

namespace kes::agent::testing {

class LinkRelay {
 public:
  enum class Action { kPass, kChange, kDrop, kReplay };
  enum Direction { kToAgent = 0, kToClient = 1 };
  // Rewrites the header (toward the agent) or the reply (toward the client) in place.
  using HeaderRewrite = std::function<void(std::uint8_t header[8])>;

  explicit LinkRelay(std::uint16_t agentPort);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  // Before the client connects.
  void RewriteHeader(Direction direction, HeaderRewrite rewrite);
  // What a relay that strips the cipher does: the header asks for no encryption, the reply names none.
  void StripCipher();
  // Answers every header that asks for encryption itself, as an agent that cannot set up a cipher does
  // (status 1627), and ends that connection; a header that asks for none passes on as it is.
  void AnswerAsAgentWithoutCipher();
  void Arm(Direction direction, Action action);
  // The bytes that came from that side, as they came.
  std::string Recorded(Direction direction);
  // Whether the side the bytes of `from` come from has ended its half on every connection so far, within
  // a generous limit.
  bool Ended(Direction from);
  // Connections accepted so far.
  int Connections();

  // Whether recorded bytes hold the text in UTF-16 little-endian, as a frame carries it.
  static bool Holds(const std::string& recorded, std::u16string_view text);

 private:
  void Run();
  void Pump(Direction direction, int from, int to);
  void Finish(Direction direction, int to);

  std::uint16_t agentPort_, port_ = 0;
  int listener_ = -1;
  std::thread accepter_;
  std::mutex lock_;  // guards what follows
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::string recorded_[2];
  HeaderRewrite rewrite_[2];
  bool withoutCipher_ = false;
  bool armed_[2] = {false, false};
  Action action_[2] = {Action::kPass, Action::kPass};
  int connections_ = 0;
  int ended_[2] = {0, 0};
};

// Rewrites of the header that neither end's negotiation can see, each with the cipher the client asks for:
// the cipher stripped both ways (a client that accepts a clear link goes on), and the encryption word,
// any non-zero value of which asks for encryption, changed.
struct UnseenRewrite {
  const char* name;
  AgentCipher cipher;
  std::function<void(LinkRelay&)> apply;
};
std::vector<UnseenRewrite> UnseenHeaderRewrites();

}  // namespace kes::agent::testing
