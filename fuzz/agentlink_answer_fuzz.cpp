// One answer frame, from arbitrary wire bytes, through the agent link's reader of every row that has an
// agent command: with the frame's own ID and with the row's first command. A refused answer leaves the
// record and list empty; a read one never claims an object or list that is not there. A file's description
// becomes a transfer's facts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/protocol/frame.h"
#include "outside/kesbase/objects/agentlink.h"

using namespace kescomputer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::agent::KesCSFrame answer;
  if (!answer.FromWire(data, size)) return 0;
  for (const AgentLinkRow& row : AgentLinkRows()) {
    if (row.Direct()) continue;
    for (const std::uint16_t command : {static_cast<std::uint16_t>(answer.ID), row.commands[0]}) {
      CoreObjects::ODataObject object;
      CoreObjects::ODataObjectList list;
      object.SetInt32("stale", 1);
      list.AddTail(object.Clone());
      const HRESULT hr = ReadAgentAnswer(row, command, answer, &object, &list);
      if (hr == kAgentUnreadable && (!object.IsEmpty() || list.GetCount() != 0)) std::abort();
      if (hr >= 0 && row.answer == AnswerKind::Object && object.IsEmpty() && answer.Items().size() == 1 &&
          answer.Items()[0].value != u"0")
        std::abort();
      if (hr >= 0 && row.answer != AnswerKind::List && list.GetCount() != 0) std::abort();
      // A file's description read as a transfer's facts.
      if (hr >= 0 && row.operation == "DescribeFile") {
        const Services::KCoS::Operator::OFTReceiveInfo info(object);
        TransferFacts facts;
        const bool read = TransferFactsOf(info, facts);
        if (facts.entries.size() != (read ? static_cast<std::size_t>(info.GetDirObjs().GetCount()) : 0u)) std::abort();
      }
    }
  }
  return 0;
}
