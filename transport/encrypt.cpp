#include "transport/encrypt.h"

#include "core/console.h"
#include "transport/packet.h"

namespace NetworkCom::Support {

namespace {

retcode EncryptSuccess() { return retcode::FromHRESULT(0); }

}  // namespace

CNetCom_Encrypt_Kes::CNetCom_Encrypt_Kes(int algorithm) { SetAlgorithm(algorithm); }

bool CNetCom_Encrypt_Kes::SetAlgorithm(int algorithm) {
  retcode rc = handle_.InitDefaultKey(algorithm);
  if (algorithm == CRYPT_ALG_BEST) return handle_.GetAlgorithm() != CRYPT_ALG_NONE;
  return rc.IsSuccess() && handle_.GetAlgorithm() == algorithm;
}

std::u16string CNetCom_Encrypt_Kes::GetDescription() const {
  if (!IsActive()) return u"no encryption active";
  return handle_.GetAlgorithmName().GetWString();
}

retcode CNetCom_Encrypt_Kes::Negotiate(bool isClient, int step, CNetComPacket& clientToServer,
                                       CNetComPacket& serverToClient, int& nextAction) {
  retcode result = EncryptSuccess();
  nextAction = NA_FINISHED;
  if (isClient && step == 0) {
    std::uint32_t algorithm = std::uint32_t(handle_.GetAlgorithm());
    std::uint8_t none = algorithm == CRYPT_ALG_NONE;
    clientToServer.AddEntry(&none, 1, "ED");
    if (algorithm != CRYPT_ALG_NONE) clientToServer.AddEntry(&algorithm, 4, "EM");
    nextAction = NA_SEND_AND_WAIT;
  } else if (!isClient && step == 0) {
    nextAction = NA_SEND_AND_WAIT;
  } else if (!isClient && step == 1) {
    std::uint8_t none = 0;
    std::uint32_t asked = 0;
    if (!clientToServer.GetEntryByte("ED", none) || (!none && !clientToServer.GetEntryUInt32("EM", asked)))
      return retcode::FromHRESULT(ERROR_INVALID_DATA);
    if (SetAlgorithm(none ? CRYPT_ALG_NONE : int(asked))) {
      nextAction = NA_SEND_AND_FINISH;
    } else {
      SetAlgorithm(CRYPT_ALG_BEST);
      std::uint32_t used = std::uint32_t(handle_.GetAlgorithm());
      serverToClient.AddEntry(&used, 4, "EM");
      nextAction = NA_SEND_AND_WAIT;
    }
    serverToClient.AddRetcode(EncryptSuccess(), "ER");
  } else if (isClient && step == 1) {
    retcode answer;
    std::uint32_t offered = 0;
    if (!serverToClient.GetRetcode("ER", answer)) {
      SetAlgorithm(CRYPT_ALG_NONE);
      return retcode::Make(RCK_NETWORK, 1);
    }
    if (!answer.IsSuccess()) {
      // The server refused what we asked; go on without encryption would hide that.
      SetAlgorithm(CRYPT_ALG_NONE);
      return retcode::Make(RCK_NETWORK, 3);
    }
    const std::uint8_t* value;
    std::uint32_t length;
    if (serverToClient.GetEntryUInt32("EM", offered)) {
      // The server fell back; the confirmation travels in the client's packet, where the server reads it.
      bool ok = SetAlgorithm(int(offered));
      clientToServer.AddRetcode(ok ? EncryptSuccess() : retcode::FromHRESULT(ERROR_NOT_SUPPORTED), "ER");
      nextAction = NA_SEND_AND_FINISH;
    } else if (serverToClient.FindEntry("EM", value, length)) {
      // An algorithm too long to read is no answer; keeping our own choice would leave the two sides apart.
      SetAlgorithm(CRYPT_ALG_NONE);
      return retcode::Make(RCK_NETWORK, 3);
    }
  } else if (!isClient && step == 2) {
    retcode confirmation;
    if (!clientToServer.GetRetcode("ER", confirmation) || !confirmation.IsSuccess()) SetAlgorithm(CRYPT_ALG_NONE);
  }
  return result;
}

bool CNetCom_Encrypt_Kes::Encrypt(std::uint32_t& headerFlag, std::vector<std::uint8_t>& payload) {
  headerFlag = 0;
  if (!IsActive() || payload.empty()) return true;
  CoreObjects::OMemObject buffer;
  buffer.SetData(payload.data(), payload.size());
  retcode rc = handle_.Encrypt(buffer);
  if (!rc.IsSuccess()) {
    SendConsoleMsg(u"Failed to encrypt outgoing network data. %s", RetcodeMessage(rc).GetText());
    return false;
  }
  payload.assign(buffer.Bytes(), buffer.Bytes() + buffer.GetSize());
  headerFlag = 1;
  return true;
}

bool CNetCom_Encrypt_Kes::Decrypt(std::uint32_t headerFlag, const std::uint8_t* input, std::uint32_t length,
                                  std::optional<std::vector<std::uint8_t>>& output) {
  output.reset();
  if (!(headerFlag & 1)) return true;
  // Cipher text without a cipher to undo it would pass for plain data.
  if (!IsActive()) return false;
  std::vector<std::uint8_t> plain(input, input + length);
  DWORD size = length;
  if (length && !handle_.DecryptBuffer(plain.data(), size).IsSuccess()) return false;
  plain.resize(std::min<std::size_t>(size, plain.size()));
  output = std::move(plain);
  return true;
}

}  // namespace NetworkCom::Support
