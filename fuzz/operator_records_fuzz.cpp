// Feeds arbitrary bytes, as a peer would send them, to the Operator records: the query result, the
// memory summary with its nested lists, the hardware snapshot, connector types, dependencies, the batch
// and package payloads and their texts; and to DecimalTextToInt as UTF-16 text.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "records/configpayloads.h"
#include "records/decimaltext.h"
#include "records/inventoryrecords.h"
#include "records/queryresult.h"
#include "records/replies.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OMemObject buffer;
  buffer.SetData(data, size);
  ODataObject bag;
  bag.Deserialize(buffer);

  const OQryResult result(bag);
  result.Succeeded();
  result.GetListRetcode();
  result.IsInfoLoaded();
  result.GetLastUpdate();

  const OMacMemoryInfo memory(bag);
  memory.GetTotalSlotCount();
  memory.GetFreeSlotCount();
  OSysHardwareInfo(bag).GetmemInf().GetFreeSlotCount();

  OMacBoardConnector(bag).GetConTypes().ToDebugStringW();
  OMacService(bag).GetDepends().CountProperty("val");
  OMacService(bag).GetName().GetString();
  ONetworkObjectHandle(bag).HasBindString();
  OValueReply(bag).GetValue().GetString();
  OHandleReply(bag).GetHandle().GetBindString();

  const ORunBatch batch(bag);
  batch.GetTransferPath().GetString();
  batch.GetTimeoutSeconds();
  batch.GetRunAsMode().GetRunAsUser();
  const OAppInstallPackage package(bag);
  package.GetPackageInfo().GetPath();
  package.GetLocalFilePath();

  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  try {
    DecimalTextToInt(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
