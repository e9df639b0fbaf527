// KesBase's child objects: one item a computer holds (an environment variable, a file or folder, a drive
// map, a printer, a process, a startup program, a program, a registry key or value, a service, a share, an
// update or an update-history entry), made by the computer's name and handed its record with FromHandle.
// data() gives a fresh copy of the record on every call; the process child answers through its getters and
// fields instead. The file and registry children also keep the accessible-path lists the scope actions
// may list, and read and write their definition strings "path|display|recurse" (a "\" before "\" or "|"
// keeps it literal). The exec_ members act on the item through their row of the computer object, bound
// by the child's computer name for the call.
//
// Thread-safety: a child belongs to one thread at a time. The accessible-path lists are read and written
// through the registry, which is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "collectors/processes.h"
#include "core/timestamp.h"
#include "platform/win32/types.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

// The kinds of child.
enum KES_CHILDTYPE : int {
  KES_CHILD_ENVVARIABLE = 1,
  KES_CHILD_FILE = 2,
  KES_CHILD_NETWORKMAP = 3,
  KES_CHILD_PRINTER = 4,
  KES_CHILD_PROCESS = 5,
  KES_CHILD_STARTUP = 6,
  KES_CHILD_PROGRAM = 7,
  KES_CHILD_REGISTRY = 8,
  KES_CHILD_SERVICE = 9,
  KES_CHILD_SHARE = 10,
  KES_CHILD_WUSUPDATE = 11,
  KES_CHILD_WUSHISTORY = 12,
};

class CKesChildObject {
 public:
  explicit CKesChildObject(const QString& computer) : computer_(computer) {}
  CKesChildObject(const CKesChildObject&) = delete;
  CKesChildObject& operator=(const CKesChildObject&) = delete;
  virtual ~CKesChildObject() = default;

  virtual int kind() const = 0;
  // The item's name.
  virtual QString get_Name() const = 0;
  // A fresh copy of the item's record; an empty bag for a child without one.
  virtual CoreObjects::ODataObject data() const = 0;
  // The computer the item belongs to.
  const QString& computer() const { return computer_; }

 private:
  QString computer_;
};

// A child that holds one record of class Record, whose text key NameKey names it.
template <typename Record, int Kind>
class CKesRecordChild : public CKesChildObject {
 public:
  using CKesChildObject::CKesChildObject;
  // Keeps a copy of the record; later changes to the caller's record do not reach the child.
  void FromHandle(const Record& record) { record_ = Record(Copy(record)); }
  int kind() const override { return Kind; }
  CoreObjects::ODataObject data() const override { return Copy(record_); }
  Record record() const { return Record(Copy(record_)); }

 protected:
  QString Text(const char* key) const;
  // Every value as stored: some records write a shorter form of their own when serialised.
  static CoreObjects::ODataObject Copy(const CoreObjects::ODataObject& bag) { return CoreObjects::ODataObject(bag).Clone(); }
  Record record_;
};

namespace kesbase_children {
QString TextOf(const CoreObjects::ODataObject& bag, const char* key);
}

template <typename Record, int Kind>
QString CKesRecordChild<Record, Kind>::Text(const char* key) const {
  return kesbase_children::TextOf(record_, key);
}

class CKesComputerEnvVariable
    : public CKesRecordChild<Services::KCoS::Operator::OEnvVariable, KES_CHILD_ENVVARIABLE> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  // Acts on the computer through its own row there (see CKesComputer): the variable's owner names a user
  // variable, else a system one.
  HRESULT exec_DeleteObject();
  HRESULT exec_SetValue(const QString& value);
};

class CKesComputerNetworkMap : public CKesRecordChild<Services::KCoS::Operator::OMacDrive, KES_CHILD_NETWORKMAP> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("DevName"); }
  HRESULT exec_DeleteObject();
  HRESULT exec_SetPersistent();
  HRESULT exec_SetNonPersistent();
};

class CKesComputerPrinter : public CKesRecordChild<Services::KCoS::Operator::OPrinter, KES_CHILD_PRINTER> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  // A queue of the computer is deleted; a user's connection is removed.
  HRESULT exec_DeleteObject();
  HRESULT exec_Share(const QString& shareName);
  HRESULT exec_UnShare();
};

class CKesComputerProcessStartup
    : public CKesRecordChild<Services::KCoS::Operator::OWinStartupProgram, KES_CHILD_STARTUP> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  HRESULT exec_DeleteObject();
  // Moves the entry into its switched-off place, or back; nothing of it is lost.
  HRESULT exec_Disable();
  HRESULT exec_ReEnable();
};

class CKesComputerProgram : public CKesRecordChild<Services::KCoS::Operator::OSoftwareProduct, KES_CHILD_PROGRAM> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  HRESULT exec_UnInstall();
  HRESULT exec_Repair();
};

class CKesComputerService : public CKesRecordChild<Services::KCoS::Operator::OMacService, KES_CHILD_SERVICE> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  // Uninstalls the service.
  HRESULT exec_DeleteObject();
  HRESULT exec_Start(int wait, unsigned long timeoutMs);
  HRESULT exec_Stop(int wait, unsigned long timeoutMs);
  HRESULT exec_Restart(unsigned long timeoutMs);
};

class CKesComputerShare : public CKesRecordChild<Services::KCoS::Operator::OMacShare, KES_CHILD_SHARE> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  HRESULT exec_DeleteObject();
};

class CKesWusUpdate : public CKesRecordChild<Services::KCoS::Operator::OMacWUS_Update, KES_CHILD_WUSUPDATE> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Title"); }
};

class CKesWusHistory : public CKesRecordChild<Services::KCoS::Operator::OMacWUS_History, KES_CHILD_WUSHISTORY> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Title"); }
};

// A path definition string: the path, the name shown for it and whether what lies below is included.
struct KesPathDefinition {
  QString path;
  QString display;
  bool recurse = false;
  bool operator==(const KesPathDefinition&) const = default;
};

// "path|display|recurse" with "\\" and "\|" inside the texts. False, with `out` cleared, for text with
// other than three fields, an empty path, a recurse field other than "0" or "1", or a "\" before
// anything but "\" or "|" (or at the end). An empty display reads as the path.
bool ParsePathDefinition(const QString& text, KesPathDefinition& out);
QString MakePathDefinition(const KesPathDefinition& definition);

class CKesComputerFileObject
    : public CKesRecordChild<Services::KCoS::Operator::OFileSystemObject, KES_CHILD_FILE> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  // "Directory" or "File".
  QString get_OType() const;
  // "ObjPath\Name": where the item lies on its computer.
  QString get_FullPath() const;
  // Delete the item through its computer's file rows, acting as the run-as choice says.
  HRESULT exec_DeleteFileObject(Services::KCoS::Operator::ORunAsMode runAs);
  HRESULT exec_DeleteDirObject(int failIfNotEmpty, int allowSystemFolders,
                               Services::KCoS::Operator::ORunAsMode runAs);

  static bool ParseObjpathDefString(const QString& text, QString& path, QString& display, bool& recurse);
  static QString MakeObjpathDefString(const QString& path, const QString& display, bool recurse);
  // The definition strings under the application key's "fileSysPrefObjs\RootObjects", in order; empty
  // when there are none.
  static QStringList LoadAccessiblePaths();
  // The same list for a caller that writes it back whole: the Win32 code of the first entry that cannot be
  // read as a text (ERROR_INVALID_DATA for a value of another type), so that nothing unread is lost.
  static DWORD ReadAccessiblePaths(QStringList& definitions);
  // Replaces the list; the Win32 code of the registry.
  static DWORD SaveAccessiblePaths(const QStringList& definitions);
};

class CKesComputerRegistryObject
    : public CKesRecordChild<Services::KCoS::Operator::ORegistryObject, KES_CHILD_REGISTRY> {
 public:
  using CKesRecordChild::CKesRecordChild;
  QString get_Name() const override { return Text("Name"); }
  // "REG_SZ", "REG_DWORD" ... of a value's "Type"; "" for a key.
  QString get_TypeName() const;
  // A REG_DWORD or REG_QWORD value's number (its low 32 bits); 0 for anything else.
  DWORD get_dataNum() const;

  static bool ParseKeypathDefString(const QString& text, QString& path, QString& display, bool& recurse);
  static QString MakeKeypathDefString(const QString& path, const QString& display, bool recurse);
  // Under the application key's "regPrefObjs".
  static QStringList LoadAccessibleRegKeys();
  // As ReadAccessiblePaths.
  static DWORD ReadAccessibleRegKeys(QStringList& definitions);
  static DWORD SaveAccessibleRegKeys(const QStringList& definitions);
};

// One running process, read through its getters and fields.
class CKesComputerProcess : public CKesChildObject {
 public:
  using CKesChildObject::CKesChildObject;
  void FromHandle(const kes::collectors::CKesProcessItem& item);
  int kind() const override { return KES_CHILD_PROCESS; }
  QString get_Name() const override;
  CoreObjects::ODataObject data() const override { return {}; }

  HRESULT get_Name(QString& out) const;
  // "DOMAIN\user" of the process's owner.
  HRESULT get_UserID(QString& out) const;
  HRESULT get_BinaryPath(QString& out) const;
  HRESULT get_CmdLineParams(QString& out) const;
  HRESULT get_WindowsTitle(QString& out) const;
  HRESULT get_ProductName(QString& out) const;
  HRESULT get_ProductDescription(QString& out) const;
  HRESULT get_ProductVersion(QString& out) const;
  HRESULT get_ProductCompanyName(QString& out) const;
  // An empty stamp when the creation time is not known.
  HRESULT get_CreationTime(KESTIMESTAMP& out) const;
  // Ends the process.
  HRESULT exec_DeleteObject();

  DWORD m_dwPID = 0;
  DWORD m_dwParentPID = 0;
  DWORD m_dwSessionID = 0;
  DWORD m_dwBasePriority = 0;
  DWORD m_dwPageFaults = 0;
  DWORD m_dwCPUUsage = 0;
  DWORD m_dwWorkingSetKB = 0;
  DWORD m_dwIOWritesKB = 0;
  DWORD m_dwHandleCount = 0;
  DWORD m_dwUserObjects = 0;
  DWORD m_dwGDIObjects = 0;

 private:
  kes::collectors::CKesProcessItem item_;
};

// Children handed to the caller, owned by the list.
class CKesChildObjectList {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  CKesChildObject* at(std::size_t i) const { return items_.at(i).get(); }
  void push_back(std::unique_ptr<CKesChildObject> child) { items_.push_back(std::move(child)); }
  // Hands the child's ownership to the caller, leaving a null place.
  std::unique_ptr<CKesChildObject> take(std::size_t i) { return std::move(items_.at(i)); }
  void clear() { items_.clear(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<CKesChildObject>> items_;
};
