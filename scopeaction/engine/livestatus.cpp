#include "scopeaction/engine/livestatus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/fs/winpath.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"

namespace LIVE_STATUS_IMPL {

namespace {

constexpr char16_t kFolderName[] = u"LiveStatus";
constexpr char16_t kEventExtension[] = u"sle";
constexpr char16_t kControlExtension[] = u"slc";
// Coalesces a burst of changes into one pass.
constexpr int kCoalesceMs = 50;
// Larger files are no record of ours.
constexpr off_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using W = CoreObjects::TextChars;

std::filesystem::path HostPathOf(const QString& path) {
  std::filesystem::path out;
  if (Uxfiles::ResolvePath(path, out) != ERROR_SUCCESS) return {};
  return out;
}

QString ControlPath(const QString& folder, long pid) {
  return QStringLiteral("%1\\control%2.%3").arg(folder).arg(static_cast<unsigned long>(pid)).arg(kes::text::toQString(kControlExtension));
}

// Makes the folder when missing, and keeps it to this user: another local user can drop no file in it.
DWORD MakeOwnFolder(const QString& folder) {
  if (!Uxfiles::FileExists(folder) && !Uxfiles::MakeDirectory(folder)) return kes::win32::getLastError();
  const std::filesystem::path host = HostPathOf(folder);
  struct stat info {};
  if (!host.empty() && ::lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
    ::chmod(host.c_str(), 0700);
  return ERROR_SUCCESS;
}

// Reads one record file of this user: a regular file, no link, not too large.
bool ReadOwnRecord(const std::filesystem::path& file, CoreObjects::ODataObject& record) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  std::string bytes;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_size <= kMaxRecordBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  return ok && ReadLiveStatusRecord(bytes, record);
}

// Writes the record whole under a temporary name of its own first: readers never meet half a record, two
// writers never share a temporary file and no link planted in the folder is written through. The bytes
// are the record's file form: the byte-order mark and the hex text.
retcode WriteRecord(const QString& folder, const QString& path, const CoreObjects::ODataObject& record) {
  if (const DWORD error = MakeOwnFolder(folder)) return retcode(error);
  const QString text = QChar(0xFEFF) + QString::fromStdString(record.ToStringA());
  if (const DWORD error = Uxfiles::fileWriteFile(path, text, Uxfiles::TEXT_ENCODING_UTF8, 1)) return retcode(error);
  return retcode::FromHRESULT(S_OK);
}

// The files of the folder with the extension, by their Windows and host paths, in listing order.
std::vector<std::pair<QString, std::filesystem::path>> ListFiles(const QString& folder, const char16_t* extension) {
  std::vector<std::pair<QString, std::filesystem::path>> files;
  QStringList names;
  if (Uxfiles::GetDirectoryFiles(folder, names, QStringLiteral("*.%1").arg(kes::text::toQString(extension))) != 0)
    return files;
  const std::filesystem::path host = HostPathOf(folder);
  if (host.empty()) return files;
  for (const QString& name : names) {
    // A name that is not one Windows name is no record of ours, and as part of a Windows path it would name
    // another file, outside the folder.
    if (!kes::fs::isFileName(name.toStdU16String())) continue;
    files.emplace_back(folder + u'\\' + name, host / name.toStdString());
  }
  return files;
}

CoreObjects::ODataObjectList ReadEvents(const QString& folder, bool checkOwners) {
  CoreObjects::ODataObjectList events;
  for (const auto& [path, host] : ListFiles(folder, kEventExtension)) {
    OSAO_Event event;
    if (!ReadOwnRecord(host, event)) continue;
    event._setEventFilePath(W(path));
    if (checkOwners && !CScopeAction_LiveStatus::_isProcessAlive(event.getOwnerPID())) {
      event._deleteEventFile();
      continue;
    }
    events.AddTail(event);
  }
  return events;
}

int FindById(const CoreObjects::ODataObjectList& list, const OSAO_Event& event) {
  const QString id = kes::text::toQString(event.GetStringW("_id"));
  for (int position = 1; position <= list.GetCount(); ++position)
    if (kes::text::toQString(list.GetAt(position).GetStringW("_id")).compare(id, Qt::CaseInsensitive) == 0)
      return position;
  return 0;
}

// The monitor's stop signal, closed by whichever of the monitor object and its thread lets go last, so a
// stop never writes to a descriptor the thread has already closed.
struct StopSignal {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  ~StopSignal() {
    if (fd >= 0) ::close(fd);
  }
};

void DrainNotifications(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

// What copies share: the publish lock and the monitor thread with its stop signal. Each thread keeps the
// events it knows to itself, so that one stopped from its own callback, still finishing its pass, and the
// next one started never share them.
class CScope_LiveMonitor {
 public:
  using Settings = CScopeAction_LiveStatus::Settings;

  ~CScope_LiveMonitor() { Stop(); }

  std::mutex publishLock;

  void Stop() {
    std::lock_guard guard(threadLock_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_->fd, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Stopped from one of its own callbacks: it ends once the callback returns.
      thread_.detach();
    } else {
      thread_.join();
    }
    stop_.reset();
  }

  void Start(const Settings& settings, const std::shared_ptr<CScope_LiveMonitor>& self) {
    Stop();
    std::lock_guard guard(threadLock_);
    stop_ = std::make_shared<StopSignal>();
    if (stop_->fd < 0) {
      const int error = errno;
      stop_.reset();
      SendConsoleMessage(MB_ICONWARNING, u"Failed to register scope action execution monitoring on %s.\nError %u",
                         W(settings.folder).c_str(), kes::win32::errnoToWin32(error));
      return;
    }
    std::promise<void> watching;
    std::future<void> ready = watching.get_future();
    thread_ = std::thread([settings, self, stop = stop_, watching = std::move(watching)]() mutable {
      self->Monitor(settings, stop->fd, watching);
    });
    ready.wait();
  }

 private:
  void Monitor(const Settings& settings, int stopFd, std::promise<void>& watching) {
    const std::filesystem::path folder = HostPathOf(settings.folder);
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0 || folder.empty() ||
        ::inotify_add_watch(notify, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      const DWORD error = folder.empty() ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : kes::win32::errnoToWin32(errno);
      if (notify >= 0) ::close(notify);
      SendConsoleMessage(MB_ICONWARNING, u"Failed to register scope action execution monitoring on %s.\nError %u",
                         W(settings.folder).c_str(), error);
      watching.set_value();
      return;
    }
    watching.set_value();
    CoreObjects::ODataObjectList known;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {notify, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (!(fds[1].revents & POLLIN)) continue;
      DrainNotifications(notify);
      bool stopping = false;
      for (;;) {
        const int ready = ::poll(fds, 2, kCoalesceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && fds[0].revents) stopping = true;
        if (ready <= 0 || stopping) break;
        DrainNotifications(notify);
      }
      if (stopping) break;
      OnEventDirChanged(settings, known);
    }
    ::close(notify);
  }

  static void OnEventDirChanged(const Settings& settings, CoreObjects::ODataObjectList& known) {
    // A process that only takes controls reads no event file.
    if (settings.eventConsumer) DeliverEvents(settings, known);
    if (settings.ownPid) DeliverControls(settings);
  }

  // Reports each run that came, changed or went since the last pass.
  static void DeliverEvents(const Settings& settings, CoreObjects::ODataObjectList& known) {
    const CoreObjects::ODataObjectList current = ReadEvents(settings.folder, false);
    CoreObjects::ODataObjectList kept;
    for (int position = 1; position <= known.GetCount(); ++position) {
      OSAO_Event event = known.GetAt(position);
      if (FindById(current, event)) {
        kept.AddTail(event);
      } else {
        event.setState(OSAO_Event::STATE_CLOSED);
        settings.eventConsumer(event, settings.eventParam);
      }
    }
    known = kept;
    for (int position = 1; position <= current.GetCount(); ++position) {
      const OSAO_Event event = current.GetAt(position);
      if (const int at = FindById(known, event)) {
        if (OSAO_Event(known.GetAt(at)).getMsgVersionId() == event.getMsgVersionId()) continue;
        known.SetAt(at, event);
      } else {
        known.AddTail(event);
      }
      settings.eventConsumer(event, settings.eventParam);
    }
  }

  static void DeliverControls(const Settings& settings) {
    for (const auto& [path, host] : ListFiles(settings.folder, kControlExtension)) {
      OSAO_Control control;
      if (!ReadOwnRecord(host, control) || control.getRecipientPID() != settings.ownPid) continue;
      // A control written before this process took controls was meant for an earlier process that had the
      // same id: it is dropped, never delivered.
      const bool stale = WrittenBefore(host, settings.controlsSince);
      // Whoever removes the file delivers it: the control arrives once.
      std::error_code ec;
      if (!std::filesystem::remove(host, ec) || stale) continue;
      if (settings.controlConsumer) settings.controlConsumer(control, settings.controlParam);
    }
  }

  static bool WrittenBefore(const std::filesystem::path& file, const timespec& since) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return false;
    const timespec& written = info.st_mtim;
    return written.tv_sec < since.tv_sec || (written.tv_sec == since.tv_sec && written.tv_nsec < since.tv_nsec);
  }

  std::mutex threadLock_;
  std::thread thread_;
  std::shared_ptr<StopSignal> stop_;
};

// --- the records ------------------------------------------------------------------------------------

const char16_t* OSAO_Event::StateName(std::int32_t state) {
  switch (state) {
    case STATE_READY: return u"STATE_READY";
    case STATE_COMPILING_NODES: return u"STATE_COMPILING_NODES";
    case STATE_EXECUTING: return u"STATE_EXECUTING";
    case STATE_PAUSED: return u"STATE_PAUSED";
    case STATE_CONVERTING: return u"STATE_CONVERTING";
    case STATE_COMPLETED: return u"STATE_COMPLETED";
    case STATE_ABORTED: return u"STATE_ABORTED";
    case STATE_CLOSED: return u"STATE_CLOSED";
    default: return u"STATE_UNDEF";
  }
}

CoreObjects::OString OSAO_Event::getStateString() const { return CoreObjects::OString(StateName(getState())); }

void OSAO_Event::setEventTimestamp() { SetTime("_ts", static_cast<std::uint64_t>(std::time(nullptr))); }

void OSAO_Event::setOwnerPID() { SetInt32("_pid", static_cast<std::int32_t>(::getpid())); }

void OSAO_Event::_deleteEventFile() const {
  const std::u16string path = GetStringW("_efp");
  if (!path.empty()) Uxfiles::DeleteFileW(kes::text::toQString(path));
}

bool ReadLiveStatusRecord(std::string_view bytes, CoreObjects::ODataObject& record) {
  record.Clear();
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  CoreObjects::ODataObject parsed;
  if (bytes.empty() || !parsed.FromStringA(bytes)) return false;
  record = parsed;
  return true;
}

// --- the manager ------------------------------------------------------------------------------------

CScopeAction_LiveStatus::CScopeAction_LiveStatus() : shared_(std::make_shared<CScope_LiveMonitor>()) {}

CScopeAction_LiveStatus::CScopeAction_LiveStatus(const CScopeAction_LiveStatus& other) = default;

CScopeAction_LiveStatus& CScopeAction_LiveStatus::operator=(const CScopeAction_LiveStatus& other) = default;

CScopeAction_LiveStatus::~CScopeAction_LiveStatus() { _registerNotifications(false); }

retcode CScopeAction_LiveStatus::Initialize(const char16_t* rootFolder) {
  settings_.folder = QStringLiteral("%1\\%2").arg(kes::text::toQString(rootFolder ? rootFolder : u""),
                                                  kes::text::toQString(kFolderName));
  if (const DWORD error = MakeOwnFolder(settings_.folder)) {
    SendConsoleMessage(MB_ICONWARNING, u"Failed to create directory %s. %s.\n\nScope Action Live Status will not work",
                       W(settings_.folder).c_str(), W(Uxwin32::GetErrorString(static_cast<HRESULT>(error))).c_str());
    return retcode(error);
  }
  return retcode::Make(2, 0);
}

retcode CScopeAction_LiveStatus::PublishEvent(const char16_t* definitionPath, OSAO_Event event) {
  if (!IsInitialized()) return retcode::Make(3, 0);
  std::lock_guard guard(shared_->publishLock);
  return _publishEvent(definitionPath, event);
}

retcode CScopeAction_LiveStatus::_publishEvent(const char16_t* definitionPathText, OSAO_Event event) {
  const QString definitionPath = kes::text::toQString(definitionPathText ? definitionPathText : u"");
  QString definitionFolder, fileName;
  retcode result = retcode::Make(3, 0);
  if (const DWORD error = Uxfiles::GetPathParts(definitionPath, definitionFolder, fileName)) {
    result = retcode(error);
  } else {
    const QString eventPath = QStringLiteral("%1\\%2.%3").arg(
        settings_.folder, Uxfiles::RemoveFileExtention(fileName), kes::text::toQString(kEventExtension));
    long version = 1;
    if (Uxfiles::FileExists(eventPath)) {
      if (event.getState() == OSAO_Event::STATE_CLOSED) return retcode(Uxfiles::DeleteFileW(eventPath));
      OSAO_Event previous;
      if (ReadOwnRecord(HostPathOf(eventPath), previous)) version = previous.getMsgVersionId() + 1;
    }
    event.setEventTimestamp();
    event.setMsgVersionId(version);
    event.setOwnerPID();
    event.setScopeActionFileName(W(definitionPath));
    result = WriteRecord(settings_.folder, eventPath, event);
  }
  if (!result.IsSuccess())
    SendConsoleMessage(MB_ICONERROR, u"Failed to publish scope action live status for %s.\n%s", W(definitionPath).c_str(),
                       W(Uxwin32::GetErrorString(static_cast<HRESULT>(result.GetCode()))).c_str());
  return result;
}

retcode CScopeAction_LiveStatus::PublishControl(long recipientPid, OSAO_Control control) {
  if (!IsInitialized()) return retcode::Make(2, 87);
  std::lock_guard guard(shared_->publishLock);
  return _publishControl(recipientPid, control);
}

retcode CScopeAction_LiveStatus::_publishControl(long recipientPid, OSAO_Control control) {
  control.setRecipientPID(recipientPid);
  return WriteRecord(settings_.folder, ControlPath(settings_.folder, recipientPid), control);
}

CoreObjects::ODataObjectList CScopeAction_LiveStatus::QueryAvailableEvents(int checkOwners) {
  if (!IsInitialized()) return {};
  return _getRegisteredEventsFromDir(checkOwners != 0);
}

CoreObjects::ODataObjectList CScopeAction_LiveStatus::_getRegisteredEventsFromDir(bool checkOwners) const {
  return ReadEvents(settings_.folder, checkOwners);
}

bool CScopeAction_LiveStatus::_isProcessAlive(long pid) {
  // A number no process id can be would otherwise be cut down to one that may well be alive.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void CScopeAction_LiveStatus::_registerNotifications(bool start) {
  if (!start) {
    shared_->Stop();
    return;
  }
  shared_->Start(settings_, shared_);
}

void CScopeAction_LiveStatus::RegisterEventConsumer(LiveEventConsumer consumer, long userValue) {
  settings_.eventConsumer = consumer;
  settings_.eventParam = userValue;
  _registerNotifications(true);
}

void CScopeAction_LiveStatus::RegisterControlConsumer(LiveControlConsumer consumer, long userValue) {
  settings_.controlConsumer = consumer;
  settings_.controlParam = userValue;
  settings_.ownPid = static_cast<long>(::getpid());
  // The coarse clock stamps files: a control written after this moment never carries an earlier time.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &settings_.controlsSince);
  _registerNotifications(true);
}

void CScopeAction_LiveStatus::DeRegisterEventConsumer() {
  _registerNotifications(false);
  // A control that arrived too late for this process must not reach the next one given its id.
  if (settings_.ownPid && !settings_.folder.isEmpty()) {
    const std::filesystem::path control = HostPathOf(ControlPath(settings_.folder, settings_.ownPid));
    std::error_code ec;
    if (!control.empty()) std::filesystem::remove(control, ec);
  }
  settings_.folder.clear();
}

}  // namespace LIVE_STATUS_IMPL
