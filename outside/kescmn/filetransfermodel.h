// The file manager's model: a local pane (a folder of this computer) and a remote pane (a folder of the
// agent's computer, listed by command 100 as the client's own account), uploads (83, then 84 with the
// three times; an existing file is asked about first), downloads (95, then 96 into a temporary file
// beside the target, renamed only when complete), and on the agent's side delete (26, 30), make folder
// (29), copy and move (27, 28). A transfer runs on a thread of its own, reports its progress and can be
// cancelled: a cancelled upload ends with the agent's restore of the previous file, a cancelled or failed
// download leaves the previous local file as it was. A failure shows its text; the next action connects
// again. Everything but Cancel, Progress and Busy is for the GUI thread.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/kescmn/agenttool.h"

namespace FileTransfer {

struct FileEntry {
  QString name;
  bool isDir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970; 0 when unknown
  // A remote name that is not one plain file name: `name` is its escaped form, and nothing is done with it.
  bool refused = false;
};

class CFileTransferModel : public QObject {
  Q_OBJECT

 public:
  // The remote pane opens the target's second part, else "C:\"; the local pane `localFolder`.
  CFileTransferModel(Kescmn::AgentToolTarget target, QString localFolder, QObject* parent = nullptr);
  ~CFileTransferModel() override;

  // Asked before a file is overwritten (the full path of the existing file, local or remote); true
  // overwrites. Without one nothing is overwritten.
  void SetAskOverwrite(std::function<bool(const QString& path, bool remote)> ask) { askOverwrite_ = std::move(ask); }

  QString LocalFolder() const { return localFolder_; }
  QString RemoteFolder() const { return remoteFolder_; }
  const std::vector<FileEntry>& LocalEntries() const { return local_; }
  const std::vector<FileEntry>& RemoteEntries() const { return remote_; }
  // Lists the folder; a name of the current one opens it, ".." goes up. 0 or the failure.
  HRESULT SetLocalFolder(const QString& folder);
  HRESULT OpenLocal(const QString& name);
  HRESULT SetRemoteFolder(const QString& folder);
  HRESULT OpenRemote(const QString& name);
  HRESULT RefreshRemote();
  void RefreshLocal();

  // On the agent's side, names of the remote folder or full paths: 0 or the failure. A copy or move goes
  // into `destination` under the last part of the name.
  HRESULT DeleteRemote(const QString& name);
  HRESULT MakeRemoteFolder(const QString& name);
  HRESULT CopyRemote(const QString& name, const QString& destination, bool move);

  // Start a transfer of one file of the current folder into the other pane's folder. False when it did
  // not start (busy, nothing to do, the user kept the existing file, a failed preparation: see Error()).
  bool StartUpload(const QString& localName);
  bool StartDownload(const QString& remoteName);
  void Cancel() { cancel_ = true; }
  // Called on the transfer's thread after each chunk with the bytes moved so far (tests stop or break a
  // transfer at a known point with it).
  void SetChunkObserver(std::function<void(std::uint64_t)> observer) { chunkObserver_ = std::move(observer); }
  bool Busy() const { return busy_; }
  // Bytes moved and to move of the running or last transfer.
  std::uint64_t Done() const { return done_; }
  std::uint64_t Total() const { return total_; }
  // Waits for a running transfer's thread (its end is then reported as usual).
  void Wait();

  QString Error() const { return error_; }
  QString Status() const { return status_; }
  void GetTargetFocus(QString& host, QString& secondPart) const;
  void SetForegroundFocus() { ++foreground_; }
  int ForegroundCount() const { return foreground_; }
  // "host", "local", "remote" (folders), "localEntries", "remoteEntries" ([{name, dir, size}]), "busy",
  // "done", "total", "status", "error", "transfers" (finished count), "listings" (remote listings read),
  // "foreground".
  QJsonObject ToJson() const;

  // A remote path joined as the agent writes it.
  static QString JoinRemote(const QString& folder, const QString& name);
  // One name inside a folder: no separator of either kind, no drive, no NUL or control character, not
  // "." or ".." nor only dots and blanks.
  static bool IsPlainFileName(const QString& name);
  // The name with every character IsPlainFileName refuses written as "%HH" (and a name of dots and blanks
  // alone with its dots so written), for display.
  static QString EscapedName(const QString& name);

 signals:
  void Changed();

 private:
  struct Outcome {
    HRESULT result = 0;
    bool cancelled = false;
    QString status;
  };
  HRESULT Fail(HRESULT code, const QString& what = {});
  // A name the listing refused, or one that is not a plain file name (nor, where allowed, a full path).
  bool Refused(const QString& name, bool fullPathAllowed) const;
  bool ListedRefused(const QString& name) const;
  HRESULT RunAs(std::int32_t id, const std::function<void(CoreObjects::ODataObject&)>& keys, kes::agent::KesCSFrame& answer);
  void Begin(std::function<Outcome()> work);
  void Finish(Outcome outcome);
  // The worker's outcomes and progress reach the GUI thread by name, each outcome under a lock of ours: a
  // functor queued from the worker is handed over by Qt's own lock, which a race detector cannot see.
  Q_INVOKABLE void FinishNext();
  Q_INVOKABLE void ShowProgress();
  Outcome Upload(const QString& localPath, const QString& remotePath);
  Outcome Download(const QString& remotePath, const QString& localPath, std::int64_t modified);
  void Progress();

  Kescmn::AgentToolLink link_;
  QString localFolder_, remoteFolder_;
  std::vector<FileEntry> local_, remote_;
  QString error_, status_;
  std::function<bool(const QString&, bool)> askOverwrite_;
  std::function<void(std::uint64_t)> chunkObserver_;
  std::thread worker_;
  std::atomic<bool> busy_{false}, cancel_{false};
  std::atomic<std::uint64_t> done_{0}, total_{0};
  std::atomic<bool> progressQueued_{false};
  std::mutex outcomesMu_;
  std::deque<Outcome> outcomes_;
  int transfers_ = 0;
  int listings_ = 0;
  int foreground_ = 0;
};

}  // namespace FileTransfer
