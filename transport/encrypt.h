// The encryption layer: agrees with the peer on a cipher (none, RC4 or AES, keyed with the cipher's
// built-in default key; only the algorithm is negotiated), then encrypts outgoing payloads (header
// word 9) and decrypts incoming ones. Used by one connection's threads one at a time.
#pragma once

#include "core/cryptor.h"
#include "transport/layer.h"

namespace NetworkCom::Support {

class CNetCom_Encrypt_Kes : public CNetCom_Encrypt {
 public:
  // The algorithm a client asks for (0 none, 1 RC4, 2 AES, 255 the best available).
  explicit CNetCom_Encrypt_Kes(int algorithm = CRYPT_ALG_NONE);

  // The algorithm in use.
  std::uint8_t GetLayerType() override { return std::uint8_t(handle_.GetAlgorithm()); }
  // Client: step 0 asks ("ED", "EM"); step 1 takes the answer ("ER", and "EM" after a fallback, which
  // it confirms with "ER"). Server: step 1 sets up what was asked or falls back to the best available;
  // step 2 takes the confirmation of a fallback.
  retcode Negotiate(bool isClient, int step, CNetComPacket& clientToServer, CNetComPacket& serverToClient,
                    int& nextAction) override;
  bool DecodeIncoming(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                      std::optional<std::vector<std::uint8_t>>& output) override {
    return Decrypt(headerFlag, input, length, output);
  }
  bool EncodeOutgoing(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload) override {
    return Encrypt(headerFlag, payload);
  }

  bool Decrypt(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
               std::optional<std::vector<std::uint8_t>>& output);
  bool Encrypt(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload);
  bool IsActive() const { return handle_.GetAlgorithm() != CRYPT_ALG_NONE; }
  std::u16string GetDescription() const;
  // Sets up the cipher; false (no encryption) when the algorithm cannot be had.
  bool SetAlgorithm(int algorithm);

 private:
  CCryptorHandle handle_{CRYPT_ALG_NONE, nullptr};
};

}  // namespace NetworkCom::Support
