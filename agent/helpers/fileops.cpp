#include "agent/helpers/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/helpers/proxy.h"
#include "collectors/files.h"
#include "collectors/paths.h"
#include "core/timestamp.h"
#include "platform/fs/winpath.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

namespace kes::agent::helpers {
namespace {

using Services::KCoS::Operator::OFTReceiveInfo;
using Services::KCoS::Operator::ORunAsMode;

std::u16string Text(const CoreObjects::ODataObject& bag, const char* key) {
  std::u16string out;
  bag.ReadStringW(out, key);
  return out;
}

// A path of a request: expanded, without trailing backslashes.
std::u16string RequestPath(const machine::Machine& computer, std::u16string_view path) {
  std::u16string out = collectors::ExpandPathVariables(computer, path);
  collectors::RemoveTrailingBackslashes(out);
  return out;
}

// ERROR_ACCESS_DENIED when a path names a place the acting token may not reach (another computer, for a
// network logon): the operations that ask only whether something exists would answer "not found".
DWORD Reachable(const machine::Machine& computer, std::initializer_list<std::u16string_view> paths) {
  for (const std::u16string_view path : paths) {
    if (path.empty()) continue;
    const fs::PathResult mapped = fs::fromWindowsPath(collectors::ExpandPathVariables(computer, path), computer.name());
    if (mapped.error == ERROR_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

std::uint64_t Pair(const KesCSFrame_Base& frame, std::size_t low) {
  return std::uint64_t(static_cast<std::uint32_t>(frame.GetDataInt(low))) |
         std::uint64_t(static_cast<std::uint32_t>(frame.GetDataInt(low + 1))) << 32;
}

FILETIME ToFileTime(std::uint64_t value) {
  return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

std::uint64_t Time64(const FILETIME& time) {
  KESTIMESTAMP stamp;
  stamp.SetFileTime(time);
  return static_cast<std::uint64_t>(stamp.GetTime64());
}

}  // namespace

RunAsRequest ReadRunAsRequest(const KesCSFrame_Base& frame) {
  RunAsRequest request;
  CoreObjects::ODataObject params;
  if (frame.GetDataObjectByName(u"params", params)) request.params = params;
  // Parameters sent but not read whole name no identity: read as type 0, they would run as the agent.
  else if (frame.FindData(u"params") >= 0) {
    request.type = -1;
    return request;
  }
  const ORunAsMode mode(request.params.GetObject("runasMode"));
  request.type = mode.GetRunAsType();
  request.user = mode.GetRunAsUser().GetWString();
  request.password = mode.GetRunAsPassword().GetWString();
  return request;
}

bool IsRunAsFileCommand(std::int32_t id) { return (id >= 25 && id <= 30) || id == 97 || id == 100; }
bool IsFileTransferCommand(std::int32_t id) { return id == 83 || id == 84 || id == 95 || id == 96; }

void AnswerRunAsOperation(const machine::Machine& computer, KesCSFrame_Base& frame) {
  const CoreObjects::ODataObject params = ReadRunAsRequest(frame).params;
  const std::u16string local = Text(params, "localPath"), source = Text(params, "srcPath"),
                       destination = Text(params, "destPath");
  frame.RemoveAllData();
  if (const DWORD refused = Reachable(computer, {local, source, destination})) {
    frame.SetWin32Result(refused);
    return;
  }
  DWORD result = 0;
  switch (frame.ID) {
    case 25:
      frame.AddDataUInt(collectors::FileSystemObjectExists(computer, collectors::ExpandPathVariables(computer, local)) ? 1 : 0);
      break;
    case 26:
      result = collectors::DeleteFileSystemObjects(computer, local);
      break;
    case 27: {
      std::u16string done;
      result = collectors::CopyFileSystemObject(computer, source, destination, params.GetBool("overwrite"),
                                                params.GetBool("mkDir"), params.GetBool("delSrc"), &done);
      if (result == 0) frame.AddDataString(done);
      break;
    }
    case 28: {
      std::u16string done;
      bool hadErrors = false;
      DWORD failures = 0;
      result = collectors::CopyFolder(computer, source, destination, params.GetBool("overwrite"),
                                      params.GetBool("delSrc"), params.GetBool("incSD"), &done,
                                      params.GetBool("noFail"), &hadErrors, &failures);
      frame.AddDataUInt(failures);
      if (result == 0) frame.AddDataString(done);
      break;
    }
    case 29:
      result = collectors::CreateDirectoryPath(computer, source);
      break;
    case 30:
      result = collectors::DeleteFolders(computer, source, params.GetBool("failNE"), params.GetBool("sysFds"));
      break;
    case 97:
      frame.AddDataUInt(static_cast<std::uint32_t>(
          collectors::CountFiles(computer, local, params.GetBool("incSubDir"), Text(params, "filter"))));
      break;
    case 100: {
      CoreObjects::ODataObjectList list;
      result = collectors::ListFolderObjects(computer, local, list);
      if (result == 0) frame.AddDataObjectList(list, u"inf");
      break;
    }
    default:
      result = ERROR_INVALID_PARAMETER;
      break;
  }
  frame.SetWin32Result(result);
}

void PrepareFileTransfer(const machine::Machine& computer, KesCSFrame_Base& frame) {
  const std::u16string path = RequestPath(computer, frame.GetDataString(0));
  if (const DWORD refused = Reachable(computer, {path})) {
    frame.RemoveAllData();
    frame.SetWin32Result(refused);
    return;
  }
  DWORD result = 0;
  if (frame.ID == 95) {
    frame.RemoveAllData();
    OFTReceiveInfo info;
    if (!collectors::FileSystemObjectExists(computer, path)) {
      result = ERROR_FILE_NOT_FOUND;
    } else if (collectors::IsDirectory(computer, path)) {
      info.SetIsDir(true);
      std::vector<std::u16string> names;
      result = collectors::ListFolderEntries(computer, path, names);
      CoreObjects::OStringList list;
      for (const std::u16string& name : names) list.Add(CoreObjects::OString(name));
      info.SetDirObjs(list);
    } else {
      info.SetIsDir(false);
      FILETIME written{}, accessed{}, created{};
      collectors::GetFileTimes(computer, path, written, &accessed, &created);
      info.SettCT(Time64(created));
      info.SettAT(Time64(accessed));
      info.SettWT(Time64(written));
      std::uint64_t size = 0;
      result = collectors::GetFileSize64(computer, path, size);
      info.SetSize(size);
    }
    if (result == 0) frame.AddDataObject(info, u"inf");
    frame.SetWin32Result(result);
    return;
  }
  const bool skipIdentical = frame.GetDataInt(1) != 0;
  const std::uint64_t size = Pair(frame, 2), written = Pair(frame, 4);
  frame.RemoveAllData();
  frame.SetWin32Result(collectors::CheckFileReceivable(computer, path, skipIdentical, size, written));
}

void TransferFile(const machine::Machine& computer, KesCSFrame_Base& frame, const ChunkLink& link) {
  const std::u16string path = RequestPath(computer, frame.GetDataString(0));
  // A helper's request also carries the client's socket record, which is no argument.
  std::size_t arguments = 0;
  for (const CSFrameData& item : frame.Items()) arguments += item.name != kClientSocketItem;
  const bool withTimes = arguments >= 7;
  const std::uint64_t created = withTimes ? Pair(frame, 1) : 0, written = withTimes ? Pair(frame, 3) : 0,
                      accessed = withTimes ? Pair(frame, 5) : 0;
  frame.RemoveAllData();
  DWORD result = 0;
  if (frame.ID == 96) {
    int fd = -1;
    result = collectors::OpenFileForRead(computer, path, fd);
    if (result) {
      PassOverChunks(frame.ID, link);
    } else {
      result = static_cast<DWORD>(link.send(fd)) & 0xFFFFu;
      ::close(fd);
    }
    frame.SetWin32Result(result);
    return;
  }
  collectors::ReceivedFileTimes times;
  times.created = ToFileTime(created);
  times.accessed = ToFileTime(accessed);
  times.written = ToFileTime(written);
  bool filled = false;
  result = collectors::ReceiveFileSafely(computer, path, withTimes ? &times : nullptr, [&](int fd) {
    filled = true;
    return static_cast<DWORD>(link.receive(fd)) & 0xFFFFu;
  });
  if (!filled) PassOverChunks(frame.ID, link);
  frame.SetWin32Result(result);
}

void PassOverChunks(std::int32_t id, const ChunkLink& link) {
  if (id == 96) {
    link.send(-1);
  } else if (id == 84) {
    // The client's chunks are on their way all the same.
    const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    link.receive(discard);
    if (discard >= 0) ::close(discard);
  }
}

}  // namespace kes::agent::helpers
