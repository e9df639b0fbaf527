// Where a scope action writes and what follows a run (SAO_Output, the "Output" section), and what the
// last run left behind (SAO_History, the "History" section): status, time, accounts, node counts, mode,
// the console file and the last report of each format. Plain values; one thread at a time.
#pragma once

#include <QString>

#include "core/timestamp.h"
#include "platform/win32/types.h"
#include "scopeaction/model/types.h"

class KesDOG;

class SAO_Output {
 public:
  SAO_Output() = default;
  virtual ~SAO_Output() = default;
  SAO_Output(const SAO_Output&) = default;
  SAO_Output& operator=(const SAO_Output&) = default;

  void Reset() { *this = SAO_Output(); }
  void Copy(const SAO_Output* other) {
    if (other) *this = *other;
  }

  void SetOutputFolder(const char16_t* folder);
  void SetAutoOpen(int on) { autoOpen_ = on; }
  int IsAutoOpen() const { return autoOpen_; }
  void SetAutoCloseWnd(int on) { closeWindow_ = on; }
  int IsAutoCloseWnd() const { return closeWindow_; }
  void SetConvertType(SAO_CONVERTYPE type) { convertType_ = type; }
  SAO_CONVERTYPE GetConvertType() const { return convertType_; }
  void SetPostExecCmd(const char16_t* command);
  QString GetPostExecCmd() const { return postExecCmd_; }

  // With expand 0 the folder as set. Otherwise the folder (the central client's output folder for
  // "Riruz Ivaredu d8\Reports" when none is set) followed by "\<subFolder>" in its file-safe form
  // (Uxfiles::NormalizeNameForFile), created with its parents.
  QString GetOutputFolder(int expand, const char16_t* subFolder) const;
  // The same expanded folder, left as it is on disk: for looking up what a run left there.
  QString GetOutputFolderPath(const char16_t* subFolder) const;

  DWORD Save(KesDOG* document) const;
  // Defaults first; 0x80090005 without an "Output" section.
  DWORD Load(KesDOG* document);

  bool operator==(const SAO_Output&) const = default;

 private:
  QString outputFolder_;
  SAO_CONVERTYPE convertType_ = SCVT_HTML_REPORT;
  int autoOpen_ = 1;
  int closeWindow_ = 1;
  QString postExecCmd_;
};

class SAO_History {
 public:
  SAO_History() = default;
  virtual ~SAO_History() = default;
  SAO_History(const SAO_History&) = default;
  SAO_History& operator=(const SAO_History&) = default;

  // Everything cleared but the last output folder.
  void Reset();
  void Copy(const SAO_History* other) {
    if (other) *this = *other;
  }

  int IsDefined() const { return lastExecuted_.IsValid() ? 1 : 0; }
  const KESTIMESTAMP* GetLastExecDate() const { return &lastExecuted_; }
  // The stamp's text by a strftime pattern (null: the default); "Undefined" when there was no run.
  QString GetLastExecDateStr(const char16_t* format) const;

  LONG GetLastStatus() const { return lastStatus_; }
  // The stored text, else the system's text of the status.
  QString GetLastStatusStr() const;
  // Keeps the text, or the system's text of the status when the text is null or empty.
  void SetLastRunExecStatus(LONG status, const char16_t* text);

  QString GetLastDuration() const { return duration_; }
  QString GetLastExecutionAccount() const { return executionAccount_; }
  QString GetLastCredentialUsed() const { return credentialUsed_; }
  void SetExecCredentialUsed(const char16_t* account);
  DWORD GetLastFailedNodeCount() const { return failedNodes_; }
  DWORD GetLastGrandTotalNodeCount() const { return grandTotalNodes_; }
  DWORD GetLastTotalNodeCount() const { return processedNodes_; }
  KSAS_DATAMODE GetLastExecMode() const { return lastExecMode_; }
  SAO_CONVERTYPE GetLastReportFormat() const { return lastReportFormat_; }

  void SetLastOutputFolder(const char16_t* folder);
  QString GetLastOutputFolder() const { return lastOutputFolder_; }
  void SetConsoleFilePath(const char16_t* path);
  QString GetConsoleFilePath() const { return consoleFilePath_; }
  // Opens the console file with the shell's "open": 0 once opened, the shell's value when it failed, 2
  // without a console file or when it is missing. The window is the owner, unused here.
  DWORD OpenConsoleFilePath(void* window) const;

  // The last report format becomes format; formats 1 to 4 also keep the path and the file's time.
  void SetGeneratedReportFilePath(SAO_CONVERTYPE format, const char16_t* path);
  // Format 0 is the last report format; empty for a format without a slot.
  QString GetGeneratedReportFilePath(SAO_CONVERTYPE format) const;
  // The file time of the format's slot (format 0: the last report format); cleared without a slot.
  KESTIMESTAMP GetGeneratedReportFileTime(SAO_CONVERTYPE format) const;
  void ResetGeneratedReportFilePath();
  // Non-zero when the format's slot names an existing file.
  int IsGeneratedReportValid(SAO_CONVERTYPE format) const;

  // What the run driver records at the end of a run.
  void SetLastExecuted(const KESTIMESTAMP& when) { lastExecuted_ = when; }
  void SetLastDuration(const char16_t* text);
  void SetLastExecutionAccount(const char16_t* account);
  void SetNodeCounts(DWORD grandTotal, DWORD processed, DWORD failed);
  void SetLastExecMode(KSAS_DATAMODE mode) { lastExecMode_ = mode; }

  DWORD Save(KesDOG* document) const;
  // Resets first; 0x80090005 without a "History" section.
  DWORD Load(KesDOG* document);

 private:
  struct ReportSlot {
    QString path;
    KESTIMESTAMP time;
  };
  // The slot of formats 1 to 4 (0: the last report format), else null.
  const ReportSlot* Slot(SAO_CONVERTYPE format) const;
  ReportSlot* Slot(SAO_CONVERTYPE format) {
    return const_cast<ReportSlot*>(static_cast<const SAO_History*>(this)->Slot(format));
  }

  KSAS_DATAMODE lastExecMode_ = KSAS_NORMAL;
  KESTIMESTAMP lastExecuted_;
  QString executionAccount_;
  QString credentialUsed_;
  DWORD grandTotalNodes_ = 0;
  DWORD processedNodes_ = 0;
  DWORD failedNodes_ = 0;
  QString lastOutputFolder_;
  QString consoleFilePath_;
  SAO_CONVERTYPE lastReportFormat_ = SCVT_NONE;
  ReportSlot text_;
  ReportSlot excel_;
  ReportSlot htmlReport_;
  ReportSlot htmlDataSheet_;
  QString duration_;
  LONG lastStatus_ = 0;
  QString lastStatusText_;
};
