// Reads arbitrary bytes as a received frame: header checks, decryption, decompression, then the body
// readers and the layers' negotiation steps that read a peer's packet. Each input runs twice: as it
// stands, and with its lengths and checksum made to agree, so the layers and readers behind those
// checks are reached too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/auth.h"
#include "transport/encrypt.h"
#include "transport/huffman.h"
#include "transport/netcom.h"

namespace {

NetworkCom::CNetCom& Connection() {
  static NetworkCom::CNetCom* connection = [] {
    auto* c = new NetworkCom::CNetCom;
    c->SetCompression(std::make_unique<NetworkCom::Support::CNetCom_Comp_Huff>());
    c->SetEncryption(std::make_unique<NetworkCom::Support::CNetCom_Encrypt_Kes>(CRYPT_ALG_AES));
    c->GetCompression()->SetLayerActive(true);
    c->GetEncryption()->SetLayerActive(true);
    return c;
  }();
  return *connection;
}

void ReadBody(const NetworkCom::CNetComPacket& packet) {
  static const char* const tags[] = {"ED", "EM", "ER", "ACR", "AR", "ACX", "AP", "pxmsg", "NR"};
  for (const char* tag : tags) {
    std::u16string text;
    retcode rc;
    std::uint32_t word = 0;
    std::uint8_t byte = 0;
    std::uint8_t bytes[64];
    std::uint32_t size = sizeof bytes;
    packet.GetText(tag, text);
    packet.GetRetcode(tag, rc);
    packet.GetEntryUInt32(tag, word);
    packet.GetEntryByte(tag, byte);
    packet.GetBytes(tag, bytes, size);
    CoreObjects::ODataObject object;
    if (packet.GetDataObject(tag, object)) {
      object.GetStringW("uid");
      object.GetInt32("napn");
    }
  }
}

// The body as the peer's side of each exchange, at the steps that read it. The SSPI layers hold no
// credentials, so a token stops at our checks and never reaches the security package.
void Negotiate(NetworkCom::CNetComPacket& peer) {
  using namespace NetworkCom;
  using namespace NetworkCom::Support;
  for (int step = 1; step <= 2; ++step) {
    for (bool isClient : {false, true}) {
      CNetCom_Encrypt_Kes encrypt(CRYPT_ALG_AES);
      CNetCom_Auth_UID uid;
      CNetCom_Auth_SSPI sspi;
      CNetComLayerBase* layers[] = {&encrypt, &uid, &sspi};
      for (CNetComLayerBase* layer : layers) {
        CNetComPacket mine(PT_NEGOTIATE);
        int next = 0;
        if (isClient)
          layer->Negotiate(true, step, mine, peer, next);
        else
          layer->Negotiate(false, step, peer, mine, next);
      }
    }
  }
}

void Decode(const NetworkCom::FrameHeader& header, std::vector<std::uint8_t> payload) {
  NetworkCom::CNetComPacket packet;
  if (!Connection().DecodeWireFrame(header, std::move(payload), packet).IsSuccess()) return;
  ReadBody(packet);
  Negotiate(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace NetworkCom;
  if (size < kFrameHeaderSize) return 0;
  FrameHeader header = ReadFrameHeader(data);
  std::vector<std::uint8_t> payload(data + kFrameHeaderSize, data + size);
  Decode(header, payload);
  header[HW_PAYLOAD_LENGTH] = std::uint32_t(payload.size());
  header[HW_FRAME_LENGTH] = std::uint32_t(payload.size()) + kFrameHeaderSize;
  header[HW_CHECKSUM] = dataManagement::PayloadChecksum(payload.data(), payload.size());
  Decode(header, std::move(payload));
  return 0;
}
