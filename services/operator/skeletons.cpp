// The server halves that most operations share: the query skeleton (live step, inventory write after a
// live success, inventory read after a live failure) and the action skeleton.
#include "services/operator/operatorservice.h"

#include "outside/kesbase/objects/agentlink.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSrvRequest;

namespace {

bool LiveAllowed(int mode) { return mode == 1 || mode == 3; }
bool InventoryReadAllowed(int mode) { return mode == 1 || mode == 2; }

// A record becomes a list of one.
ODataObjectList AsList(const QueryOutput& output) {
  if (output.isList) return output.list;
  ODataObjectList list;
  list.AddTail(output.record);
  return list;
}

ODataObject AsRecord(const QueryShape& shape, ODataObject bag) { return shape.asRecord ? shape.asRecord(bag) : bag; }

void PutAnswer(const QueryShape& shape, ODataObject& reply, const QueryOutput& output) {
  if (shape.list)
    reply.SetList(shape.replyKey, output.list);
  else
    reply.SetObject(shape.replyKey, output.record);
}

// The user node of a per-user query; oType 0 when the user handle is not bound.
Datastore::NETOBJ_INFO UserNode(const QueryShape& shape, const ODataObject& params) {
  if (!shape.userKey) return {};
  const OUserObjectHandle user(params.GetObject(shape.userKey));
  if (!user.HasBindString() && !shape.userNodeAlways) return {};
  return {ONetworkObjectHandle::kUser, user.GetBindString().GetWString(), user.GetUNCName().GetWString()};
}

bool LiveAnswered(const QueryShape& shape, const retcode& live) {
  return live.IsSuccess() ||
         (shape.liveAnswerCode != 0 && static_cast<std::uint32_t>(live.GetCode()) == shape.liveAnswerCode);
}

// A per-user query whose user handle is not bound has no user node to store under or read from.
bool UserNodeMissing(const QueryContext& context) {
  return context.shape.userKey && context.userNode.oType == 0;
}

// The rows become the answer: the list itself, or the first row in the record class (an empty record when
// none came back).
retcode ReadAnswer(QueryContext& context) {
  const QueryShape& shape = context.shape;
  ODataObjectList rows;
  std::int64_t lastUpdate = 0;
  const retcode rc = ReadInventory(context, shape.inventoryType, rows, &lastUpdate);
  if (!rc.IsSuccess()) return rc;
  if (shape.reworkRows && rows.GetCount() > 0) shape.reworkRows(rows);
  if (shape.list) {
    context.reply.SetList(shape.replyKey, rows);
  } else {
    const ODataObject first = rows.GetCount() > 0 ? rows.GetHead() : ODataObject();
    context.reply.SetObject(shape.replyKey, AsRecord(shape, first));
  }
  if (shape.luo == LuoRule::Always || rows.GetCount() > 0)
    context.result.SetLastUpdate(static_cast<std::uint64_t>(lastUpdate));
  return rc;
}

}  // namespace

retcode StoreInventory(QueryContext& context, std::int32_t type, const ODataObjectList& data) {
  if (!context.inventory) return HResult(kNotBuilt);
  if (UserNodeMissing(context)) return HResult(0);
  if (context.shape.userKey)
    return context.inventory->UpdateUserInventory(context.node, context.userNode, type, data, true);
  return context.inventory->UpdateInventory(context.node, type, data, true);
}

// With the agent link named (KESTRAVA_KESBASE_LINK=agent), a read that failed because the agent did not
// answer: the computer could not be reached the way it was asked to be.
bool AgentDidNotAnswer(const CKesComputer& computer, const retcode& live) {
  if (live.IsSuccess() || computer.GetLinkMode() != kescomputer::LinkMode::Agent) return false;
  const auto code = static_cast<HRESULT>(live.GetCode());
  return code == kescomputer::kAgentRefused || code == kescomputer::kAgentTimeout ||
         code == kescomputer::kAgentDropped || code == kesobjects::kUnknownComputer;
}

// A read that failed because a store of the computer is damaged: the computer answered, and what history
// holds would hide the damage.
bool StoreDamaged(const retcode& live) {
  const auto code = static_cast<HRESULT>(live.GetCode());
  return !live.IsSuccess() &&
         (code == HRESULT_FROM_WIN32(ERROR_DATABASE_FAILURE) || code == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
}

retcode ReadInventory(QueryContext& context, std::int32_t type, ODataObjectList rows, std::int64_t* lastUpdate) {
  if (lastUpdate) *lastUpdate = 0;
  if (!context.inventory) return HResult(kNotBuilt);
  if (UserNodeMissing(context)) return MakeDatabaseRetcode(16);
  if (context.shape.userKey)
    return context.inventory->QueryUserInventory(context.node, context.userNode, type, rows, lastUpdate);
  return context.inventory->QueryInventory(context.node, type, rows, lastUpdate);
}

void QueryServerHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow& row) {
  const QueryShape& shape = *row.query;
  const ODataObject params = request.GetParameters();
  ODataObject reply;
  OQryResult result;
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
    CKesComputer& computer = *state->Computer();
    const int mode = service.EffectiveQueryMode();
    QueryContext context{service,
                         shape,
                         params,
                         computer,
                         shape.inventoryType != 0 ? service.Inventory() : nullptr,
                         state->ComputerNode(),
                         UserNode(shape, params),
                         shape.list ? QueryOutput::List({}) : QueryOutput::Record(AsRecord(shape, {})),
                         reply,
                         result};
    const retcode live = LiveAllowed(mode) || shape.liveInAnyMode ? HResult(shape.live(computer, params, context.output))
                                                                   : HResult(kNotBuilt);
    if (shape.inventoryType == 0) {
      if (live.IsSuccess()) PutAnswer(shape, reply, context.output);
      result.SetInfoLoaded(true);
      result.SetListRetcode(live);
      result.SetInventoryRetcode(HResult(kNotBuilt));
    } else if (LiveAnswered(shape, live)) {
      PutAnswer(shape, reply, context.output);
      result.SetInfoLoaded(true);
      result.SetListRetcode(shape.keepLiveResult ? live : HResult(0));
      const retcode stored =
          shape.store ? shape.store(context) : StoreInventory(context, shape.inventoryType, AsList(context.output));
      if (!context.inventoryUnset) result.SetInventoryRetcode(stored);
    } else {
      result.SetInfoLoaded(false);
      result.SetListRetcode(live);
      // A per-user query without a bound user has nothing to read, whatever the mode; a computer to be
      // reached through its agent alone that the agent does not answer for, or one whose store is damaged,
      // is not answered from history.
      const retcode read = UserNodeMissing(context)     ? MakeDatabaseRetcode(16)
                           : !InventoryReadAllowed(mode) ? HResult(kNotBuilt)
                           : AgentDidNotAnswer(computer, live) ? HResult(kNotBuilt)
                           : StoreDamaged(live)             ? HResult(kNotBuilt)
                           : shape.read                 ? shape.read(context)
                                                        : ReadAnswer(context);
      result.SetInventoryRetcode(read);
    }
    service.Objects().ReleaseObjectState(state);
  } else {
    result.SetListRetcode(HResult(kUnbindable));
  }
  reply.SetObject("results", result);
  request.PostData(reply, false);
}

void ActionServerHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow& row) {
  const ActionShape& shape = *row.action;
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  ODataObject reply;
  CKesObjectState* state = service.Objects().AcquireComputerState(handle);
  if (!state) {
    if (shape.unboundReply) {
      shape.unboundReply(reply);
      request.PostData(reply, true);
    }
    request.SetResult(HResult(kUnbindable), false);
    return;
  }
  const retcode rc = HResult(shape.execReply ? shape.execReply(*state->Computer(), params, reply)
                                             : shape.exec(*state->Computer(), params));
  service.Objects().ReleaseObjectState(state);
  if (shape.execReply) request.PostData(reply, true);
  request.SetResult(rc, false);
}

}  // namespace Services::KCoS::Operator
