// The commands beside the run: reports of the last run, the schedule, and the live status of this
// computer's runs.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "console/commands.h"
#include "platform/machine/clock.h"
#include "platform/text/qstring.h"
#include "scopeaction/engine/record/runlock.h"
#include "platform/tasks/schedule.h"
#include "scopeaction/engine/executer.h"
#include "scopeaction/engine/livestatus.h"
#include "scopeaction/engine/record/database.h"

namespace kesconsole {

namespace {

using LIVE_STATUS_IMPL::CScopeAction_LiveStatus;
using LIVE_STATUS_IMPL::OSAO_Control;
using LIVE_STATUS_IMPL::OSAO_Event;

int Fail(const std::string& message) {
  std::fprintf(stderr, "kesconsole: %s\n", message.c_str());
  return kExitFailed;
}

std::string Hex(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// A code in words, with the code after them: "... (0x000000B7)".
std::string InWords(DWORD code) {
  QString words = Uxwin32::GetErrorString(static_cast<HRESULT>(code)).simplified();
  while (words.endsWith(u'.')) words.chop(1);
  return words.isEmpty() ? Hex(static_cast<long>(code)) : S(words) + " (" + Hex(static_cast<long>(code)) + ")";
}

SAO_CONVERTYPE ConvertType(ReportFormat format) {
  switch (format) {
    case ReportFormat::Datasheet: return SCVT_HTML_DATASHEET;
    case ReportFormat::Html: return SCVT_HTML_REPORT;
    case ReportFormat::Text: return SCVT_TEXT;
    case ReportFormat::Excel: return SCVT_EXCEL;
    case ReportFormat::Bare: return SCVT_TEXT_BARE;
    default: return SCVT_NONE;
  }
}

// Reads one to `most` decimal digits at `at`: no blank, sign or other character counts as one.
bool Digits(std::string_view text, std::size_t& at, std::size_t most, unsigned& value) {
  std::size_t end = at;
  while (end < text.size() && end - at < most && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at) return false;
  value = 0;
  for (; at < end; ++at) value = value * 10 + static_cast<unsigned>(text[at] - '0');
  return true;
}

// "H:MM" or "HH:MM" from `at` to the end of the text.
bool ClockTime(std::string_view text, std::size_t at, unsigned& hour, unsigned& minute) {
  if (!Digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':') return false;
  return Digits(text, at, 2, minute) && at == text.size();
}

// The first run of a trigger given as "HH:MM" (today) or "YYYY-MM-DD HH:MM".
bool ParseTime(const std::string& text, SYSTEMTIME& out) {
  out = kes::tasks::localTime(kes::machine::fileTimeNow());
  out.wSecond = out.wMilliseconds = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::size_t at = 0;
  if (ClockTime(text, 0, hour, minute)) {
  } else if (Digits(text, at, 4, year) && at < text.size() && text[at++] == '-' && Digits(text, at, 2, month) &&
             at < text.size() && text[at++] == '-' && Digits(text, at, 2, day) && at < text.size() &&
             (text[at] == ' ' || text[at] == 'T') && ClockTime(text, at + 1, hour, minute) && year >= 1601 &&
             year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
    out.wYear = static_cast<WORD>(year);
    out.wMonth = static_cast<WORD>(month);
    out.wDay = static_cast<WORD>(day);
  } else {
    return false;
  }
  if (hour > 23 || minute > 59) return false;
  out.wHour = static_cast<WORD>(hour);
  out.wMinute = static_cast<WORD>(minute);
  // The weekday, and a check that the date exists: the round trip keeps it.
  const SYSTEMTIME back = kes::tasks::localTime(kes::tasks::fileTimeOfLocal(out));
  if (back.wDay != out.wDay || back.wMonth != out.wMonth) return false;
  out.wDayOfWeek = back.wDayOfWeek;
  return true;
}

TASK_TRIGGER MakeTrigger(const SYSTEMTIME& first, Repeat repeat) {
  TASK_TRIGGER trigger = kes::tasks::makeTrigger(repeat == Repeat::Daily    ? TASK_TIME_TRIGGER_DAILY
                                                 : repeat == Repeat::Weekly ? TASK_TIME_TRIGGER_WEEKLY
                                                                            : TASK_TIME_TRIGGER_ONCE);
  trigger.wBeginYear = first.wYear;
  trigger.wBeginMonth = first.wMonth;
  trigger.wBeginDay = first.wDay;
  trigger.wStartHour = first.wHour;
  trigger.wStartMinute = first.wMinute;
  if (repeat == Repeat::Daily) trigger.Type.Daily.DaysInterval = 1;
  if (repeat == Repeat::Weekly) {
    trigger.Type.Weekly.WeeksInterval = 1;
    trigger.Type.Weekly.rgfDaysOfTheWeek = static_cast<WORD>(1u << first.wDayOfWeek);
  }
  return trigger;
}

HRESULT ReplaceTriggers(ITask* task, const TASK_TRIGGER& trigger) {
  WORD count = 0;
  HRESULT hr = task->GetTriggerCount(count);
  while (SUCCEEDED(hr) && count > 0) hr = task->DeleteTrigger(--count);
  if (FAILED(hr)) return hr;
  WORD index = 0;
  ITaskTrigger* added = nullptr;
  hr = task->CreateTrigger(index, &added);
  if (FAILED(hr)) return hr;
  hr = added->SetTrigger(trigger);
  added->Release();
  return hr;
}

bool HasReportData(const QString& folder, const QString& name) {
  nsScopeActionData::CKesSA_Database record;
  return record.initializeRead(folder, name, nullptr).IsSuccess() && record.read_HasReportData();
}

// The run of the process that live status shows as running on this computer.
bool IsScopeActionRun(CScopeAction_LiveStatus& live, long pid) {
  const CoreObjects::ODataObjectList events = live.QueryAvailableEvents(1);
  for (int position = 1; position <= events.GetCount(); ++position) {
    const OSAO_Event event = events.GetAt(position);
    const OSAO_Event::SAO_STATE state = event.getState();
    if (event.getOwnerPID() == pid && state != OSAO_Event::STATE_UNDEF && state != OSAO_Event::STATE_COMPLETED &&
        state != OSAO_Event::STATE_ABORTED && state != OSAO_Event::STATE_CLOSED)
      return true;
  }
  return false;
}

void PrintEvent(const OSAO_Event& event) {
  CoreObjects::OString id = event.getScopeActionFileName();
  std::printf("%-8ld %-18s %3ld%%  %s\n", event.getOwnerPID(), StateWords(event.getState()), event.getCompletionPercent(),
              Printable(kes::text::toQString(id.GetString())).c_str());
  std::fflush(stdout);
}

void OnWatchedEvent(OSAO_Event event, long) { PrintEvent(event); }

// kExitDone, else the exit code after the message.
int Load(const CommandLine& line, KesScopeAction& action) {
  std::string error;
  const int loaded = LoadDefinition(line.definition, action, error);
  if (loaded != kExitDone) std::fprintf(stderr, "kesconsole: %s\n", error.c_str());
  return loaded;
}

}  // namespace

std::string Printable(const QString& text) {
  QString out;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
      out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return S(out);
}

const char* FormatName(SAO_CONVERTYPE type) {
  switch (type) {
    case SCVT_HTML_DATASHEET: return "HTML data-sheet";
    case SCVT_HTML_REPORT: return "HTML";
    case SCVT_EXCEL: return "Excel";
    case SCVT_TEXT: return "text";
    case SCVT_TEXT_BARE: return "bare text";
    default: return "converted";
  }
}

const char* StateWords(OSAO_Event::SAO_STATE state) {
  switch (state) {
    case OSAO_Event::STATE_COMPILING_NODES: return "Listing the nodes";
    case OSAO_Event::STATE_EXECUTING: return "Running";
    case OSAO_Event::STATE_PAUSED: return "Paused";
    case OSAO_Event::STATE_CONVERTING: return "Writing the report";
    case OSAO_Event::STATE_COMPLETED: return "Completed";
    case OSAO_Event::STATE_ABORTED: return "Ended early";
    case OSAO_Event::STATE_CLOSED: return "Closed";
    default: return "Starting";
  }
}

int WriteReport(const CommandLine& line) {
  KesScopeAction action;
  if (const int loaded = Load(line, action); loaded != kExitDone) return loaded;
  const QString name = action.getSAO_Name();
  // Asked before the generator is: it would leave a console error of its own and touch the report folders.
  if (!action.IsExecutionDataAvailable())
    return Fail("\"" + S(name) + "\" has no recorded run to report on: run it first (kesconsole run " +
                ShellWord(line.definition) + ")");
  const QString folder = action.GetHistory()->GetLastOutputFolder();
  // Reports share the record with each other, never with a run that is writing it.
  nsScopeActionData::CKesSA_RunLock hold;
  DWORD holder = 0;
  if (hold.Acquire(folder, nsScopeActionData::CKesSA_RunLock::RLH_REPORT, &holder) == ERROR_SHARING_VIOLATION)
    return Fail(S(nsScopeActionData::CKesSA_RunLock::BusyText(name, holder, folder)) + " Report once it has ended.");
  if (line.format != ReportFormat::Execution && !HasReportData(folder, name))
    return Fail("the last run of \"" + S(name) +
                "\" recorded no report data (no report items, or no node answered); the execution report "
                "(--format execution) says what it did");
  QString path;
  bool kept = true;  // the history took the report's path
  if (line.format == ReportFormat::Xml || line.format == ReportFormat::Execution) {
    const retcode made = line.format == ReportFormat::Xml
                             ? KesScopeActionExecuter::CompileReportAsTxtFile(folder, name, &path, SCVT_NONE)
                             : KesScopeActionExecuter::CompileExecutionReportAsFile(folder, name, &path);
    if (!made.IsSuccess() || path.isEmpty()) return Fail("the report could not be written: " + S(made.GetText()));
  } else {
    LONG abort = 0;
    const DWORD made = action.ExportReport(ConvertType(line.format), &path, &abort, 1, nullptr, 0, nullptr);
    if (made == ERROR_INVALID_DATA) return Fail("\"" + S(name) + "\" has no recorded run to report on");
    if (made != 0) return Fail("the report could not be written: " + InWords(made));
    // The history keeps the report's path: a definition that did not take it is a part not written.
    kept = action.SaveReportObject() == 0;
  }
  std::printf("%s\n", HostPath(path).c_str());
  return kept ? kExitDone : Fail("the report was written, but the history could not be saved into the definition");
}

int Schedule(const CommandLine& line) {
  KesScopeAction action;
  if (const int loaded = Load(line, action); loaded != kExitDone) return loaded;
  SYSTEMTIME first{};
  if (!ParseTime(line.at, first)) {
    std::fprintf(stderr, "kesconsole: --at needs \"HH:MM\" or \"YYYY-MM-DD HH:MM\", not \"%s\"\n", line.at.c_str());
    return kExitUsage;
  }
  const ULONGLONG now = kes::machine::fileTimeNow();
  if (line.repeat == Repeat::Once && kes::tasks::fileTimeOfLocal(first) <= now) {
    const SYSTEMTIME clock = kes::tasks::localTime(now);
    std::fprintf(stderr,
                 "kesconsole: --at %s has passed (it is %04u-%02u-%02u %02u:%02u now): a one-time task would never "
                 "run; give a later time, or --daily or --weekly\n",
                 line.at.c_str(), clock.wYear, clock.wMonth, clock.wDay, clock.wHour, clock.wMinute);
    return kExitUsage;
  }
  SAO_Schedule* schedule = action.GetSchedule();
  // Without --format the runs write the report the definition's own output asks for, unless the schedule
  // already asks for one.
  if (line.format != ReportFormat::None)
    schedule->SetConvertType(ConvertType(line.format));
  else if (schedule->GetConvertType() == SCVT_NONE)
    schedule->SetConvertType(action.GetOutput()->GetConvertType());
  if (line.mode) schedule->SetExecutionMode(static_cast<KSAS_DATAMODE>(*line.mode));
  ITask* task = action.getSAO_ScheduleTask();
  if (!task) return Fail("the scheduled task could not be made");
  HRESULT hr = ReplaceTriggers(task, MakeTrigger(first, line.repeat));
  if (SUCCEEDED(hr)) hr = action.updateSAO_ScheduleTask();
  if (FAILED(hr)) {
    action.cancelUpdateSAO_Task();
    return Fail("the scheduled task could not be saved: " + S(Uxwin32::GetErrorString(hr)));
  }
  if (action.SaveReportObject() != 0) return Fail("the schedule could not be saved into the definition");
  QString trigger;
  KESTIMESTAMP last, next;
  int enabled = 0;
  schedule->getScheduleInfo(&trigger, &last, &next, &enabled);
  const SAO_CONVERTYPE format = schedule->GetConvertType();
  const std::string report = format == SCVT_NONE ? "its runs write no report (--format gives them one)"
                                                 : std::string("its runs write the ") + FormatName(format) + " report";
  std::printf("Scheduled \"%s\": %s; next run %s; %s\n", S(schedule->getTaskName()).c_str(), S(trigger).c_str(),
              S(kes::text::toQString(next.Format(u"%Y-%m-%d %H:%M"))).c_str(), report.c_str());
  return kExitDone;
}

int Unschedule(const CommandLine& line) {
  KesScopeAction action;
  if (const int loaded = Load(line, action); loaded != kExitDone) return loaded;
  if (!action.GetSchedule()->IsDefined()) return Fail("\"" + S(action.getSAO_Name()) + "\" is not scheduled");
  const QString task = action.GetSchedule()->getTaskName();
  action.deleteSAO_ScheduleTask();
  if (action.GetSchedule()->IsDefined()) return Fail("the scheduled task could not be deleted");
  if (action.SaveReportObject() != 0) return Fail("the definition could not be saved");
  std::printf("Deleted the task \"%s\"\n", S(task).c_str());
  return kExitDone;
}

int ShowStatus(const CommandLine& line) {
  CScopeAction_LiveStatus live;
  if (!live.Initialize(kLiveStatusRoot).IsSuccess()) return Fail("the live status folder is not available");
  const CoreObjects::ODataObjectList events = live.QueryAvailableEvents(1);
  if (events.GetCount() == 0 && !line.watch) std::printf("No scope action is running.\n");
  if (events.GetCount() > 0 || line.watch) std::printf("%-8s %-18s %4s  %s\n", "PID", "STATE", "DONE", "DEFINITION");
  for (int position = 1; position <= events.GetCount(); ++position) PrintEvent(events.GetAt(position));
  if (!line.watch) return kExitDone;
  InstallStopSignals();
  live.RegisterEventConsumer(&OnWatchedEvent, 0);
  while (!WaitForStop(1000)) {
  }
  live.DeRegisterEventConsumer();
  return kExitDone;
}

int SendControl(const CommandLine& line) {
  static const char* const kNames[] = {"", "pause", "resume", "cancel"};
  CScopeAction_LiveStatus live;
  if (!live.Initialize(kLiveStatusRoot).IsSuccess()) return Fail("the live status folder is not available");
  // A control file for any other process would wait there for the next run that gets its id.
  if (!IsScopeActionRun(live, line.pid))
    return Fail("process " + std::to_string(line.pid) + " is not a scope-action run (kesconsole status lists them)");
  OSAO_Control control;
  control.setControl(line.control);
  const retcode sent = live.PublishControl(line.pid, control);
  if (!sent.IsSuccess()) return Fail("the request could not be written: " + S(sent.GetText()));
  std::printf("Asked process %ld to %s\n", line.pid, kNames[line.control]);
  return kExitDone;
}

}  // namespace kesconsole
