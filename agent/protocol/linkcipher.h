// LinkCipher: what protects an agent connection's frames once the logon is done. Each direction has its
// own AES-256-GCM key and nonce prefix, expanded with HKDF-SHA-256 from the security context's session
// key and the ephemeral exchange's shared secret, both ends' fresh nonces and the header exchange as
// this end saw it, and its own frame counter, which is the rest of every nonce: a frame changed,
// dropped, reordered or replayed fails its tag. A link that asked for no encryption still tags every
// frame (its bytes go as they are, authenticated).
// Before the logon, the same framing hides the logon exchange itself under keys from an ephemeral X25519
// exchange (KeyShare, DeriveLogon): a recorder of the path sees no challenge and no answer it could test
// passwords against.
// One thread seals and one opens at a time; the two directions share nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kes::agent {

class LinkCipher {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kNonceSize = 32;
  // The state DuplicateForProcess hands to a helper: version, secrecy, and per direction key, nonce
  // prefix and counter.
  static constexpr std::size_t kStateSize = 4 + 2 * (32 + 4 + 8);

  LinkCipher();
  ~LinkCipher();
  LinkCipher(const LinkCipher&) = delete;
  LinkCipher& operator=(const LinkCipher&) = delete;

  // Fresh random bytes for one end's nonce; false when the system has none to give.
  static bool MakeNonce(std::uint8_t out[kNonceSize]);
  // Keys for the connecting end (client true) or the accepting end; secret false tags without enciphering.
  // `handshake` is what went before the logon as this end saw it (KesSocket2::Handshake): ends that saw
  // different bytes, as a relay that rewrote them makes them, get different keys. `exchangeSecret` is
  // the ephemeral exchange's shared secret (empty when none ran): either it or the session key kept
  // from an onlooker keeps the keys from it.
  static std::unique_ptr<LinkCipher> Derive(std::span<const std::uint8_t> sessionKey,
                                            const std::uint8_t clientNonce[kNonceSize],
                                            const std::uint8_t serverNonce[kNonceSize], bool client, bool secret,
                                            std::span<const std::uint8_t> handshake,
                                            std::span<const std::uint8_t> exchangeSecret = {});

  // Keys that hide the logon exchange: from the ephemeral exchange's shared secret and what went before
  // as this end saw it (the header exchange and both public values). Always enciphered.
  static std::unique_ptr<LinkCipher> DeriveLogon(std::span<const std::uint8_t> shared, bool client,
                                                 std::span<const std::uint8_t> handshake);

  // In place: data is enciphered (when secret), the tag over header and data written to tag.
  bool Seal(std::span<const std::uint8_t> header, std::uint8_t* data, std::size_t size, std::uint8_t tag[kTagSize]);
  // In place; false when the tag does not match (the counter does not move then).
  bool Open(std::span<const std::uint8_t> header, std::uint8_t* data, std::size_t size,
            const std::uint8_t tag[kTagSize]);

  bool Secret() const { return secret_; }
  // Whether a frame of the peer's has passed under these keys, here or with a holder before: the peer
  // holds them. Safe to ask while another thread opens frames.
  bool PeerProved() const { return peerProved_.load(std::memory_order_acquire); }
  std::uint64_t SendCounter() const { return send_.counter; }
  std::uint64_t ReceiveCounter() const { return receive_.counter; }
  // Leaves counters to another holder of the same keys: the next frames this end sends begin after them.
  void SkipSend(std::uint64_t frames) { send_.counter += frames; }

  void Store(std::vector<std::uint8_t>& out) const;
  static std::unique_ptr<LinkCipher> Load(std::span<const std::uint8_t> state);
  // Takes the counters of a holder that used the same keys in between; counters never go back.
  bool CatchUp(const LinkCipher& other);

 private:
  struct Direction {
    std::uint8_t key[32] = {};
    std::uint8_t prefix[4] = {};
    std::uint64_t counter = 0;
    void* context = nullptr;  // the library's GCM context, keyed once
  };
  static std::unique_ptr<LinkCipher> Expand(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, bool client, bool secret);
  bool Ready(Direction& d, bool encrypt);
  static void Nonce(const Direction& d, std::uint8_t out[12]);

  Direction send_, receive_;
  bool secret_ = true;
  std::atomic<bool> peerProved_{false};
};

// One end's fresh X25519 key pair for one connection.
class KeyShare {
 public:
  static constexpr std::size_t kSize = 32;
  KeyShare() = default;
  ~KeyShare();
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;

  // A fresh pair; false when the library cannot make one.
  bool Make();
  const std::uint8_t* Public() const { return public_; }
  // The secret shared with the peer's public value (kSize bytes); false for a value that gives none
  // (a point of small order, which would make the secret known to anyone).
  bool Agree(const std::uint8_t peer[kSize], std::uint8_t out[kSize]) const;

 private:
  void* key_ = nullptr;  // the library's key
  std::uint8_t public_[kSize] = {};
};

}  // namespace kes::agent
