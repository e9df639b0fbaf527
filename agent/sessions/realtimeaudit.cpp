#include "agent/sessions/realtimeaudit.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "agent/sessions/alerts.h"
#include "collectors/agentkeys.h"
#include "collectors/loginhistory.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/clock.h"
#include "platform/sync/heap.h"
#include "platform/win32/messages.h"

namespace kes::agent::sessions {
namespace {

using Services::KCoS::Operator::ORCEvent;

std::uint32_t Maximum(IKesCentral& settings, KES_SETTING_UID id) {
  const int value = settings.GetSettingInt(id, nullptr);
  return value > 0 ? static_cast<std::uint32_t>(value) : 25u;
}

std::uint64_t NowSeconds() { return (machine::fileTimeNow() - 116444736000000000ULL) / 10000000ULL; }

}  // namespace

collectors::AuditSettings ReadAuditSettings(IKesCentral* settings) {
  collectors::AuditSettings out;
  if (!settings) return out;
  out.notifyPastSession = settings->GetSettingInt(23, nullptr) != 0;
  out.rmsMaximum = Maximum(*settings, 36);
  out.userMaximum = Maximum(*settings, 45);
  out.machineMaximum = Maximum(*settings, 46);
  const QString repository = settings->GetSettingString(104, nullptr);
  out.centralRepository.assign(reinterpret_cast<const char16_t*>(repository.utf16()),
                               static_cast<std::size_t>(repository.size()));
  return out;
}

RealTimeAudit::RealTimeAudit(machine::Machine computer, AuditServices services)
    : computer_(computer), services_(std::move(services)), auditor_(std::move(computer)) {}

RealTimeAudit::~RealTimeAudit() { Stop(); }

DWORD RealTimeAudit::Start() {
  Stop();
  stopping_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    const DWORD code = error.code().value() == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    collectors::ReportAgentEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, 2, 6512, {win32::systemMessage(code)});
    return code;
  }
  running_ = true;
  return 0;
}

void RealTimeAudit::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

void RealTimeAudit::SetPendingRemoteControlEvent(const ORCEvent& event) { auditor_.SetPendingRemoteControlEvent(event); }

bool RealTimeAudit::WaitForPasses(std::uint64_t count, int waitMs) {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return passes_ >= count; });
}

bool RealTimeAudit::SettingsReady() const { return !services_.settings || services_.settings->WaitForInitialization(0); }

bool RealTimeAudit::AuditEnabled(unsigned kind, bool waitForSettings) {
  if (!services_.isAuditEventEnabled) return false;
  // The first pass may come before the central settings: wait for them in slices, so a stop still ends it.
  if (waitForSettings && services_.settings) {
    for (int waited = 0; waited < services_.settingsWaitMs && !stopping_; waited += 200)
      if (services_.settings->WaitForInitialization(200)) break;
  }
  SendHeldEvents();
  const bool enabled = services_.isAuditEventEnabled(kind);
  // Without the settings the kind cannot be told: the login's event waits for them rather than being lost.
  holdNext_ = waitForSettings && !SettingsReady();
  return holdNext_ || enabled;
}

void RealTimeAudit::RegisterAuditEvent(unsigned kind, WORD code, const std::u16string& line) {
  if (!holdNext_) return services_.registerAuditEvent(kind, code, line);
  holdNext_ = false;
  if (held_.size() < kHeldAuditEvents) held_.push_back({kind, code, line});
}

void RealTimeAudit::SendHeldEvents() {
  if (held_.empty() || !SettingsReady()) return;
  for (const HeldEvent& event : held_)
    if (services_.isAuditEventEnabled(event.kind)) services_.registerAuditEvent(event.kind, event.code, event.line);
  held_.clear();
}

collectors::AuditHandlers RealTimeAudit::Handlers() {
  collectors::AuditHandlers handlers;
  handlers.showPastSessionNotification = services_.showPastSessionNotification;
  handlers.processScheduledEvents = services_.processScheduledEvents;
  handlers.isAuditEventEnabled = [this](unsigned kind, bool wait) { return AuditEnabled(kind, wait); };
  if (services_.registerAuditEvent)
    handlers.registerAuditEvent = [this](unsigned kind, WORD code, const std::u16string& line) {
      RegisterAuditEvent(kind, code, line);
    };
  handlers.sendAlerts = [this](const ORCEvent& report) {
    const AlertSettings settings = services_.settings ? ReadAlertSettings(*services_.settings) : AlertSettings();
    const AlertContext context{computer_.name(), NowSeconds()};
    SendEmailNotification(report, settings, context, &stopping_);
    WriteCentralLogNotification(report, settings, context);
  };
  return handlers;
}

void RealTimeAudit::Run() {
  // The lowest priority a thread of ours can take.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  const collectors::AuditHandlers handlers = Handlers();
  for (;;) {
    kes::sync::trimHeap();
    collectors::AuditSettings settings = ReadAuditSettings(services_.settings);
    settings.stop = &stopping_;
    SendHeldEvents();
    auditor_.ProcessPass(settings, handlers);
    std::unique_lock lock(mu_);
    ++passes_;
    wake_.notify_all();
    if (wake_.wait_for(lock, services_.interval, [&] { return stopping_.load(); })) return;
  }
}

namespace {

DWORD AnswerEvents(KesCSFrame& frame, const machine::Machine& computer,
                   void (*read)(const machine::Machine&, CoreObjects::ODataObjectList&)) {
  CoreObjects::ODataObjectList events;
  read(computer, events);
  frame.RemoveAllData();
  frame.AddDataObjectList(events, u"events");
  return 0;
}

}  // namespace

DWORD GetLoginHistory(KesCSFrame& frame, const machine::Machine& computer) {
  return AnswerEvents(frame, computer, collectors::ReadMachineLoginHistory);
}

DWORD GetRemoteControlHistory(KesCSFrame& frame, const machine::Machine& computer) {
  return AnswerEvents(frame, computer, collectors::ReadRemoteControlHistory);
}

DWORD RecordRemoteControlEvent(KesCSFrame& frame, RealTimeAudit& audit) {
  CoreObjects::ODataObject event;
  if (!frame.GetDataObjectByName(u"evt", event)) return ERROR_INVALID_PARAMETER;
  audit.SetPendingRemoteControlEvent(ORCEvent(event));
  return 0;
}

}  // namespace kes::agent::sessions
