// Test support: a relay between clients and an agent's port, inside the test, that records what crosses
// it each way (all its connections, one after another in the recording). It can rewrite the 8-byte initial header of each direction as it passes (as a
// relay that strips the link's cipher does), hold a direction's reads as a slow peer's bytes come, and, once
// armed after the logon, change, drop or replay the next protected frame (length, bytes, 16-byte tag) of a
// direction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
  // Takes the key exchange's offer out of the header, leaving its request for encryption as it was: the
  // agent answers in the older form, which takes the logon under the program's own key.
  void WithholdKeyExchange();
  // Answers every header that asks for encryption itself, as an agent that cannot set up a cipher does
  // (status 1627), and ends that connection; a header that asks for none passes on as it is.
  void AnswerAsAgentWithoutCipher();
  void Arm(Direction direction, Action action);
  // Holds each of the next `reads` reads of that direction after its first 8 bytes while `held` runs, as
  // the bytes of a peer slowed down by a loaded host come: a test moves a clock there.
  void Hold(Direction direction, int reads, std::function<void()> held);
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
  int held_[2] = {0, 0};
  std::function<void()> hold_[2];
  int ended_[2] = {0, 0};
};

// What anyone holding the program reads of one recorded connection: the header's reply names the older
// cipher, and every message after a direction's first 8 bytes is decoded as the program decodes it,
// until one does not decode.
std::vector<std::vector<std::uint8_t>> ReadWithTheProgram(std::string_view direction, std::uint32_t replyType);

// Whether the bytes hold an NTLM message of the type (2 the challenge, 3 the answer).
bool HoldsNtlm(std::span<const std::uint8_t> bytes, std::uint32_t type);

// What a recorder of one connection (each direction's bytes) learns of its logon with the program.
struct RecordedLogon {
  bool challenge = false;  // the agent's NTLM challenge
  bool answer = false;     // the client's NTLM answer
  bool keyShares = false;  // the key exchange's shares, which hide nothing
};
RecordedLogon ReadTheLogon(const std::string& toAgent, const std::string& toClient);

// A relay that stands in the key exchange: to the client it is the agent, to the agent the client, each
// leg with its own shares but the same header and reply. It passes the logon's messages on, reading each,
// then the link's frames as they are. One connection.
class KeyExchangeRelay {
 public:
  KeyExchangeRelay(std::uint16_t agentPort, int algorithm);
  ~KeyExchangeRelay();
  KeyExchangeRelay(const KeyExchangeRelay&) = delete;
  KeyExchangeRelay& operator=(const KeyExchangeRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  // The messages it read before the link's frames, from that side; once both legs ended.
  std::vector<std::vector<std::uint8_t>> Read(LinkRelay::Direction from);

 private:
  void Run();
  void Pass(LinkRelay::Direction direction, KesSocket2& from, KesSocket2& to);

  std::uint16_t agentPort_, port_ = 0;
  int algorithm_;
  KesSocket2 listener_;
  std::thread runner_;
  std::unique_ptr<KesSocket2> client_, agent_;
  std::atomic<bool> nonceSent_{false};
  std::mutex lock_;  // guards read_
  std::vector<std::vector<std::uint8_t>> read_[2];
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
