// The file server: shares, their connections, network sessions and open files, the changes to them,
// and the temporary folder a console reaches through a disk share.
#include "agent/operations/computerhandlers.h"

#include <string>

#include "collectors/shares.h"

namespace kes::agent::operations::computer {
namespace {

constexpr DWORD kNoTempFolderShare = 1632;  // ERROR_INSTALL_TEMP_UNWRITABLE

DWORD AnswerList(KesCSFrame& frame, DWORD rc, const CoreObjects::ODataObjectList& list) {
  if (rc == 0) frame.AddDataObjectList(list, u"inf");
  return rc;
}

}  // namespace

DWORD FindTempFolderShare(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  std::u16string sharePath, localPath;
  if (!collectors::FindTempFolderShare(request.computer(), sharePath, localPath)) return kNoTempFolderShare;
  frame.AddDataString(std::u16string_view(sharePath));
  frame.AddDataString(std::u16string_view(localPath));
  return 0;
}

DWORD ListShares(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  return AnswerList(frame, collectors::ListShares(request.computer(), list), list);
}

DWORD ListShareConnections(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string share = frame.GetDataString(0);
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  return AnswerList(frame, collectors::ListShareConnections(request.computer(), share, list), list);
}

DWORD ListNetworkSessions(KesCSFrame& frame, const OperationRequest& request) {
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  return AnswerList(frame, collectors::ListNetSessions(request.computer(), list), list);
}

DWORD ListOpenFiles(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string basePath = frame.GetDataString(0), user = frame.GetDataString(1);
  StartAnswer(frame);
  CoreObjects::ODataObjectList list;
  return AnswerList(frame, collectors::ListOpenFiles(request.computer(), basePath, user, list), list);
}

DWORD AddShare(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0), path = frame.GetDataString(1), remark = frame.GetDataString(2);
  StartAnswer(frame);
  return collectors::AddShare(request.computer(), name, path, remark);
}

DWORD ChangeShare(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0), remark = frame.GetDataString(1);
  const std::int32_t maxUses = frame.GetDataInt(2);
  StartAnswer(frame);
  return collectors::ChangeShare(request.computer(), name, remark, maxUses);
}

DWORD DeleteShare(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string name = frame.GetDataString(0);
  StartAnswer(frame);
  return collectors::DeleteShare(request.computer(), name);
}

DWORD CloseNetworkSession(KesCSFrame& frame, const OperationRequest& request) {
  const std::u16string client = frame.GetDataString(0), user = frame.GetDataString(1);
  StartAnswer(frame);
  return collectors::CloseNetSessions(request.computer(), client, user);
}

// The close's own result, as KesBase's direct link answers: an id that is not open is 2314.
DWORD CloseOpenFile(KesCSFrame& frame, const OperationRequest& request) {
  const auto fileId = static_cast<DWORD>(frame.GetDataInt(0));
  StartAnswer(frame);
  return collectors::CloseOpenFile(request.computer(), fileId);
}

}  // namespace kes::agent::operations::computer
