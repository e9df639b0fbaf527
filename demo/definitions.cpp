#include "demo/definitions.h"

#include "demo/temppaths.h"

#include <iterator>
#include <memory>

#include "outside/kesbase/uxfiles.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/definition.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/baseobject.h"

namespace kes::demo {
namespace {

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// Errors of a step, carried out of the builder with the step's code.
struct Refused {
  unsigned long code;
  QString message;
};

class Builder {
 public:
  explicit Builder(const QString& domainDn) : domainDn_(domainDn) {
    const SAO_RUNTIME_CLASS* computerClass = SAO_GetObjectClass(u"SA_ComputerObject");
    if (!computerClass) throw Refused{0x80040154, QStringLiteral("no computer scope-object class is registered")};
    made_ = computerClass->CreateObject();
    computer_ = dynamic_cast<SA_baseObject*>(made_.get());
    if (!computer_) throw Refused{0x80040154, QStringLiteral("the computer class makes no scope object")};
  }

  SAO_ACTION_ITEM Item(const QString& path, SAO_ACTION_ITEM_TYPE type) {
    SAO_ACTION_ITEM item;
    if (computer_->Find_Property(W(path), type, &item) != 1)
      throw Refused{0x80070490, QStringLiteral("the computer offers no member \"%1\"").arg(path)};
    item.actionType = type;
    return item;
  }
  void Report(SAO_ActionModule& module, const QStringList& paths) {
    for (const QString& path : paths) {
      const SAO_ACTION_ITEM item = Item(path, SAIT_REPORT);
      module.GetActions()->AddAction(&item);
    }
  }
  void Execute(SAO_ActionModule& module, const QString& path) {
    const SAO_ACTION_ITEM item = Item(path, SAIT_EXECUTE);
    module.GetActions()->AddAction(&item);
  }
  void Condition(SAO_ActionModule& module, const QString& path, SA_CONDITION_TYPE type, const QString& value) {
    SAO_MEMBER member = Item(path, SAIT_REPORT);
    if (FAILED(member.SetValueAsString(W(value))))
      throw Refused{0x80070057, QStringLiteral("\"%1\" does not take the value \"%2\"").arg(path, value)};
    module.GetConditions()->Add(member, type, CS_ANY_INSTANCE);
  }

  QString Ldap(const QString& relative) const { return QStringLiteral("LDAP://") + relative + u',' + domainDn_; }
  // A container with its sub-containers, or a group whose members (nested ones too) are taken.
  void Source(KesScopeActionDefinition& definition, const QString& relative, bool group) const {
    SAO_SCP_OBJECT record;
    record.Type = group ? SOT_BINDSTRING : SOT_CONTAINER;
    (group ? record.object.BindString : record.container.BindString) = Ldap(relative);
    record.object.IsGroup = group ? 1 : 0;
    record.container.RecurseSubDirectory = group ? 0 : 1;
    definition.GetScope()->AddScopeObject(record, u"Demo network");
  }

 private:
  QString domainDn_;
  std::unique_ptr<SAO_RuntimeObject> made_;
  SA_baseObject* computer_ = nullptr;
};

void Start(KesScopeActionDefinition& definition, const QString& folder, const QString& outputFolder, const QString& name,
           const QString& description, SAO_CONVERTYPE convert) {
  definition.Reset();
  definition.setSAO_DefinitionDir(W(folder));
  definition.setSAO_Name(W(name));
  definition.setSAO_Description(W(description));
  definition.GetScope()->SetScopeType(ST_COMPUTERS);
  SAO_Output* output = definition.GetOutput();
  // The run keeps its record in a folder of the definition's name below this one.
  output->SetOutputFolder(W(outputFolder));
  output->SetConvertType(convert);
  output->SetAutoOpen(0);
}

SAO_ActionModule& Module(KesScopeActionDefinition& definition, const QString& name, const QString& description) {
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(W(name));
  module->SetDescription(W(description));
  module->SetScopeType(ST_COMPUTERS);
  return *definition.GetActionModules()->AddModule(std::move(module));
}

void Save(KesScopeActionDefinition& definition, const QString& file) {
  definition.setSAO_DefinitionFilePath(W(file));
  if (const DWORD err = definition.SaveReportObject())
    throw Refused{err, QStringLiteral("cannot write %1").arg(file)};
}

// The display names of the temporary folders' accessible paths, as the file-system class names their members.
QString TempMember(int drive) {
  const QString definition = QString::fromLatin1(kTemporaryFolderPaths[drive]);
  return QStringLiteral("File System.") + definition.section(u'|', 1, 1) + u'.';
}

// "C:" of "C:\\Temp|...".
QString TempDrive(int drive) { return QString::fromLatin1(kTemporaryFolderPaths[drive]).left(2); }

}  // namespace

QStringList definitionFiles() {
  return {QStringLiteral("Demo Inventory.ksa"), QStringLiteral("Demo Low Disk.ksa"), QStringLiteral("Demo Spooler.ksa")};
}

QStringList temporaryFolderPaths() {
  QStringList paths;
  for (const char* path : kTemporaryFolderPaths) paths << QString::fromLatin1(path);
  return paths;
}

unsigned long writeDefinitions(const QString& folder, const QString& outputFolder, const QString& domainDn, QString& error) {
  error.clear();
  try {
    Builder b(domainDn);
    if (!Uxfiles::MakeDirectory(folder))
      throw Refused{kes::win32::getLastError(), QStringLiteral("cannot make the folder %1").arg(folder)};
    const QStringList files = definitionFiles();
    KesScopeActionDefinition d;

    Start(d, folder, outputFolder, QStringLiteral("Demo Inventory"),
          QStringLiteral("What the workstations and laptops run: system, memory, drives, processors and software"),
          SCVT_HTML_REPORT);
    b.Source(d, QStringLiteral("OU=Workstations"), false);
    b.Source(d, QStringLiteral("OU=Laptops"), false);
    SAO_ActionModule& inventory = Module(d, QStringLiteral("Inventory"), QStringLiteral("Reports every computer's facts"));
    b.Report(inventory, {QStringLiteral("OS Display Name"), QStringLiteral("Service Pack"),
                         QStringLiteral("Total Physical RAM (KB)"), QStringLiteral("Available Physical RAM (KB)"),
                         QStringLiteral("Processors.Name"), QStringLiteral("Local Drives.Device Name"),
                         QStringLiteral("Local Drives.Drive Capacity (MB)"),
                         QStringLiteral("Local Drives.Available Space (Percent)"),
                         QStringLiteral("Software Products.Product Name"), QStringLiteral("Software Products.Product Version")});
    Save(d, folder + u'\\' + files[0]);

    Start(d, folder, outputFolder, QStringLiteral("Demo Low Disk"),
          QStringLiteral("Frees space where a drive has less than 15 % left: its temporary files are deleted"),
          SCVT_HTML_REPORT);
    b.Source(d, QStringLiteral("OU=Workstations"), false);
    b.Source(d, QStringLiteral("OU=Laptops"), false);
    b.Source(d, QStringLiteral("OU=Servers"), false);
    // One module a drive: a computer without that drive meets no condition, so its missing temporary folder
    // is not an error, and only a low drive's own folder is emptied.
    for (int drive = 0; drive < static_cast<int>(std::size(kTemporaryFolderPaths)); ++drive) {
      const QString letter = TempDrive(drive);
      SAO_ActionModule& lowDisk = Module(d, QStringLiteral("Low Disk (%1)").arg(letter),
                                         QStringLiteral("Deletes the temporary files of %1 when it is low").arg(letter));
      b.Condition(lowDisk, QStringLiteral("Local Drives.Device Name"), SCT_EQUAL, letter);
      b.Condition(lowDisk, QStringLiteral("Local Drives.Available Space (Percent)"), SCT_LESS, QStringLiteral("15"));
      b.Report(lowDisk, {QStringLiteral("Local Drives.Device Name"), QStringLiteral("Local Drives.Available Space (Percent)"),
                         TempMember(drive) + QStringLiteral("Name")});
      b.Execute(lowDisk, TempMember(drive) + QStringLiteral("Delete File Instance"));
    }
    Save(d, folder + u'\\' + files[1]);

    Start(d, folder, outputFolder, QStringLiteral("Demo Spooler"),
          QStringLiteral("Starts the print spooler where it is stopped, on the desktops of the nested group Office Printing"),
          SCVT_HTML_REPORT);
    b.Source(d, QStringLiteral("CN=Office Printing,CN=Groups"), true);
    SAO_ActionModule& spooler = Module(d, QStringLiteral("Spooler"), QStringLiteral("Starts a stopped print spooler"));
    b.Condition(spooler, QStringLiteral("Software Services.Name"), SCT_EQUAL, QStringLiteral("Spooler"));
    b.Condition(spooler, QStringLiteral("Software Services.Status"), SCT_EQUAL, QStringLiteral("Stopped"));
    b.Report(spooler, {QStringLiteral("Software Services.Name"), QStringLiteral("Software Services.Status")});
    b.Execute(spooler, QStringLiteral("Software Services.Start Instance"));
    Save(d, folder + u'\\' + files[2]);
    return 0;
  } catch (const Refused& refused) {
    error = refused.message;
    return refused.code;
  }
}

}  // namespace kes::demo
