// Reads arbitrary bytes as the body of a broker's reply packet and through it the message, the result
// and the data of a method call, as the proxy client does.
#include <cstdint>
#include <vector>

#include "tools/proxyclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NetworkCom::CNetComPacket packet(NetworkCom::PT_REPLY, 1);
  if (!packet.LoadBuffer(std::vector<std::uint8_t>(data, data + size))) return 0;
  Services::KCoS::ProxyReply reply;
  if (!Services::KCoS::ReadProxyReply(packet, reply)) {
    if (reply.result.GetCode() != 13) __builtin_trap();
    return 0;
  }
  reply.result.IsSuccess();
  (void)reply.result.GetText();
  (void)reply.data.Serialize();
  CoreObjects::OSrvRequest request;
  request.SetResult(reply.result, reply.moreToCome);
  if (!reply.data.IsEmpty()) request.PostData(reply.data, reply.moreToCome);
  return 0;
}
