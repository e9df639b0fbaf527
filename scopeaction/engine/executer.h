// KesScopeActionExecuter: runs one scope action on a few named targets for a program's user-interface
// thread, waiting for the end while the host's message pump keeps the window responsive, and turns the
// run record into an execution report or a report text. One thread at a time; the abort flag given to
// Execute may be set from any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "core/retcode.h"
#include "scopeaction/engine/scopeaction.h"

class KesScopeActionExecuter {
 public:
  // One pass of the host's message pump during a run: 0 asks for the run to be cancelled (Esc when
  // escCancels is set, or the application quitting), anything else lets it go on. Keyboard and
  // mouse-button input is swallowed when discardInput is set.
  using MessagePump = std::function<int(int escCancels, int discardInput)>;

  KesScopeActionExecuter();
  ~KesScopeActionExecuter();
  KesScopeActionExecuter(const KesScopeActionExecuter&) = delete;
  KesScopeActionExecuter& operator=(const KesScopeActionExecuter& other);

  void LoadScopeAction(const KesScopeAction* action);
  DWORD LoadScopeAction(const char16_t* definitionPath);
  // Every scope entry is replaced by one entry per target, resolved by its bind string.
  void SetScopeTarget(const char16_t* target, SCOPE_TYPE type);
  void SetScopeTargets(const QStringList* targets, SCOPE_TYPE type);
  BOOL HasReportItems() const;
  BOOL HasExecItems() const;
  BOOL HasSetItems() const;
  QString GetOutputFolderFinal() const;
  // Makes the folder when missing (its error, changing nothing, when that fails) and sets it as the
  // output folder; with reset the history and the data of the last run are cleared.
  DWORD SetOutputFolder(const char16_t* folder, int reset);

  // Without a pump the run is awaited without one; the host sets it once.
  void SetMessagePump(MessagePump pump) { pump_ = std::move(pump); }
  // Runs the scope action and returns when it has ended: 0, the start error, or 995 once a run stopped by
  // the abort flag or the pump has been cancelled.
  DWORD Execute(LONG* abortFlag, int autoInstallAgents, int autoUpdateAgents, int promptWhenNotAutomatic,
                int promptAltCredentials, int escCancels);

  // The last run's report in the format, opened with the shell's "open".
  DWORD ShowReport(SAO_CONVERTYPE type, void* parentWindow);
  BOOL IsReportEmpty();
  retcode HasError(int* hasError);
  retcode CompileExecutionReport(QString* text);
  retcode CompileReportString(SAO_CONVERTYPE type, QString* text);

  static retcode CompileExecutionReportAsFile(const QString& recordFolder, const QString& name, QString* path);
  static retcode CompileExecutionReport(const QString& recordFolder, const QString& name, QString* text);
  // Types 0 (the XML export), 3 (text) and 5 (bare text); kind 2, code 13 for the others.
  static retcode CompileReportAsTxtFile(const QString& recordFolder, const QString& name, QString* path,
                                        SAO_CONVERTYPE type);
  static retcode CompileReportString(const QString& recordFolder, const QString& name, SAO_CONVERTYPE type,
                                     QString* text);
  // The scope section of a definition file as XML: its non-empty children, wrapped in one "KESTRAVA"
  // element when there are two or more. 0 with an empty text when the file has no scope section.
  static DWORD getSAXMLfileBody(const char16_t* definitionPath, QString* body);

  KesScopeAction* GetScopeAction() { return &action_; }

 private:
  int ProcessAppMessages(int escCancels, int discardInput);

  KesScopeAction action_;
  MessagePump pump_;
};
