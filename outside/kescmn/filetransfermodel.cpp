#include "outside/kescmn/filetransfermodel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include "agent/protocol/bytes.h"
#include "agent/protocol/filechunk.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

namespace FileTransfer {

namespace {

using kes::agent::KesCSFrame;

constexpr std::int32_t kCmdDelete = 26, kCmdCopy = 27, kCmdCopyFolder = 28, kCmdMakeFolder = 29, kCmdDeleteFolder = 30,
                       kCmdList = 100, kCmdCheckUpload = 83, kCmdUpload = 84, kCmdDescribe = 95, kCmdDownload = 96;
constexpr DWORD kFileExists = 80;
constexpr std::uint32_t kChunkBytes = 64 * 1024;
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);       // ERROR_BUSY
constexpr HRESULT kBadData = static_cast<HRESULT>(0x8007000Du);    // ERROR_INVALID_DATA
constexpr HRESULT kNotAFile = static_cast<HRESULT>(0x80070005u);   // a folder where a file was asked for
constexpr HRESULT kBadName = static_cast<HRESULT>(0x8007007Bu);    // ERROR_INVALID_NAME
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

std::u16string W(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }
using kes::text::toQString;

HRESULT Errno() { return Kescmn::HResultOf(kes::win32::lastError()); }

std::uint64_t FileTime(const timespec& t) {
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(t.tv_sec) * 10000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

void AddFileTime(KesCSFrame& frame, std::uint64_t t) {
  frame.AddDataUInt(static_cast<std::uint32_t>(t));
  frame.AddDataUInt(static_cast<std::uint32_t>(t >> 32));
}

void SortEntries(std::vector<FileEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
}

QJsonArray EntriesJson(const std::vector<FileEntry>& entries) {
  QJsonArray out;
  for (const FileEntry& e : entries)
    out.append(QJsonObject{{"name", e.name}, {"dir", e.isDir}, {"size", static_cast<qint64>(e.size)}});
  return out;
}

QString ParentOfRemote(const QString& folder) {
  QString path = folder;
  while (path.size() > 3 && path.endsWith(QLatin1Char('\\'))) path.chop(1);
  const qsizetype cut = path.lastIndexOf(QLatin1Char('\\'));
  if (cut < 0) return path;
  // "C:\A" goes up to "C:\", never above the drive.
  return cut <= 2 ? path.left(cut + 1) : path.left(cut);
}

}  // namespace

CFileTransferModel::CFileTransferModel(Kescmn::AgentToolTarget target, QString localFolder, QObject* parent)
    : QObject(parent), link_(std::move(target)), localFolder_(std::move(localFolder)) {
  link_.SetTimeout(30000);
  remoteFolder_ = link_.Target().secondPart.isEmpty() ? QStringLiteral("C:\\") : link_.Target().secondPart;
  RefreshLocal();
}

CFileTransferModel::~CFileTransferModel() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  link_.Disconnect();
}

bool CFileTransferModel::IsPlainFileName(const QString& name) {
  if (name.isEmpty()) return false;
  bool onlyDots = true;
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || u == u'/' || u == u'\\' || u == u':') return false;
    onlyDots = onlyDots && (u == u'.' || u == u' ');
  }
  // Windows drops trailing dots and blanks: ". ." or "... " would name the folder or its parent.
  return !onlyDots;
}

QString CFileTransferModel::EscapedName(const QString& name) {
  bool onlyDots = !name.isEmpty();
  for (const QChar c : name) onlyDots = onlyDots && (c == QLatin1Char('.') || c == QLatin1Char(' '));
  QString out;
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || u == u'/' || u == u'\\' || u == u':' || u == u'%' || (onlyDots && u == u'.'))
      out += QStringLiteral("%%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0')).toUpper();
    else
      out += c;
  }
  return out;
}

bool CFileTransferModel::ListedRefused(const QString& name) const {
  return std::any_of(remote_.begin(), remote_.end(), [&](const FileEntry& e) { return e.refused && e.name == name; });
}

bool CFileTransferModel::Refused(const QString& name, bool fullPathAllowed) const {
  if (ListedRefused(name)) return true;
  if (IsPlainFileName(name)) return false;
  if (!fullPathAllowed) return true;
  // A full path the user typed (a drive and a backslash, or a share), free of control characters, goes as it is.
  const bool drive = name.size() >= 3 && name[0].isLetter() && name[1] == QLatin1Char(':') && name[2] == QLatin1Char('\\');
  if (!drive && !name.startsWith(QLatin1String("\\\\"))) return true;
  return std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

QString CFileTransferModel::JoinRemote(const QString& folder, const QString& name) {
  if (name.contains(QLatin1Char(':')) || name.startsWith(QLatin1String("\\\\"))) return name;  // a full path
  return folder.endsWith(QLatin1Char('\\')) ? folder + name : folder + QLatin1Char('\\') + name;
}

HRESULT CFileTransferModel::Fail(HRESULT code, const QString& what) {
  if (code != 0) {
    error_ = what.isEmpty() ? link_.ErrorText(code) : what + QStringLiteral(": ") + link_.ErrorText(code);
    // The last success is not this action's outcome.
    status_.clear();
  }
  emit Changed();
  return code;
}

void CFileTransferModel::RefreshLocal() {
  local_.clear();
  const QFileInfoList infos =
      QDir(localFolder_).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& info : infos)
    local_.push_back({info.fileName(), info.isDir(), info.isDir() ? 0 : static_cast<std::uint64_t>(info.size()),
                      info.lastModified().toSecsSinceEpoch()});
  SortEntries(local_);
  emit Changed();
}

HRESULT CFileTransferModel::SetLocalFolder(const QString& folder) {
  const QFileInfo info(folder);
  if (!info.isDir()) return Fail(Kescmn::HResultOf(3), folder);
  localFolder_ = info.absoluteFilePath();
  error_.clear();
  RefreshLocal();
  return 0;
}

HRESULT CFileTransferModel::OpenLocal(const QString& name) {
  return SetLocalFolder(name == QLatin1String("..") ? QFileInfo(localFolder_).absolutePath() : QDir(localFolder_).filePath(name));
}

HRESULT CFileTransferModel::RunAs(std::int32_t id, const std::function<void(CoreObjects::ODataObject&)>& keys,
                                  KesCSFrame& answer) {
  if (busy_) return kBusy;
  Services::KCoS::Operator::ORunAsMode mode;
  mode.SetRunAsType(2);  // the client's own account
  CoreObjects::ODataObject params;
  keys(params);
  params.SetObject("runasMode", mode);
  KesCSFrame request;
  request.ID = id;
  request.AddDataObject(params, u"params");
  if (const HRESULT sent = link_.Call(request, answer)) return sent;
  return static_cast<HRESULT>(answer.resultCode);
}

HRESULT CFileTransferModel::RefreshRemote() {
  KesCSFrame answer;
  const std::u16string path = W(remoteFolder_);
  if (const HRESULT result = RunAs(kCmdList, [&](CoreObjects::ODataObject& p) { p.SetStringW("localPath", path); }, answer))
    return Fail(result, remoteFolder_);
  CoreObjects::ODataObjectList list;
  std::vector<FileEntry> entries;
  if (answer.GetDataObjectListByName(u"inf", list))
    for (int i = 1; i <= list.GetCount(); ++i) {  // positions count from 1
      const Services::KCoS::Operator::OFileSystemObject object(list.GetAt(i));
      FileEntry entry{toQString(object.GetName().GetString()), object.GetIsDir(), object.GetSize(), static_cast<std::int64_t>(object.GetDateM())};
      if (entry.name.isEmpty() || entry.name == QLatin1String(".") || entry.name == QLatin1String("..")) continue;
      // A name that would reach beyond the folder (or hide in the view) is shown escaped and never acted on.
      if (!IsPlainFileName(entry.name)) {
        entry.name = EscapedName(entry.name);
        entry.refused = true;
      }
      entries.push_back(std::move(entry));
    }
  SortEntries(entries);
  remote_ = std::move(entries);
  ++listings_;
  error_.clear();
  emit Changed();
  return 0;
}

HRESULT CFileTransferModel::SetRemoteFolder(const QString& folder) {
  const QString previous = remoteFolder_;
  remoteFolder_ = folder;
  const HRESULT result = RefreshRemote();
  if (result != 0) remoteFolder_ = previous;
  return result;
}

HRESULT CFileTransferModel::OpenRemote(const QString& name) {
  if (ListedRefused(name)) return Fail(kBadName, name);
  return SetRemoteFolder(name == QLatin1String("..") ? ParentOfRemote(remoteFolder_) : JoinRemote(remoteFolder_, name));
}

HRESULT CFileTransferModel::DeleteRemote(const QString& name) {
  // A full path typed by the user goes as it is; a name must be one name of the folder.
  if (Refused(name, true)) return Fail(kBadName, name);
  const std::u16string path = W(JoinRemote(remoteFolder_, name));
  const auto found = std::find_if(remote_.begin(), remote_.end(), [&](const FileEntry& e) { return e.name == name; });
  const bool folder = found != remote_.end() && found->isDir;
  KesCSFrame answer;
  const HRESULT result = folder ? RunAs(kCmdDeleteFolder, [&](CoreObjects::ODataObject& p) { p.SetStringW("srcPath", path); }, answer)
                                : RunAs(kCmdDelete, [&](CoreObjects::ODataObject& p) { p.SetStringW("localPath", path); }, answer);
  if (result != 0) return Fail(result, name);
  status_ = QStringLiteral("Deleted %1.").arg(name);
  return RefreshRemote();
}

HRESULT CFileTransferModel::MakeRemoteFolder(const QString& name) {
  const std::u16string path = W(JoinRemote(remoteFolder_, name));
  KesCSFrame answer;
  if (const HRESULT result = RunAs(kCmdMakeFolder, [&](CoreObjects::ODataObject& p) { p.SetStringW("srcPath", path); }, answer))
    return Fail(result, name);
  status_ = QStringLiteral("Made the folder %1.").arg(name);
  return RefreshRemote();
}

HRESULT CFileTransferModel::CopyRemote(const QString& name, const QString& destination, bool move) {
  if (Refused(name, true)) return Fail(kBadName, name);
  // A full path lands in the destination under its last name; joined whole it would name itself.
  const QString last = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
  if (!IsPlainFileName(last)) return Fail(kBadName, name);
  const std::u16string source = W(JoinRemote(remoteFolder_, name));
  const std::u16string target = W(JoinRemote(JoinRemote(remoteFolder_, destination), last));
  const auto found = std::find_if(remote_.begin(), remote_.end(), [&](const FileEntry& e) { return e.name == name; });
  const bool folder = found != remote_.end() && found->isDir;
  KesCSFrame answer;
  const HRESULT result = RunAs(folder ? kCmdCopyFolder : kCmdCopy, [&](CoreObjects::ODataObject& p) {
    p.SetStringW("srcPath", source);
    p.SetStringW("destPath", target);
    p.SetBool("overwrite", false);
    p.SetBool("delSrc", move);
    if (folder) {
      p.SetBool("incSD", true);
      p.SetBool("noFail", false);
    } else {
      p.SetBool("mkDir", true);
    }
  }, answer);
  if (result != 0) return Fail(result, name);
  status_ = QStringLiteral("%1 %2 to %3.").arg(move ? QStringLiteral("Moved") : QStringLiteral("Copied"), name, toQString(target));
  return RefreshRemote();
}

bool CFileTransferModel::StartUpload(const QString& localName) {
  if (busy_) return Fail(kBusy), false;
  // The agent joins the name to its folder: a separator or a drive in it would write elsewhere.
  if (Refused(localName, false)) return Fail(kBadName, EscapedName(localName)), false;
  const QString localPath = QDir(localFolder_).filePath(localName);
  const QString remotePath = JoinRemote(remoteFolder_, localName);
  struct stat facts {};
  if (::stat(localPath.toUtf8().constData(), &facts) != 0) return Fail(Errno(), localPath), false;
  if (S_ISDIR(facts.st_mode)) return Fail(kNotAFile, localPath), false;
  const auto size = static_cast<std::uint64_t>(facts.st_size);
  const std::uint64_t written = FileTime(facts.st_mtim);
  // 83 asks whether the agent can take the file; 80 (it exists) is the user's question. After a yes the
  // check runs again skipping only an identical file, so the space and creation checks still run.
  for (int skipIdentical = 0; skipIdentical < 2; ++skipIdentical) {
    KesCSFrame request, answer;
    request.ID = kCmdCheckUpload;
    request.AddDataString(W(remotePath));
    request.AddDataUInt(static_cast<std::uint32_t>(skipIdentical));
    request.AddDataUInt(static_cast<std::uint32_t>(size));
    request.AddDataUInt(static_cast<std::uint32_t>(size >> 32));
    AddFileTime(request, written);
    if (const HRESULT sent = link_.Call(request, answer)) return Fail(sent, remotePath), false;
    if (answer.resultCode == 0) break;
    if (answer.resultCode != static_cast<std::uint32_t>(Kescmn::HResultOf(kFileExists)))
      return Fail(static_cast<HRESULT>(answer.resultCode), remotePath), false;
    if (skipIdentical == 1) {
      status_ = QStringLiteral("%1 is the same on both sides; nothing was sent.").arg(localName);
      error_.clear();
      emit Changed();
      return false;
    }
    if (!askOverwrite_ || !askOverwrite_(remotePath, true)) {
      status_ = QStringLiteral("%1 was kept; nothing was sent.").arg(remotePath);
      error_.clear();
      emit Changed();
      return false;
    }
  }
  total_ = size;
  Begin([this, localPath, remotePath] { return Upload(localPath, remotePath); });
  return true;
}

bool CFileTransferModel::StartDownload(const QString& remoteName) {
  if (busy_) return Fail(kBusy), false;
  if (Refused(remoteName, false)) return Fail(kBadName, EscapedName(remoteName)), false;
  const QString remotePath = JoinRemote(remoteFolder_, remoteName);
  const QString localPath = QDir(localFolder_).filePath(remoteName);
  // The file and its temporary one go into the chosen folder and nowhere else.
  if (QFileInfo(localPath).absolutePath() != QFileInfo(localFolder_).absoluteFilePath())
    return Fail(kBadName, EscapedName(remoteName)), false;
  KesCSFrame request, answer;
  request.ID = kCmdDescribe;
  request.AddDataString(W(remotePath));
  if (const HRESULT sent = link_.Call(request, answer)) return Fail(sent, remotePath), false;
  if (answer.resultCode != 0) return Fail(static_cast<HRESULT>(answer.resultCode), remotePath), false;
  CoreObjects::ODataObject bag;
  if (!answer.GetDataObjectByName(u"inf", bag)) return Fail(kBadData, remotePath), false;
  const Services::KCoS::Operator::OFTReceiveInfo info(bag);
  if (info.GetIsDir()) return Fail(kNotAFile, remotePath), false;
  if (QFileInfo::exists(localPath) && (!askOverwrite_ || !askOverwrite_(localPath, false))) {
    status_ = QStringLiteral("%1 was kept; nothing was received.").arg(localPath);
    error_.clear();
    emit Changed();
    return false;
  }
  total_ = info.GetSize();
  const auto modified = static_cast<std::int64_t>(info.GettWT());
  Begin([this, remotePath, localPath, modified] { return Download(remotePath, localPath, modified); });
  return true;
}

void CFileTransferModel::Begin(std::function<Outcome()> work) {
  if (worker_.joinable()) worker_.join();
  busy_ = true;
  cancel_ = false;
  done_ = 0;
  error_.clear();
  status_ = QStringLiteral("Transferring...");
  emit Changed();
  worker_ = std::thread([this, work = std::move(work)] {
    Outcome outcome = work();
    {
      std::lock_guard lock(outcomesMu_);
      outcomes_.push_back(std::move(outcome));
    }
    QMetaObject::invokeMethod(this, "FinishNext", Qt::QueuedConnection);
  });
}

void CFileTransferModel::FinishNext() {
  Outcome outcome;
  {
    std::lock_guard lock(outcomesMu_);
    if (outcomes_.empty()) return;
    outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
  }
  Finish(std::move(outcome));
}

void CFileTransferModel::Progress() {
  if (!progressQueued_.exchange(true)) QMetaObject::invokeMethod(this, "ShowProgress", Qt::QueuedConnection);
}

void CFileTransferModel::ShowProgress() {
  progressQueued_ = false;
  emit Changed();
}

void CFileTransferModel::Wait() {
  if (worker_.joinable()) worker_.join();
}

void CFileTransferModel::Finish(Outcome outcome) {
  if (!busy_) return;
  if (worker_.joinable()) worker_.join();
  busy_ = false;
  ++transfers_;
  status_ = outcome.status;
  if (outcome.result != 0 && !outcome.cancelled) {
    error_ = link_.ErrorText(outcome.result);
    // A transfer that broke off leaves the stream out of step: the next action connects again.
    link_.Disconnect();
  }
  RefreshLocal();
  if (link_.IsConnected()) RefreshRemote();
  emit Changed();
}

CFileTransferModel::Outcome CFileTransferModel::Upload(const QString& localPath, const QString& remotePath) {
  Outcome out;
  const int fd = ::open(localPath.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Errno(), false, QStringLiteral("The upload of %1 failed.").arg(localPath)};
  struct statx facts {};
  std::uint64_t created = 0, written = 0, accessed = 0;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_ATIME, &facts) == 0) {
    const auto time = [](const statx_timestamp& t) { return FileTime(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)}); };
    written = time(facts.stx_mtime);
    accessed = time(facts.stx_atime);
    created = (facts.stx_mask & STATX_BTIME) ? time(facts.stx_btime) : written;
  }
  kes::agent::AgentClient* client = link_.Client();
  KesCSFrame request, answer;
  request.ID = kCmdUpload;
  request.AddDataString(W(remotePath));
  AddFileTime(request, created);
  AddFileTime(request, written);
  AddFileTime(request, accessed);
  HRESULT result = client ? Kescmn::HResultOf(client->SendFrame(request)) : kes::agent::kNoConnection;
  std::vector<std::uint8_t> buffer(kChunkBytes + 4);
  bool cancelled = false;
  while (result == 0) {
    if (cancel_) {
      // The agent gives up the file and puts the previous one back.
      kes::agent::StoreU32(buffer.data(), kes::agent::kChunkAbort);
      result = Kescmn::HResultOf(client->Socket()->SendMsg(buffer.data(), 4, 0));
      cancelled = true;
      break;
    }
    ssize_t n;
    do n = ::read(fd, buffer.data() + 4, kChunkBytes);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      const HRESULT readError = Errno();
      kes::agent::StoreU32(buffer.data(), kes::agent::kChunkAbort);
      client->Socket()->SendMsg(buffer.data(), 4, 0);
      client->ReadFrame(answer);
      ::close(fd);
      return {readError, false, QStringLiteral("The upload of %1 failed.").arg(localPath)};
    }
    kes::agent::StoreU32(buffer.data(), static_cast<std::uint32_t>(n));
    result = Kescmn::HResultOf(client->Socket()->SendMsg(buffer.data(), static_cast<std::uint32_t>(n + 4), 1));
    if (result != 0 || n == 0) break;
    done_ += static_cast<std::uint64_t>(n);
    if (chunkObserver_) chunkObserver_(done_);
    Progress();
  }
  ::close(fd);
  if (result == 0) result = Kescmn::HResultOf(client->ReadFrame(answer));
  if (result == 0) result = static_cast<HRESULT>(answer.resultCode);
  if (cancelled) {
    out.cancelled = true;
    out.result = result;
    out.status = result == kes::agent::kOperationAborted
                     ? QStringLiteral("The upload was cancelled; the agent restored the previous %1.").arg(remotePath)
                     : QStringLiteral("The upload was cancelled: %1").arg(link_.ErrorText(result));
    return out;
  }
  out.result = result;
  out.status = result == 0 ? QStringLiteral("Uploaded %1 (%2 bytes).").arg(remotePath).arg(done_.load())
                           : QStringLiteral("The upload of %1 failed.").arg(localPath);
  return out;
}

CFileTransferModel::Outcome CFileTransferModel::Download(const QString& remotePath, const QString& localPath,
                                                         std::int64_t modified) {
  // Beside the target, so the rename stays on one file system; the previous file is untouched until then.
  const QString temporary = localPath + QStringLiteral(".kes%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  const QByteArray tempName = temporary.toUtf8();
  const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {Errno(), false, QStringLiteral("The download of %1 failed.").arg(remotePath)};
  kes::agent::AgentClient* client = link_.Client();
  KesCSFrame request, answer;
  request.ID = kCmdDownload;
  request.AddDataString(W(remotePath));
  HRESULT result = client ? Kescmn::HResultOf(client->SendFrame(request)) : kes::agent::kNoConnection;
  bool cancelled = false, complete = false;
  std::vector<std::uint8_t> message;
  while (result == 0) {
    if (const DWORD error = client->Socket()->ReadMsg(message, 30000)) {
      result = Kescmn::HResultOf(error);
      break;
    }
    std::span<const std::uint8_t> data;
    const kes::agent::ChunkKind kind = kes::agent::ParseChunk(message, data);
    if (kind == kes::agent::ChunkKind::kEnd) {
      complete = true;
      break;
    }
    if (kind == kes::agent::ChunkKind::kAbort) {
      result = kes::agent::kOperationAborted;
      break;
    }
    if (kind == kes::agent::ChunkKind::kMalformed) {
      result = kBadData;
      break;
    }
    for (std::size_t at = 0; at < data.size() && result == 0;) {
      const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) result = Errno();
      else at += static_cast<std::size_t>(n);
    }
    if (result != 0) {
      // Stop the sender; its answer frame still follows.
      std::uint8_t stop[4] = {};
      client->Socket()->SendMsg(stop, 4, 0);
      HRESULT ignored = Kescmn::HResultOf(client->ReadFrame(answer));
      (void)ignored;
      break;
    }
    done_ += data.size();
    if (chunkObserver_) chunkObserver_(done_);
    Progress();
    std::uint8_t more[4];
    kes::agent::StoreU32(more, cancel_ ? 0 : 1);
    if (cancel_) cancelled = true;
    result = Kescmn::HResultOf(client->Socket()->SendMsg(more, 4, 0));
    if (cancelled) break;
  }
  if (result == 0) {
    result = Kescmn::HResultOf(client->ReadFrame(answer));
    if (result == 0) result = static_cast<HRESULT>(answer.resultCode);
  }
  bool kept = false;
  if (result == 0 && complete && !cancelled) {
    if (::fsync(fd) != 0) result = Errno();
    if (result == 0 && modified > 0) {
      const timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
      ::futimens(fd, times);
    }
  }
  ::close(fd);
  if (result == 0 && complete && !cancelled) {
    if (::rename(tempName.constData(), localPath.toUtf8().constData()) == 0) kept = true;
    else result = Errno();
  }
  if (!kept) ::unlink(tempName.constData());
  Outcome out;
  out.result = result;
  out.cancelled = cancelled;
  if (cancelled) out.status = QStringLiteral("The download was cancelled; %1 was left as it was.").arg(localPath);
  else if (kept) out.status = QStringLiteral("Downloaded %1 (%2 bytes).").arg(localPath).arg(done_.load());
  else {
    if (result == 0) out.result = kBadData;  // an answer without the end of the file
    out.status = QStringLiteral("The download of %1 failed; %2 was left as it was.").arg(remotePath, localPath);
  }
  return out;
}

void CFileTransferModel::GetTargetFocus(QString& host, QString& secondPart) const {
  host = link_.Target().host;
  secondPart = link_.Target().secondPart;
}

QJsonObject CFileTransferModel::ToJson() const {
  return QJsonObject{{"host", link_.Target().host},
                     {"local", localFolder_},
                     {"remote", remoteFolder_},
                     {"localEntries", EntriesJson(local_)},
                     {"remoteEntries", EntriesJson(remote_)},
                     {"busy", busy_.load()},
                     {"done", static_cast<qint64>(done_.load())},
                     {"total", static_cast<qint64>(total_.load())},
                     {"status", status_},
                     {"error", error_},
                     {"transfers", transfers_},
                     {"listings", listings_},
                     {"foreground", foreground_}};
}

}  // namespace FileTransfer
