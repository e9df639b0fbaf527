// The scope-action definition as a document: name, description, definition file and folder, the five
// sections (scope, action modules, output, history, schedule) and the stress-load and COM switches. It
// reads and writes the ".ksa" file ("3.00", falling back to the "2.00" reader) and the in-memory "xmldef"
// form, and names new files "<name>.ksa", then "<name> (n).ksa". The scope-action document of the engine
// builds on it. One thread at a time; the COM switch is process-wide and atomic.
#pragma once

#include <QString>
#include <atomic>

#include "core/dataobject.h"
#include "core/retcode.h"
#include "platform/win32/types.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/output.h"
#include "scopeaction/model/schedule.h"
#include "scopeaction/model/scope.h"

class KesDOG;

class KesScopeActionDefinition {
 public:
  KesScopeActionDefinition() = default;
  virtual ~KesScopeActionDefinition() = default;
  KesScopeActionDefinition(const KesScopeActionDefinition&) = delete;
  KesScopeActionDefinition& operator=(const KesScopeActionDefinition&) = delete;

  // Empty texts, every section at its defaults, stress-load test off.
  void Reset();
  // Name, description, path, folder and the five sections; not the stress-load settings.
  void Copy(const KesScopeActionDefinition* other);

  QString getSAO_Name() const { return name_; }
  // Sets the name; a changed name (case aside) moves the derived file name along.
  void setSAO_Name(const char16_t* name);
  QString getSAO_Description() const { return description_; }
  void setSAO_Description(const char16_t* description);
  QString getSAO_DefinitionDir() const { return folder_; }
  // Sets the folder and derives the path in it afresh.
  void setSAO_DefinitionDir(const char16_t* folder);
  // The path; derived from the folder and name first when empty.
  QString getSAO_DefinitionFilePath();
  // Sets the path and the folder to its folder part.
  void setSAO_DefinitionFilePath(const char16_t* path);

  void EnableStressLoadTest(int enable, DWORD count);
  void ClearStressLoadTest() { stressLoad_ = 0; }
  int IsStressLoadTest() const { return stressLoad_; }
  DWORD GetStressLoadCount() const { return stressLoadCount_; }
  static void SetComIniMTA(int on) { comMTA_.store(on); }
  static int IsComIniMTA() { return comMTA_.load(); }

  SAO_Scope* GetScope() { return &m_Scope; }
  SAO_ActionModules* GetActionModules() { return &m_ActionModules; }
  SAO_Output* GetOutput() { return &m_Output; }
  SAO_History* GetHistory() { return &m_History; }
  SAO_Schedule* GetSchedule() { return &m_Schedule; }

  // The definition file: 0, a section's or the document's code, 0x80090005 without a prolog name, 50
  // for a format neither "3.00" nor "2.00". A failed load leaves later sections as they were.
  DWORD LoadReportObject(const char16_t* path, int loadScopeObjects, int loadActionModules, int legacyCipher);
  // Where and why the last LoadReportObject found its file no XML; empty when it was or the load failed
  // otherwise.
  QString LoadError() const { return loadError_; }
  DWORD SaveReportObject();
  // The "xmldef" text form: the same document without a path; "3.00" only.
  retcode LoadScopeActionObject(CoreObjects::ODataObject source, int loadScopeObjects, int loadActionModules);
  retcode SaveScopeActionObject(CoreObjects::ODataObject target);

  // The schedule's task under this definition's name and path.
  ITask* getSAO_ScheduleTask();
  HRESULT updateSAO_ScheduleTask() { return m_Schedule.updateScheduleTask(); }
  void cancelUpdateSAO_Task() { m_Schedule.cancelUpdateTask(); }
  void deleteSAO_ScheduleTask() { m_Schedule.deleteScheduleTask(); }

  // 0 stays 0; any other Win32 code becomes code OR 0x80070000.
  static HRESULT hrVal(DWORD code) { return SAO_Scope::hrVal(code); }

 protected:
  // The prolog and the version element: 0x80090005 without a name, 1828 unless "fileFormat" is exactly
  // the given version.
  DWORD LoadProlog(KesDOG* document, const char16_t* version);
  DWORD LoadReportObject_v2(const char16_t* path, int loadScopeObjects);
  // "saoVersion" and the five sections, in their order; the first failure.
  DWORD SaveSections(KesDOG* document) const;
  // Derives the path from the folder and the name when it is empty, or when the name changed and the
  // file name no longer matches it; an existing file makes it try "<name> (1).ksa", "<name> (2).ksa" ...
  void ValidateSaveDataPath(int nameChanged);

  SAO_Scope m_Scope;
  SAO_ActionModules m_ActionModules;
  SAO_Output m_Output;
  SAO_History m_History;
  SAO_Schedule m_Schedule;

 private:
  QString name_;
  QString description_;
  QString path_;
  QString folder_;
  QString loadError_;
  int stressLoad_ = 0;
  DWORD stressLoadCount_ = 0;

  static std::atomic<int> comMTA_;
};
