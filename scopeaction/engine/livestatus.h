// Live status between the processes of one computer that run scope actions: each run publishes an event
// record as a small file of the "LiveStatus" folder, a process that wants to steer another drops a
// control file named after the recipient's process id, and a watching process gets callbacks from a
// monitor thread that follows the folder through inotify.
// Threads: publishing through one object and its copies is serialised; copies share the monitor thread,
// which alone runs the callbacks and is stopped (and joined, never killed) once, by whichever copy stops
// first. Register and stop from one thread at a time. Files that this user does not own are ignored, so
// another local user can neither drop controls nor fake runs.
#pragma once

#include <QString>
#include <ctime>
#include <memory>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "platform/win32/types.h"

namespace LIVE_STATUS_IMPL {

// One run as its publisher last described it. Copies share the data.
class OSAO_Event : public CoreObjects::ODataObject {
 public:
  enum SAO_STATE : std::int32_t {
    STATE_UNDEF = 0,
    STATE_READY = 2,
    STATE_COMPILING_NODES = 3,
    STATE_EXECUTING = 4,
    STATE_PAUSED = 5,
    STATE_CONVERTING = 6,
    STATE_COMPLETED = 7,
    STATE_ABORTED = 9,
    STATE_CLOSED = 10,
  };

  OSAO_Event() = default;
  OSAO_Event(const CoreObjects::ODataObject& other) : CoreObjects::ODataObject(other) {}
  OSAO_Event(const OSAO_Event& other) = default;
  OSAO_Event& operator=(const OSAO_Event& other) = default;

  bool IsDefined() const { return getState() != STATE_UNDEF; }
  void setState(SAO_STATE state) { SetInt32("_State", state); }
  SAO_STATE getState() const { return static_cast<SAO_STATE>(GetInt32("_State")); }
  // "STATE_…"; values without a name of their own give "STATE_UNDEF".
  CoreObjects::OString getStateString() const;
  static const char16_t* StateName(std::int32_t state);
  void setCompletionPercent(long percent) { SetInt32("_percent", static_cast<std::int32_t>(percent)); }
  long getCompletionPercent() const { return GetInt32("_percent"); }
  // The definition file's full path, which names the run.
  void setScopeActionFileName(const char16_t* path) { SetStringW("_id", path ? path : u""); }
  CoreObjects::OString getScopeActionFileName() const { return GetOString("_id"); }
  // Now, in seconds since 1970.
  void setEventTimestamp();
  std::int64_t getEventTimestamp() const { return static_cast<std::int64_t>(GetTime("_ts")); }
  void setMsgVersionId(long version) { SetInt32("_mid", static_cast<std::int32_t>(version)); }
  long getMsgVersionId() const { return GetInt32("_mid"); }
  // This process.
  void setOwnerPID();
  long getOwnerPID() const { return GetInt32("_pid"); }
  // The event file it was read from; never written to a file.
  void _setEventFilePath(const char16_t* path) { SetStringW("_efp", path ? path : u""); }
  CoreObjects::OString _getEventFilePath() const { return GetOString("_efp"); }
  void _deleteEventFile() const;
};

// A request to the process "_pid": a value its receiver gives meaning to. Copies share the data.
class OSAO_Control : public CoreObjects::ODataObject {
 public:
  using SAO_CONTROL = std::int32_t;

  OSAO_Control() = default;
  OSAO_Control(const CoreObjects::ODataObject& other) : CoreObjects::ODataObject(other) {}
  OSAO_Control(const OSAO_Control& other) = default;
  OSAO_Control& operator=(const OSAO_Control& other) = default;

  void setControl(SAO_CONTROL control) { SetInt32("_Control", control); }
  SAO_CONTROL getControl() const { return GetInt32("_Control"); }
  void setRecipientPID(long pid) { SetInt32("_pid", static_cast<std::int32_t>(pid)); }
  long getRecipientPID() const { return GetInt32("_pid"); }
};

using LiveEventConsumer = void (*)(OSAO_Event event, long userValue);
using LiveControlConsumer = void (*)(OSAO_Control control, long userValue);

class CScope_LiveMonitor;

class CScopeAction_LiveStatus {
 public:
  CScopeAction_LiveStatus();
  // The copy shares the publish lock, the monitor thread and its cache; it copies the folder, the
  // consumers and the registered process id.
  CScopeAction_LiveStatus(const CScopeAction_LiveStatus& other);
  CScopeAction_LiveStatus& operator=(const CScopeAction_LiveStatus& other);
  // Stops monitoring.
  ~CScopeAction_LiveStatus();

  // The folder "<root>\LiveStatus", made when missing and kept to this user (mode 0700). Kind 2 code 0,
  // or kind 1 with the creation's Win32 error (the folder still counts as set).
  retcode Initialize(const char16_t* rootFolder);
  int IsInitialized() const { return settings_.folder.isEmpty() ? 0 : 1; }
  QString GetFolder() const { return settings_.folder; }

  // Writes the run's event file with the next version; a closed event deletes the file instead.
  // Uninitialised: kind 3 code 0 and nothing written.
  retcode PublishEvent(const char16_t* definitionPath, OSAO_Event event);
  // Writes "control<pid>.slc". Uninitialised: kind 2 code 87.
  retcode PublishControl(long recipientPid, OSAO_Control control);
  // The readable events of the folder; with checkOwners those of ended publishers are deleted and left
  // out.
  CoreObjects::ODataObjectList QueryAvailableEvents(int checkOwners);

  // Each (re)starts the monitor thread with an empty cache; it is watching when the call returns. A
  // control consumer is given only controls written after its registration; older control files for this
  // process id were left for an earlier process and are deleted undelivered.
  void RegisterEventConsumer(LiveEventConsumer consumer, long userValue);
  void RegisterControlConsumer(LiveControlConsumer consumer, long userValue);
  // Stops monitoring and leaves the object uninitialised; the consumers stay stored. A process that took
  // controls deletes any control file left for it.
  void DeRegisterEventConsumer();

  // kill(pid, 0): alive unless it answers ESRCH; pid 0 and below count as ended (kill would test a
  // process group), and so do numbers beyond any process id.
  static bool _isProcessAlive(long pid);

 protected:
  void _registerNotifications(bool start);
  CoreObjects::ODataObjectList _getRegisteredEventsFromDir(bool checkOwners) const;
  retcode _publishEvent(const char16_t* definitionPath, OSAO_Event event);
  retcode _publishControl(long recipientPid, OSAO_Control control);

 private:
  friend class CScope_LiveMonitor;

  // The folder, the consumers and the registered process id: the monitor thread works from a copy.
  struct Settings {
    QString folder;
    LiveEventConsumer eventConsumer = nullptr;
    long eventParam = 0;
    long ownPid = 0;
    LiveControlConsumer controlConsumer = nullptr;
    long controlParam = 0;
    // When the control consumer was registered: older control files are stale.
    timespec controlsSince{};
  };
  Settings settings_;
  // The publish lock, the monitor thread and the known events, shared by copies.
  std::shared_ptr<CScope_LiveMonitor> shared_;
};

// Parses the text form of an event or control file (the bytes of the file): false, with the record left
// empty, for anything that is not one.
bool ReadLiveStatusRecord(std::string_view fileBytes, CoreObjects::ODataObject& record);

}  // namespace LIVE_STATUS_IMPL
