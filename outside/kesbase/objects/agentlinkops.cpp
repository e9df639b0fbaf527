// The agent link's operations: each builds its requests by its row, sends them on a pooled connection
// and reads the answers; rows without agent command, and auto's calls whose connection could not be had,
// go to the direct link.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "agent/protocol/bytes.h"
#include "agent/protocol/filechunk.h"
#include "collectors/dnsservers.h"
#include "collectors/environment.h"
#include "collectors/sessions.h"
#include "outside/kesbase/objects/agentlink.h"
#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/sync/threadstate.h"
#include "platform/text/utf.h"
#include "platform/win32/sysinfo.h"

namespace kescomputer {
namespace {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using kes::agent::KesCSFrame;
namespace col = kes::collectors;

KesCSFrame request(std::uint16_t command) {
  KesCSFrame frame;
  frame.ID = command;
  frame.frameType = 0;
  frame.session = -1;
  return frame;
}

std::uint32_t flag(bool on) { return on ? 1u : 0u; }

// Command 43 for a power action now ("ActType" 1, 2, 4, 9 or 10): the helpers read the countdown and its
// message.
KesCSFrame powerNow(std::int32_t actType, DWORD timeoutSeconds, std::u16string_view message, bool force) {
  op::OPowerActionSettings action;
  action.SetActType(actType);
  action.SetTimeO(static_cast<std::int32_t>(timeoutSeconds > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutSeconds));
  action.SetMsgTxt(std::u16string(message));
  action.SetFORCE(force);
  KesCSFrame f = request(43);
  f.AddDataObject(action, u"inf");
  return f;
}
bool actsNow(std::int32_t actType) {
  return actType == 1 || actType == 2 || actType == 4 || actType == 9 || actType == 10;
}

// A decimal number of 32 bits, digits only.
bool number(std::u16string_view text, DWORD& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (v > 0xFFFFFFFFu) return false;
  value = static_cast<DWORD>(v);
  return true;
}

// "image|pid" of command 5; the image's name holds no bar.
bool parseProcessLine(std::u16string_view line, std::u16string& image, DWORD& pid) {
  const std::size_t bar = line.find(u'|');
  if (bar == 0 || bar == std::u16string_view::npos || !number(line.substr(bar + 1), pid)) return false;
  image.assign(line.substr(0, bar));
  return true;
}

// "DOMAIN\user|id|console|station|state|client [address]" back into a session; false for a line that is
// not one.
bool parseSessionLine(std::u16string_view line, col::TS_SESSION_INFO& out, bool& console) {
  std::vector<std::u16string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t bar = line.find(u'|', start);
    fields.push_back(line.substr(start, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - start));
    if (bar == std::u16string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() != 6) return false;
  const std::size_t slash = fields[0].find(u'\\');
  if (slash == std::u16string_view::npos) return false;
  out.Reset();
  out.domain.assign(fields[0].substr(0, slash));
  out.user.assign(fields[0].substr(slash + 1));
  if (!number(fields[1], out.id) || !number(fields[4], out.state)) return false;
  if (fields[2] != u"0" && fields[2] != u"1") return false;
  console = fields[2] == u"1";
  out.station.assign(fields[3]);
  std::u16string_view client = fields[5];
  if (const std::size_t open = client.rfind(u" ["); open != std::u16string_view::npos && client.ends_with(u']')) {
    out.clientAddress.assign(client.substr(open + 2, client.size() - open - 3));
    client = client.substr(0, open);
  }
  out.clientName.assign(client);
  return true;
}

// The answer a step of an operation reads, when it is not the row's own.
struct Step {
  Step() = default;
  Step(std::uint16_t id, AnswerKind k, std::u16string_view n = {}, AnswerForm f = AnswerForm::W)
      : command(id), kind(k), name(n), form(f) {}
  std::uint16_t command = 0;
  AnswerKind kind = AnswerKind::Nothing;
  std::u16string_view name;
  AnswerForm form = AnswerForm::W;
};

// The run-as choice a file request of this thread carries: the one RunAsToken was given last.
thread_local op::ORunAsMode t_runAs;
thread_local bool t_runAsSet = false;
// It may carry a password: a pooled thread's next function must not send the last one's.
[[maybe_unused]] const bool runAsReset = kes::sync::registerThreadStateReset(
    [] {
      t_runAs = op::ORunAsMode();
      t_runAsSet = false;
    },
    []() -> kes::sync::ThreadStateRestore {
      return [runAs = std::exchange(t_runAs, op::ORunAsMode()), set = std::exchange(t_runAsSet, false)] {
        t_runAs = runAs;
        t_runAsSet = set;
      };
    });

// The bytes of a transfer, moved between its request and the answer. `inStep` turns false when what is
// left on the connection cannot be trusted.
using Stream = std::function<HRESULT(kes::agent::KesSocket2& socket, bool& inStep)>;
constexpr HRESULT kTransferCancelled = static_cast<HRESULT>(0x800703E3u);
constexpr std::uint32_t kTransferChunk = 64 * 1024;  // with its 4-byte count
constexpr int kChunkWaitMs = 60000;

// fd's bytes to their end as upload chunks; a set cancel signal or a read that fails ends them with the
// give-up mark, which the agent answers after putting its old file back.
Stream Upload(int fd, std::uint64_t total, const FileProgressFn& progress, CoreObjects::OSignal* cancel) {
  return [=](kes::agent::KesSocket2& socket, bool& inStep) -> HRESULT {
    std::vector<std::uint8_t> buffer(kTransferChunk);
    std::uint64_t done = 0;
    for (;;) {
      HRESULT local = S_OK;
      std::uint32_t count = kes::agent::kChunkAbort;
      if (cancel && cancel->IsSet()) {
        local = kTransferCancelled;
      } else {
        ssize_t n;
        do n = ::read(fd, buffer.data() + 4, buffer.size() - 4);
        while (n < 0 && errno == EINTR);
        if (n < 0) local = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        else count = static_cast<std::uint32_t>(n);
      }
      kes::agent::StoreU32(buffer.data(), count);
      if (const DWORD err = socket.SendMsg(buffer.data(), count == kes::agent::kChunkAbort ? 4 : 4 + count, 1)) {
        inStep = false;
        return AgentExchangeFailure(err);
      }
      if (FAILED(local) || count == 0) return local;
      done += count;
      if (progress) progress(done, total);
    }
  };
}

// A file may grow between its description and its bytes (a log being written): it brings a sixteenth more
// and a chunk at most.
std::uint64_t mostToReceive(std::uint64_t described) {
  const std::uint64_t slack = described / 16 + kTransferChunk;
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  return described > kAll - slack ? kAll : described + slack;
}

Stream Download(int fd, std::uint64_t described, CoreObjects::OSignal* cancel) {
  return [=](kes::agent::KesSocket2& socket, bool& inStep) {
    return ReceiveTransferChunks(socket, fd, mostToReceive(described), cancel, inStep);
  };
}

// A walk down folders or keys ends here: Windows keeps no registry key deeper, and a folder that deep is an
// agent answering every folder with another.
constexpr int kDeepestListing = 512;

class AgentLink final : public ComputerLink {
 public:
  explicit AgentLink(AgentLinkSetup setup) : s_(std::move(setup)) {}

  std::u16string ComputerName() const override { return s_.direct->ComputerName(); }
  bool Answers() const override { return s_.direct->Answers(); }

  HRESULT OSInfo(op::OOSInfoSnapshot record, bool extended) override {
    Call c(*this, "OSInfo");
    KesCSFrame f = request(63);
    f.AddDataUInt(flag(extended));
    const HRESULT hr = c.Send(f, &record);
    return c.direct ? s_.direct->OSInfo(record, extended) : hr;
  }

  HRESULT AutoLogin(op::OWAutoLoginInfo record) override {
    Call c(*this, "AutoLogin");
    KesCSFrame f = request(152);
    f.AddDataUInt(1, u"query");
    const HRESULT hr = c.Send(f, &record);
    return c.direct ? s_.direct->AutoLogin(record) : hr;
  }

  HRESULT EnvVariables(ODataObjectList& list, bool user, std::u16string_view userName) override {
    Call c(*this, "EnvVariables");
    std::u16string name(userName);
    HRESULT hr = S_OK;
    if (user && name.empty()) hr = c.ConsoleUser(name);
    if (SUCCEEDED(hr)) {
      KesCSFrame f = request(64);
      f.AddDataUInt(flag(user));
      if (user) f.AddDataString(name);
      hr = c.Send(f, nullptr, &list);
    }
    return c.direct ? s_.direct->EnvVariables(list, user, userName) : hr;
  }

  HRESULT ScheduledShutdown(op::OPowerActionSettings record) override {
    Call c(*this, "ScheduledShutdown");
    op::OPowerActionSettings report;
    report.SetActType(7);
    KesCSFrame f = request(43);
    f.AddDataObject(report, u"inf");
    const HRESULT hr = c.Send(f, &record);
    return c.direct ? s_.direct->ScheduledShutdown(record) : hr;
  }

  HRESULT HardwareSnapshot(op::OSysHardwareInfo record) override {
    Call c(*this, "HardwareSnapshot");
    ODataObjectList cpus, video, drives;
    op::OMacMemoryInfo memory;
    op::OSysNetConfig network;
    KesCSFrame f = request(14);
    f.AddDataUInt(1);
    HRESULT hr = c.Send(f, nullptr, &cpus);
    if (SUCCEEDED(hr)) {
      KesCSFrame m = request(13);
      hr = c.Send(m, &memory, nullptr, {13, AnswerKind::Object, u"inf", AnswerForm::Raw});
    }
    if (SUCCEEDED(hr)) {
      KesCSFrame n = request(37);
      // The adapters alone are kept: a configuration that cannot be read leaves them out, as directly.
      if (FAILED(c.Send(n, &network, nullptr, {37, AnswerKind::Object, u"netinfo", AnswerForm::W})) &&
          c.Broken())
        hr = c.last;
    }
    if (c.direct) return s_.direct->HardwareSnapshot(record);
    if (FAILED(hr)) return hr;
    // Neither has an agent command.
    s_.direct->VideoOutputs(video);
    s_.direct->Drives(drives, {}, true, false);
    record.SetCPUs(cpus);
    record.SetVideoInf(video);
    record.SetDrives(drives);
    record.SetNetAdapters(network.GetNetAdapters());
    record.SetmemInf(memory);
    return S_OK;
  }

  HRESULT VideoOutputs(ODataObjectList& list) override { return s_.direct->VideoOutputs(list); }
  HRESULT MemoryInfo(op::OMacMemoryInfo record) override { return ReadObject("MemoryInfo", 13, record, [&] {
      return s_.direct->MemoryInfo(record); }); }
  HRESULT BaseBoard(op::OMacBaseBoardInfo record) override { return ReadObject("BaseBoard", 119, record, [&] {
      return s_.direct->BaseBoard(record); }); }
  HRESULT Processors(ODataObjectList& list, bool useWmi) override {
    Call c(*this, "Processors");
    KesCSFrame f = request(14);
    f.AddDataUInt(flag(useWmi));
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->Processors(list, useWmi) : hr;
  }
  HRESULT SystemSlots(ODataObjectList& list) override {
    return ReadList("SystemSlots", 117, list, [&] { return s_.direct->SystemSlots(list); });
  }
  HRESULT BusDevices(ODataObjectList& list) override {
    return ReadList("BusDevices", 118, list, [&] { return s_.direct->BusDevices(list); });
  }
  HRESULT PnPDevices(ODataObjectList& list) override {
    return ReadList("PnPDevices", 111, list, [&] { return s_.direct->PnPDevices(list); });
  }
  HRESULT PortConnectors(ODataObjectList& list) override {
    return ReadList("PortConnectors", 120, list, [&] { return s_.direct->PortConnectors(list); });
  }

  HRESULT Services(ODataObjectList& list, bool drivers) override {
    Call c(*this, "Services");
    KesCSFrame f = request(85);
    f.AddDataUInt(flag(drivers));
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->Services(list, drivers) : hr;
  }
  HRESULT Service(std::u16string_view name, op::OMacService record) override {
    Call c(*this, "Service");
    KesCSFrame f = request(86);
    f.AddDataString(name);
    const HRESULT hr = c.Send(f, &record);
    return c.direct ? s_.direct->Service(name, record) : hr;
  }

  HRESULT Shares(ODataObjectList& list) override {
    return ReadList("Shares", 67, list, [&] { return s_.direct->Shares(list); });
  }
  HRESULT ShareConnections(ODataObjectList& list, std::u16string_view share) override {
    Call c(*this, "ShareConnections");
    KesCSFrame f = request(68);
    f.AddDataString(share);
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->ShareConnections(list, share) : hr;
  }
  HRESULT NetSessions(ODataObjectList& list) override {
    return ReadList("NetSessions", 69, list, [&] { return s_.direct->NetSessions(list); });
  }
  HRESULT OpenFiles(ODataObjectList& list, std::u16string_view path, std::u16string_view user) override {
    Call c(*this, "OpenFiles");
    KesCSFrame f = request(70);
    f.AddDataString(path);
    f.AddDataString(user);
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->OpenFiles(list, path, user) : hr;
  }

  HRESULT Printers(ODataObjectList& list, std::u16string_view user, bool computer, bool perUser) override {
    return s_.direct->Printers(list, user, computer, perUser);
  }
  HRESULT Drives(ODataObjectList& list, std::u16string_view user, bool computer, bool perUser) override {
    return s_.direct->Drives(list, user, computer, perUser);
  }

  HRESULT LoggedInUsers(ODataObjectList& list) override {
    Call c(*this, "LoggedInUsers");
    std::vector<col::TS_SESSION_INFO> sessions;
    std::int32_t console = -1;
    const HRESULT hr = c.Sessions(41, sessions, console);
    if (c.direct) return s_.direct->LoggedInUsers(list);
    if (FAILED(hr)) return hr;
    return LoggedInUserRows(sessions, ComputerName(), list);
  }

  HRESULT SessionState(op::OWinSessionState record) override {
    Call c(*this, "SessionState");
    std::vector<col::TS_SESSION_INFO> sessions;
    std::int32_t console = -1;
    const HRESULT hr = c.Sessions(52, sessions, console);
    if (c.direct) return s_.direct->SessionState(record);
    if (FAILED(hr)) return hr;
    SessionStateRecord(sessions, console, record);
    return S_OK;
  }

  HRESULT NetConfig(op::OSysNetConfig record) override {
    return ReadObject("NetConfig", 37, record, [&] { return s_.direct->NetConfig(record); });
  }
  HRESULT LocalAccounts(std::vector<LocalAccountName>& out, bool groups) override {
    return s_.direct->LocalAccounts(out, groups);
  }
  HRESULT AgentInfo(op::OKesAgentInfo record) override { return s_.direct->AgentInfo(record); }

  HRESULT FileSystemObjects(std::u16string_view folder, bool recurse, ODataObjectList& list) override {
    Call c(*this, "FileSystemObjects");
    std::u16string start(folder);
    while (start.size() > 3 && start.back() == u'\\') start.pop_back();
    const op::ORunAsMode mode = TakeRunAs();
    c.CarriesSecret(!mode.GetRunAsPassword().GetWString().empty());
    const HRESULT hr = ListFolder(c, start, recurse, mode, list);
    if (c.direct) {
      list.RemoveAll();
      return DirectAs(mode, [&] { return s_.direct->FileSystemObjects(folder, recurse, list); });
    }
    if (FAILED(hr)) list.RemoveAll();
    return hr;
  }

  HRESULT RunAsToken(const op::ORunAsMode& mode, kes::accounts::TokenPtr& token) override {
    // The agent takes on the identity itself; this process impersonates nobody for it. The next file
    // request of this thread carries the choice.
    token.reset();
    t_runAs = op::ORunAsMode(mode.Clone());
    t_runAsSet = true;
    const std::int32_t type = mode.GetRunAsType();
    if (type == 2) t_runAsSet = false;
    return S_OK;
  }

  HRESULT RegistryObjects(std::u16string_view path, bool recurse, ODataObjectList& list) override {
    Call c(*this, "RegistryObjects");
    const HRESULT hr = ListKey(c, std::u16string(path), recurse, list);
    if (c.direct) {
      list.RemoveAll();
      return s_.direct->RegistryObjects(path, recurse, list);
    }
    if (FAILED(hr)) list.RemoveAll();
    return hr;
  }

  HRESULT Processes(std::vector<col::CKesProcessItem>& out) override { return s_.direct->Processes(out); }
  HRESULT JournalAction(std::string_view member, const std::vector<kes::machine::Arg>& args) override {
    return s_.direct->JournalAction(member, args);
  }

  HRESULT StartupPrograms(ODataObjectList& list) override {
    return ReadList("StartupPrograms", 7, list, [&] { return s_.direct->StartupPrograms(list); });
  }
  HRESULT UpdateSettings(op::OMacWUS_Settings record) override {
    return ReadObject("UpdateSettings", 102, record, [&] { return s_.direct->UpdateSettings(record); });
  }
  HRESULT Updates(ODataObjectList& list, bool offline) override {
    Call c(*this, "Updates");
    KesCSFrame f = request(105);
    f.AddDataUInt(flag(offline));
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->Updates(list, offline) : hr;
  }
  HRESULT UpdateHistory(ODataObjectList& list, std::int32_t count) override {
    Call c(*this, "UpdateHistory");
    KesCSFrame f = request(104);
    f.AddDataUInt(static_cast<std::uint32_t>(count));
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? s_.direct->UpdateHistory(list, count) : hr;
  }
  HRESULT LoginHistory(ODataObjectList& list) override {
    return ReadList("LoginHistory", 61, list, [&] { return s_.direct->LoginHistory(list); });
  }
  HRESULT RemoteControlHistory(ODataObjectList& list) override {
    return ReadList("RemoteControlHistory", 62, list, [&] { return s_.direct->RemoteControlHistory(list); });
  }
  HRESULT Programs(ODataObjectList& list) override {
    return ReadList("Programs", 76, list, [&] { return s_.direct->Programs(list); });
  }

  HRESULT ApplyAutoLogin(const op::OWAutoLoginInfo& info) override {
    KesCSFrame f = request(152);
    f.AddDataUInt(1, u"set");
    f.AddDataObject(info, u"inf");
    // The mask stands for the password kept on the computer: only a password given goes out.
    const std::u16string password = info.GetAutoLoginPwd().GetWString();
    return Act(
        "ApplyAutoLogin", f, [&] { return s_.direct->ApplyAutoLogin(info); },
        !password.empty() && password != col::kAutoLogonPasswordMask);
  }
  HRESULT PreventAutoLogin(bool on) override {
    KesCSFrame f = request(152);
    f.AddDataUInt(flag(on), u"preventOnce");
    return Act("PreventAutoLogin", f, [&] { return s_.direct->PreventAutoLogin(on); });
  }
  HRESULT InteractiveSession(std::u16string_view user, DWORD& sessionId) override {
    return s_.direct->InteractiveSession(user, sessionId);
  }
  HRESULT SchedulePopup(std::u16string_view message, std::u16string_view signature,
                        std::u16string_view sender) override {
    // Session -1 and i3 set: the agent keeps it while nobody works at the console.
    KesCSFrame f = request(49);
    f.AddDataString(message);
    f.AddDataString(signature);
    f.AddDataString(sender);
    f.AddDataUInt(1);
    return Act("SchedulePopup", f, [&] { return s_.direct->SchedulePopup(message, signature, sender); });
  }

  HRESULT SetEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name,
                         std::u16string_view value, bool append) override {
    Call c(*this, "SetEnvVariable");
    std::u16string account(user);
    HRESULT hr = S_OK;
    if (userVariable && account.empty()) {
      hr = c.ConsoleUser(account);
      if (FAILED(hr) && !c.Broken()) hr = HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON);
    }
    std::u16string text(value);
    if (SUCCEEDED(hr) && append) {
      KesCSFrame f = request(64);
      f.AddDataUInt(flag(userVariable));
      if (userVariable) f.AddDataString(account);
      ODataObjectList current;
      hr = c.Send(f, nullptr, &current, {64, AnswerKind::List, u"vars"});
      for (int pos = current.GetHeadPosition(); SUCCEEDED(hr) && pos != 0;) {
        const op::OEnvVariable v(current.GetNext(pos));
        if (!kes::text::equalsNoCase(v.GetName().GetWString(), name)) continue;
        const std::u16string old = v.GetValue().GetWString();
        if (!old.empty()) text = old + (old.back() == u';' ? u"" : u";") + text;
        break;
      }
    }
    if (SUCCEEDED(hr)) hr = c.Send(SetVariable(!userVariable, account, name, text), nullptr, nullptr,
                                   {65, AnswerKind::Nothing});
    return c.direct ? s_.direct->SetEnvVariable(userVariable, user, name, value, append) : hr;
  }

  HRESULT RemoveEnvVariable(bool userVariable, std::u16string_view user, std::u16string_view name) override {
    Call c(*this, "RemoveEnvVariable");
    const HRESULT hr = DeleteVariable(c, userVariable, user, name, true);
    return c.direct ? s_.direct->RemoveEnvVariable(userVariable, user, name) : hr;
  }

  HRESULT UpdateGroupPolicies(bool machineSide, bool userSide, bool force, bool wait) override {
    KesCSFrame f = request(151);
    f.AddDataUInt(flag(userSide), u"UsrSide");
    f.AddDataUInt(flag(wait), u"Wait");
    f.AddDataUInt(flag(machineSide), u"MacSide");
    f.AddDataUInt(flag(force), u"Force");
    return Act("UpdateGroupPolicies", f,
               [&] { return s_.direct->UpdateGroupPolicies(machineSide, userSide, force, wait); });
  }

  HRESULT PowerAction(std::int32_t actType, DWORD timeoutSeconds, std::u16string_view message, bool force) override {
    // Other types route elsewhere in the agent (one session's helper, the state question).
    if (!actsNow(actType)) return E_INVALIDARG;
    KesCSFrame f = powerNow(actType, timeoutSeconds, message, force);
    return Act("PowerAction", f, [&] { return s_.direct->PowerAction(actType, timeoutSeconds, message, force); });
  }
  HRESULT SchedulePowerAction(const KESTIMESTAMP& when, std::int32_t actType, std::u16string_view message, bool force,
                              bool canAbort, bool reboot) override {
    op::OPowerActionSettings plan;
    const std::int64_t at = when.GetTime64();
    plan.SetActType(actType);
    plan.SetSchl(at > 0 ? static_cast<std::uint64_t>(at) : 0);
    plan.SetMsgTxt(std::u16string(message));
    plan.SetFORCE(force);
    plan.SetCanAbort(canAbort);
    plan.SetReboot(reboot);
    KesCSFrame f = request(43);
    f.AddDataObject(plan, u"inf");
    return Act("SchedulePowerAction", f,
               [&] { return s_.direct->SchedulePowerAction(when, actType, message, force, canAbort, reboot); });
  }
  HRESULT CancelPowerAction() override {
    op::OPowerActionSettings cancel;
    cancel.SetActType(8);
    KesCSFrame f = request(43);
    f.AddDataObject(cancel, u"inf");
    return Act("CancelPowerAction", f, [&] { return s_.direct->CancelPowerAction(); });
  }
  HRESULT LastBoot(ULONGLONG& fileTime) override { return s_.direct->LastBoot(fileTime); }
  HRESULT LogoffSession(DWORD sessionId) override {
    KesCSFrame f = request(53);
    f.AddDataUInt(sessionId);
    f.AddDataUInt(0);
    return Act("LogoffSession", f, [&] { return s_.direct->LogoffSession(sessionId); });
  }
  HRESULT LogoffAllSessions() override {
    Call c(*this, "LogoffAllSessions");
    std::vector<col::TS_SESSION_INFO> sessions;
    std::int32_t console = -1;
    HRESULT hr = c.Sessions(52, sessions, console);
    for (const col::TS_SESSION_INFO& s : sessions) {
      if (FAILED(hr)) break;
      if (s.user.empty()) continue;
      KesCSFrame f = request(53);
      f.AddDataUInt(s.id);
      f.AddDataUInt(0);
      hr = c.Send(f, nullptr, nullptr, {53, AnswerKind::Nothing});
    }
    return c.direct ? s_.direct->LogoffAllSessions() : hr;
  }
  HRESULT LockSession(DWORD sessionId) override { return s_.direct->LockSession(sessionId); }
  HRESULT WakeOnLan(std::u16string_view mac) override { return s_.direct->WakeOnLan(mac); }

  HRESULT AddLocalAccount(std::u16string_view name, bool group) override {
    return s_.direct->AddLocalAccount(name, group);
  }
  HRESULT DeleteLocalAccount(std::u16string_view name, bool group) override {
    return s_.direct->DeleteLocalAccount(name, group);
  }
  HRESULT RenameLocalAccount(std::u16string_view name, std::u16string_view newName, bool group) override {
    return s_.direct->RenameLocalAccount(name, newName, group);
  }
  HRESULT SetLocalPassword(std::u16string_view name, std::u16string_view password) override {
    return s_.direct->SetLocalPassword(name, password);
  }
  HRESULT ChangeGroupMember(std::u16string_view group, std::u16string_view member, bool add) override {
    return s_.direct->ChangeGroupMember(group, member, add);
  }
  HRESULT AgentInstalled(bool& installed) override { return s_.direct->AgentInstalled(installed); }
  HRESULT InstallAgent() override { return s_.direct->InstallAgent(); }
  HRESULT UninstallAgent() override { return s_.direct->UninstallAgent(); }
  HRESULT RestartAgent() override { return s_.direct->RestartAgent(); }
  HRESULT WriteAgentSettings(const std::vector<AgentSettingValue>& values) override {
    return s_.direct->WriteAgentSettings(values);
  }

  HRESULT DeviceSetDisabled(std::u16string_view deviceId, bool disable) override {
    KesCSFrame f = request(112);
    f.AddDataString(deviceId);
    f.AddDataUInt(flag(disable));
    return Act("DeviceSetDisabled", f, [&] { return s_.direct->DeviceSetDisabled(deviceId, disable); });
  }
  HRESULT DeviceRemove(std::u16string_view deviceId, bool& needReboot) override {
    Call c(*this, "DeviceRemove");
    KesCSFrame f = request(113);
    f.AddDataString(deviceId);
    KesCSFrame answer;
    const HRESULT hr = c.Send(f, nullptr, nullptr, {}, &answer);
    if (c.direct) return s_.direct->DeviceRemove(deviceId, needReboot);
    needReboot = SUCCEEDED(hr) && answer.GetDataInt(0) != 0;
    return hr;
  }
  HRESULT DeviceRescan(bool normal, std::u16string_view deviceId, std::u16string_view classGuid) override {
    KesCSFrame f = request(116);
    f.AddDataUInt(normal ? 0 : 1);
    if (!deviceId.empty()) f.AddDataString(deviceId, u"DID");
    if (!classGuid.empty()) f.AddDataString(classGuid, u"CGUID");
    return Act("DeviceRescan", f, [&] { return s_.direct->DeviceRescan(normal, deviceId, classGuid); });
  }
  HRESULT DeviceFind(std::u16string_view deviceId) override { return s_.direct->DeviceFind(deviceId); }

  HRESULT ServiceControl(std::u16string_view name, ServiceVerb verb, bool wait, DWORD timeoutMs) override {
    static constexpr std::uint16_t kByVerb[] = {90, 91, 92, 93, 89};
    const std::uint16_t command = kByVerb[static_cast<int>(verb)];
    KesCSFrame f = request(command);
    f.AddDataString(name);
    if (verb == ServiceVerb::Restart) {
      f.AddDataUInt(timeoutMs);
    } else {
      f.AddDataUInt(flag(wait));
      f.AddDataUInt(timeoutMs);
    }
    return Act("ServiceControl", f, [&] { return s_.direct->ServiceControl(name, verb, wait, timeoutMs); });
  }
  HRESULT ServiceReconfigure(std::u16string_view name, const std::function<void(op::OMacService&)>& edit) override {
    Call c(*this, "ServiceReconfigure");
    op::OMacService record;
    KesCSFrame read = request(86);
    read.AddDataString(name);
    HRESULT hr = c.Send(read, &record, nullptr, {86, AnswerKind::Object, u"inf"});
    if (SUCCEEDED(hr)) {
      edit(record);
      record.SetName(std::u16string(name));
      KesCSFrame write = request(87);
      write.AddDataObject(record, u"srv");
      hr = c.Send(write, nullptr, nullptr, {87, AnswerKind::Nothing});
    }
    return c.direct ? s_.direct->ServiceReconfigure(name, edit) : hr;
  }
  HRESULT ServiceDelete(std::u16string_view name) override {
    KesCSFrame f = request(88);
    f.AddDataString(name);
    return Act("ServiceDelete", f, [&] { return s_.direct->ServiceDelete(name); });
  }
  HRESULT ShareAdd(std::u16string_view name, std::u16string_view path, std::u16string_view comment) override {
    KesCSFrame f = request(71);
    f.AddDataString(name);
    f.AddDataString(path);
    f.AddDataString(comment);
    return Act("ShareAdd", f, [&] { return s_.direct->ShareAdd(name, path, comment); });
  }
  HRESULT ShareModify(std::u16string_view name, std::u16string_view comment, std::int32_t maxUses) override {
    KesCSFrame f = request(72);
    f.AddDataString(name);
    f.AddDataString(comment);
    f.AddDataUInt(static_cast<std::uint32_t>(maxUses));
    return Act("ShareModify", f, [&] { return s_.direct->ShareModify(name, comment, maxUses); });
  }
  HRESULT ShareRemove(std::u16string_view name) override {
    KesCSFrame f = request(73);
    f.AddDataString(name);
    return Act("ShareRemove", f, [&] { return s_.direct->ShareRemove(name); });
  }
  HRESULT SessionsClose(std::u16string_view client, std::u16string_view user) override {
    KesCSFrame f = request(74);
    f.AddDataString(client);
    f.AddDataString(user);
    return Act("SessionsClose", f, [&] { return s_.direct->SessionsClose(client, user); });
  }
  HRESULT OpenFileClose(DWORD fileId) override {
    KesCSFrame f = request(75);
    f.AddDataUInt(fileId);
    return Act("OpenFileClose", f, [&] { return s_.direct->OpenFileClose(fileId); });
  }
  HRESULT PrinterRemove(std::u16string_view printer) override { return s_.direct->PrinterRemove(printer); }
  HRESULT PrinterShare(std::u16string_view printer, std::u16string_view shareName) override {
    return s_.direct->PrinterShare(printer, shareName);
  }
  HRESULT PrinterConnect(std::u16string_view user, std::u16string_view path, bool allUsers) override {
    return s_.direct->PrinterConnect(user, path, allUsers);
  }
  HRESULT PrinterDisconnect(std::u16string_view user, std::u16string_view path) override {
    return s_.direct->PrinterDisconnect(user, path);
  }
  HRESULT PrinterSetDefault(std::u16string_view user, std::u16string_view printer) override {
    return s_.direct->PrinterSetDefault(user, printer);
  }
  HRESULT DriveMapAdd(std::u16string_view user, std::u16string_view local, std::u16string_view remote, bool persistent,
                      std::u16string_view asUser, std::u16string_view password) override {
    return s_.direct->DriveMapAdd(user, local, remote, persistent, asUser, password);
  }
  HRESULT DriveMapPersist(std::u16string_view user, std::u16string_view local, bool persistent) override {
    return s_.direct->DriveMapPersist(user, local, persistent);
  }
  HRESULT DriveMapRemove(std::u16string_view user, std::u16string_view local, bool force) override {
    return s_.direct->DriveMapRemove(user, local, force);
  }

  HRESULT UpdateSettings(std::int32_t level, std::int32_t day, std::int32_t time) override {
    op::OMacWUS_Settings settings;
    settings.SetstartMode(level);
    settings.SetInstallDay(day);
    settings.SetInstallTime(time);
    KesCSFrame f = request(103);
    f.AddDataObject(settings, u"inf");
    return Act("UpdateSettings/set", f, [&] { return s_.direct->UpdateSettings(level, day, time); });
  }
  HRESULT UpdateAll(std::int32_t type, bool install) override {
    Call c(*this, "UpdateAll");
    ODataObjectList pending;
    KesCSFrame search = request(105);
    search.AddDataUInt(0);
    HRESULT hr = c.Send(search, nullptr, &pending);
    std::vector<std::u16string> ids;
    for (int pos = pending.GetHeadPosition(); SUCCEEDED(hr) && pos != 0;) {
      const op::OMacWUS_Update update(pending.GetNext(pos));
      if (type != -1 && update.GetType() != type) continue;
      ids.push_back(update.GetID().GetWString() + u"|" + kes::text::toUtf16(std::to_string(update.GetRevNum())));
    }
    if (SUCCEEDED(hr) && !ids.empty()) {
      std::int32_t resultCode = 0;
      // Each update's outcome goes to the history, as the direct link's run.
      ById(c, ids, install, resultCode);
    }
    if (c.direct) return s_.direct->UpdateAll(type, install);
    return FAILED(hr) ? hr : (c.Broken() ? c.last : S_OK);
  }
  HRESULT UpdateByIds(const std::vector<std::u16string>& ids, bool install, std::int32_t& resultCode) override {
    Call c(*this, "UpdateByIds");
    const HRESULT hr = ById(c, ids, install, resultCode);
    return c.direct ? s_.direct->UpdateByIds(ids, install, resultCode) : hr;
  }
  HRESULT UpdateStartService() override {
    KesCSFrame f = request(108);
    return Act("UpdateStartService", f, [&] { return s_.direct->UpdateStartService(); });
  }

  HRESULT EnvSet(bool user, std::u16string_view owner, std::u16string_view name, std::u16string_view value) override {
    Call c(*this, "EnvSet");
    std::u16string account(owner);
    HRESULT hr = S_OK;
    if (user && account.empty()) hr = c.ConsoleUser(account);
    if (SUCCEEDED(hr)) hr = c.Send(SetVariable(!user, account, name, value), nullptr, nullptr, {65, AnswerKind::Nothing});
    return c.direct ? s_.direct->EnvSet(user, owner, name, value) : hr;
  }
  HRESULT EnvDelete(bool user, std::u16string_view owner, std::u16string_view name) override {
    Call c(*this, "EnvDelete");
    const HRESULT hr = DeleteVariable(c, user, owner, name, false);
    return c.direct ? s_.direct->EnvDelete(user, owner, name) : hr;
  }

  HRESULT StartupSetDisabled(const op::OWinStartupProgram& entry, bool disable) override {
    KesCSFrame f = request(138);
    f.AddDataString(entry.GetName().GetWString());
    f.AddDataUInt(static_cast<std::uint32_t>(entry.GetType()));
    f.AddDataString(entry.GetPath().GetWString());
    f.AddDataUInt(flag(disable));
    return Act("StartupSetDisabled", f, [&] { return s_.direct->StartupSetDisabled(entry, disable); });
  }
  HRESULT StartupDelete(const op::OWinStartupProgram& entry) override {
    KesCSFrame f = request(12);
    f.AddDataString(entry.GetName().GetWString());
    f.AddDataUInt(static_cast<std::uint32_t>(entry.GetType()));
    f.AddDataString(entry.GetPath().GetWString());
    return Act("StartupDelete", f, [&] { return s_.direct->StartupDelete(entry); });
  }
  HRESULT ProcessKill(DWORD processId) override {
    KesCSFrame f = request(10);
    f.AddDataUInt(processId);
    f.AddDataUInt(0);
    return Act("ProcessKill", f, [&] { return s_.direct->ProcessKill(processId); });
  }
  HRESULT ProgramUninstall(const op::OSoftwareProduct& product) override {
    return Product("ProgramUninstall", 82, product.GetName().GetWString(), product.GetProductCode().GetWString(),
                   product.GetVersion().GetWString(), [&] { return s_.direct->ProgramUninstall(product); });
  }
  HRESULT ProgramRepair(const op::OSoftwareProduct& product) override {
    return Product("ProgramRepair", 80, product.GetName().GetWString(), product.GetProductCode().GetWString(),
                   product.GetVersion().GetWString(), [&] { return s_.direct->ProgramRepair(product); });
  }

  HRESULT RenameComputer(std::u16string_view newName, bool domainMember, std::u16string_view account,
                         std::u16string_view password) override {
    KesCSFrame f = request(134);
    f.AddDataString(newName);
    f.AddDataUInt(flag(domainMember));
    f.AddDataString(account);
    f.AddDataString(password);
    f.AddDataUInt(0);
    return Act(
        "RenameComputer", f, [&] { return s_.direct->RenameComputer(newName, domainMember, account, password); },
        !password.empty());
  }
  HRESULT JoinDomain(std::u16string_view name, bool domain, bool createAccount, std::u16string_view ou,
                     std::u16string_view account, std::u16string_view password) override {
    DWORD options = 0;
    if (domain) options |= NETSETUP_JOIN_DOMAIN | (createAccount ? NETSETUP_ACCT_CREATE : 0);
    KesCSFrame f = request(135);
    f.AddDataString(name);
    f.AddDataUInt(options);
    f.AddDataString(account);
    f.AddDataString(password);
    f.AddDataString(domain ? ou : std::u16string_view{});
    f.AddDataUInt(0);
    return Act(
        "JoinDomain", f, [&] { return s_.direct->JoinDomain(name, domain, createAccount, ou, account, password); },
        !password.empty());
  }
  HRESULT SetPrimaryDnsSuffix(std::u16string_view suffix) override {
    KesCSFrame f = request(137);
    f.AddDataString(suffix);
    f.AddDataUInt(0);
    return Act("SetPrimaryDnsSuffix", f, [&] { return s_.direct->SetPrimaryDnsSuffix(suffix); });
  }
  HRESULT Restart() override {
    KesCSFrame f = powerNow(2, 0, {}, true);  // a restart, forced
    return Act("Restart", f, [&] { return s_.direct->Restart(); });
  }
  HRESULT SetFirewall(bool on, std::uint16_t agentPort) override {
    KesCSFrame f = request(122);
    f.AddDataUInt(flag(on));
    return Act("SetFirewall", f, [&] { return s_.direct->SetFirewall(on, agentPort); });
  }
  HRESULT StartNetworkAction(const col::NetworkAdapterAction& action) override {
    Call c(*this, "StartNetworkAction");
    const HRESULT hr = StartAdapterAction(c, action);
    return c.direct ? s_.direct->StartNetworkAction(action) : hr;
  }
  HRESULT NetworkActionResult() override {
    Call c(*this, "NetworkActionResult");
    const HRESULT hr = c.Send(request(133), nullptr);
    return c.direct ? s_.direct->NetworkActionResult() : hr;
  }

  HRESULT CopyFile(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move) override {
    return FileAct("CopyFile", 27, "srcPath", source,
                   [&](ODataObject& p) {
                     p.SetStringW("destPath", std::u16string(destination));
                     p.SetBool("mkDir", true);
                     p.SetBool("overwrite", overwrite);
                     p.SetBool("delSrc", move);
                   },
                   [&] { return s_.direct->CopyFile(source, destination, overwrite, move); });
  }
  HRESULT RemoveFile(std::u16string_view path) override {
    return FileAct("RemoveFile", 26, "localPath", path, {}, [&] { return s_.direct->RemoveFile(path); });
  }
  HRESULT CopyFolder(std::u16string_view source, std::u16string_view destination, bool overwrite, bool move,
                     bool recursive, bool continueOnError, DWORD& failures) override {
    failures = 0;
    const op::ORunAsMode mode = TakeRunAs();
    const auto direct = [&] {
      return DirectAs(mode, [&] {
        return s_.direct->CopyFolder(source, destination, overwrite, move, recursive, continueOnError, failures);
      });
    };
    if (!recursive) return direct();
    Call c(*this, "CopyFolder");
    c.CarriesSecret(!mode.GetRunAsPassword().GetWString().empty());
    KesCSFrame f = FileRequest(28, "srcPath", source, mode, [&](ODataObject& p) {
      p.SetStringW("destPath", std::u16string(destination));
      p.SetBool("overwrite", overwrite);
      p.SetBool("delSrc", move);
      p.SetBool("incSD", true);
      p.SetBool("noFail", continueOnError);
    });
    KesCSFrame answer;
    const HRESULT hr = c.Send(f, nullptr, nullptr, {}, &answer);
    if (c.direct) return direct();
    // A count that does not read is no count of none.
    if (!answer.Items().empty() && !number(answer.Items()[0].value, failures)) {
      failures = 0;
      return SUCCEEDED(hr) ? kAgentUnreadable : hr;
    }
    return hr;
  }
  HRESULT MakeFolder(std::u16string_view path) override {
    return FileAct("MakeFolder", 29, "srcPath", path, {}, [&] { return s_.direct->MakeFolder(path); });
  }
  HRESULT RemoveFolder(std::u16string_view path, bool onlyEmpty, bool allowSystem) override {
    return FileAct("RemoveFolder", 30, "srcPath", path,
                   [&](ODataObject& p) {
                     p.SetBool("failNE", onlyEmpty);
                     p.SetBool("sysFds", allowSystem);
                   },
                   [&] { return s_.direct->RemoveFolder(path, onlyEmpty, allowSystem); });
  }
  HRESULT HostPath(std::u16string_view path, std::u16string& expanded, std::filesystem::path& file) override {
    return s_.direct->HostPath(path, expanded, file);
  }
  HRESULT DescribeFile(std::u16string_view path, TransferFacts& out) override {
    out = TransferFacts();
    Call c(*this, "DescribeFile");
    KesCSFrame f = request(95);
    f.AddDataString(path);
    op::OFTReceiveInfo info;
    const HRESULT hr = c.Send(f, &info);
    if (c.direct) return s_.direct->DescribeFile(path, out);
    if (SUCCEEDED(hr) && !TransferFactsOf(info, out)) return kAgentUnreadable;
    return hr;
  }
  HRESULT OpenFileToSend(std::u16string_view path, std::uint64_t described, int& fd,
                         CoreObjects::OSignal* cancel) override {
    fd = -1;
    // The bytes come over first, into a local file without a name.
    int spool = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool < 0) spool = ::memfd_create("kesTransfer", MFD_CLOEXEC);
    if (spool < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    Call c(*this, "OpenFileToSend");
    KesCSFrame f = request(96);
    f.AddDataString(path);
    HRESULT hr = c.Send(f, nullptr, nullptr, {}, nullptr, Download(spool, described, cancel));
    if (c.direct) {
      ::close(spool);
      return s_.direct->OpenFileToSend(path, described, fd, cancel);
    }
    if (SUCCEEDED(hr) && ::lseek(spool, 0, SEEK_SET) != 0) hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    if (FAILED(hr)) {
      ::close(spool);
      return hr;
    }
    fd = spool;
    return S_OK;
  }
  HRESULT PrepareFileWrite(std::u16string_view path, const TransferFacts& facts, bool replaceDifferent) override {
    KesCSFrame f = request(83);
    f.AddDataString(path);
    f.AddDataUInt(flag(replaceDifferent));
    f.AddDataUInt(static_cast<std::uint32_t>(facts.size));
    f.AddDataUInt(static_cast<std::uint32_t>(facts.size >> 32));
    f.AddDataUInt(facts.written.dwLowDateTime);
    f.AddDataUInt(facts.written.dwHighDateTime);
    return Act("PrepareFileWrite", f, [&] { return s_.direct->PrepareFileWrite(path, facts, replaceDifferent); });
  }
  HRESULT WriteFileFrom(std::u16string_view path, const TransferFacts& facts, int fd, const FileProgressFn& progress,
                        CoreObjects::OSignal* cancel) override {
    Call c(*this, "WriteFileFrom");
    KesCSFrame f = request(84);
    f.AddDataString(path);
    if (facts.Timed())
      for (const FILETIME& t : {facts.created, facts.written, facts.accessed}) {
        f.AddDataUInt(t.dwLowDateTime);
        f.AddDataUInt(t.dwHighDateTime);
      }
    const HRESULT hr = c.Send(f, nullptr, nullptr, {}, nullptr, Upload(fd, facts.size, progress, cancel));
    return c.direct ? s_.direct->WriteFileFrom(path, facts, fd, progress, cancel) : hr;
  }

  HRESULT SetRegistryValue(std::u16string_view key, std::u16string_view name, DWORD type,
                           std::span<const BYTE> data) override {
    KesCSFrame f = request(19);
    f.AddDataString(key);
    f.AddDataString(name);
    f.AddDataUInt(type);
    f.AddDataBinary(data.data(), data.size());
    return Act("SetRegistryValue", f, [&] { return s_.direct->SetRegistryValue(key, name, type, data); });
  }
  HRESULT DeleteRegistryValue(std::u16string_view key, std::u16string_view name) override {
    KesCSFrame f = request(20);
    f.AddDataString(key);
    f.AddDataString(name);
    return Act("DeleteRegistryValue", f, [&] { return s_.direct->DeleteRegistryValue(key, name); });
  }
  HRESULT CreateRegistryKey(std::u16string_view key) override {
    KesCSFrame f = request(21);
    f.AddDataString(key);
    return Act("CreateRegistryKey", f, [&] { return s_.direct->CreateRegistryKey(key); });
  }
  HRESULT DeleteRegistryKey(std::u16string_view key, bool emptyOnly) override {
    KesCSFrame f = request(22);
    f.AddDataString(key);
    f.AddDataUInt(flag(emptyOnly));
    return Act("DeleteRegistryKey", f, [&] { return s_.direct->DeleteRegistryKey(key, emptyOnly); });
  }
  HRESULT ImportRegFile(std::string_view bytes) override {
    Call c(*this, "ImportRegFile");
    const std::u16string path = RegImportPath();
    HRESULT hr = S_OK;
    {
      // The bytes go up as the chunks of the file the agent writes at the path.
      const int fd = ::memfd_create("kesImport", MFD_CLOEXEC);
      if (fd < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
      const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                           ::lseek(fd, 0, SEEK_SET) == 0;
      KesCSFrame f = request(84);
      f.AddDataString(path);
      hr = written ? c.Send(f, nullptr, nullptr, {84, AnswerKind::Nothing}, nullptr,
                            Upload(fd, bytes.size(), {}, nullptr))
                   : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      ::close(fd);
    }
    if (SUCCEEDED(hr)) {
      KesCSFrame f = request(23);
      f.AddDataString(path);
      f.AddDataUInt(1);
      hr = c.Send(f, nullptr, nullptr, {23, AnswerKind::Nothing});
      // A refused import never reached the deletion of its file. It goes on the connection held: one
      // more from the pool may never come while imports like this one hold every place.
      if (hr == E_ACCESSDENIED)
        c.Send(FileRequest(26, "localPath", path, AsCaller(), {}), nullptr, nullptr, {26, AnswerKind::Nothing});
    }
    return c.direct ? s_.direct->ImportRegFile(bytes) : hr;
  }

  HRESULT RunProgram(std::u16string_view program, std::u16string_view arguments, std::u16string_view mode,
                     std::u16string_view domain, std::u16string_view password, bool wait, DWORD timeoutMs,
                     bool killOnTimeout, bool hidden, std::u16string* output) override {
    Call c(*this, "RunProgram");
    c.CarriesSecret(!password.empty());
    KesCSFrame f = request(18);
    f.AddDataString(program);
    f.AddDataString(arguments);
    f.AddDataString(domain);
    f.AddDataString(mode);
    f.AddDataString(password);
    f.AddDataUInt(flag(wait));
    f.AddDataUInt(timeoutMs);
    f.AddDataUInt(flag(killOnTimeout));
    f.AddDataUInt(flag(output != nullptr));
    f.AddDataUInt(flag(hidden));
    f.AddDataUInt(0);
    KesCSFrame answer;
    const HRESULT hr = c.Send(f, nullptr, nullptr, {}, &answer);
    if (c.direct)
      return s_.direct->RunProgram(program, arguments, mode, domain, password, wait, timeoutMs, killOnTimeout, hidden,
                                   output);
    if (output) *output = SUCCEEDED(hr) && !answer.Items().empty() ? answer.GetDataString(0) : std::u16string();
    return hr;
  }
  HRESULT KillProcesses(std::u16string_view name, bool withChildren) override {
    Call c(*this, "KillProcesses");
    KesCSFrame answer;
    HRESULT hr = c.Send(request(5), nullptr, nullptr, {5, AnswerKind::Texts}, &answer);
    std::vector<DWORD> pids;
    if (SUCCEEDED(hr)) {
      for (const kes::agent::CSFrameData& item : answer.Items()) {
        std::u16string image;
        DWORD pid = 0;
        if (!parseProcessLine(item.value, image, pid)) {
          hr = kAgentUnreadable;
          break;
        }
        if (pid != 0 && kes::text::equalsNoCase(image, name)) pids.push_back(pid);
      }
    }
    for (const DWORD pid : pids) {
      if (FAILED(hr)) break;
      KesCSFrame f = request(10);
      f.AddDataUInt(pid);
      f.AddDataUInt(flag(withChildren));
      hr = c.Send(f, nullptr, nullptr, {10, AnswerKind::Nothing});
      // A child ended with its parent's tree is gone already.
      if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)) hr = S_OK;
    }
    if (c.direct) return s_.direct->KillProcesses(name, withChildren);
    if (SUCCEEDED(hr) && pids.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return hr;
  }
  HRESULT InstallPackage(const op::OAppPackageInfo& package) override {
    KesCSFrame f = request(79);
    f.AddDataObject(package);
    return Act("InstallPackage", f, [&] { return s_.direct->InstallPackage(package); });
  }
  HRESULT RepairProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version) override {
    return Product("RepairProduct", 80, name, code, version, [&] { return s_.direct->RepairProduct(name, code, version); });
  }
  HRESULT UpgradeProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version,
                         std::u16string_view package, std::u16string_view options) override {
    KesCSFrame f = request(81);
    for (const std::u16string_view text : {name, code, version, package, options}) f.AddDataString(text);
    return Act("UpgradeProduct", f,
               [&] { return s_.direct->UpgradeProduct(name, code, version, package, options); });
  }
  HRESULT UninstallProduct(std::u16string_view name, std::u16string_view code, std::u16string_view version) override {
    return Product("UninstallProduct", 82, name, code, version,
                   [&] { return s_.direct->UninstallProduct(name, code, version); });
  }

 private:
  // One operation's exchanges. `direct` turns true when auto mode could not reach the agent before any
  // request of the operation left: the caller then runs the operation on the direct link.
  class Call {
   public:
    Call(AgentLink& link, std::string_view operation) : link_(link), row_(*FindAgentLinkRow(operation)) {}
    ~Call() {
      if (!lease_) return;
      if (own_) {
        if (healthy_) lease_->client.Close();
      } else {
        AgentConnectionPool::Shared().Give(std::move(lease_), healthy_);
      }
    }

    // Sends one request of the operation and reads its answer by the row (or by `step`, for a step that
    // is not the row's main command). `raw` (may be null) gets the answer frame as it came.
    HRESULT Send(KesCSFrame frame, ODataObject* object, ODataObjectList* list = nullptr, const Step& step = Step(),
                 KesCSFrame* raw = nullptr, const Stream& stream = {}) {
      if (direct || broken_) return last;
      // A lost or unreadable exchange leaves nothing of what the record or list held, as a malformed
      // answer does.
      if (object) object->Clear();
      if (list) list->RemoveAll();
      if (!lease_) {
        const HRESULT hr = link_.s_.pooled
                               ? AgentConnectionPool::Shared().Take(link_.s_.target, link_.s_.logon(),
                                                                    link_.s_.connectMs, lease_)
                               : OwnConnection();
        if (hr != S_OK) {
          broken_ = true;
          // A link refused for not being secret is a finding about the way to the agent, not a reason
          // to go another way: the node fails with it.
          if (!sent_ && link_.s_.fallBack && hr != kes::agent::kLinkNotSecret) {
            direct = true;
            if (link_.s_.lost) link_.s_.lost();
          }
          return last = hr;
        }
      }
      if (secret_) {
        if (const HRESULT refused = lease_->client.MaySendSecrets()) {
          broken_ = true;
          return last = refused;
        }
      }
      lease_->client.SetTimeout(row_.longRow ? -1 : 60000);
      KesCSFrame answer;
      NoteAgentLinkRequest();
      const DWORD sentErr = lease_->client.SendFrame(frame);
      if (sentErr != ERROR_SUCCESS) {
        // Nothing reached the agent whole: in auto mode the direct link may carry the call.
        healthy_ = false;
        broken_ = true;
        if (!sent_ && link_.s_.fallBack) {
          direct = true;
          if (link_.s_.lost) link_.s_.lost();
        }
        return last = AgentExchangeFailure(sentErr);
      }
      sent_ = true;
      HRESULT streamed = S_OK;
      if (stream) {
        const std::shared_ptr<kes::agent::KesSocket2> socket = lease_->client.Socket();
        bool inStep = socket != nullptr;
        if (socket) streamed = stream(*socket, inStep);
        if (!inStep) {
          healthy_ = false;
          broken_ = true;
          return last = FAILED(streamed) ? streamed : kAgentDropped;
        }
      }
      if (const DWORD err = lease_->client.ReadFrame(answer); err != ERROR_SUCCESS) {
        healthy_ = false;
        broken_ = true;
        return last = AgentExchangeFailure(err);
      }
      AgentLinkRow row = row_;
      std::uint16_t command = static_cast<std::uint16_t>(frame.ID);
      if (step.command != 0) {
        row.answer = step.kind;
        row.answerName = step.name;
        row.form = step.form;
      }
      last = ReadAgentAnswer(row, command, answer, object, list);
      // A transfer stopped on this side says why, once the agent has answered for it.
      if (FAILED(streamed) && last != kAgentUnreadable) last = streamed;
      // The agent gave the file up part way: an answer that calls it done is not the transfer's.
      if (streamed == S_FALSE && last == S_OK) last = kAgentUnreadable;
      // An upload the agent refused may have left its chunks unread on the connection.
      if (stream && last != S_OK) healthy_ = false;
      if (last == kAgentUnreadable) {
        // What follows on this connection cannot be trusted.
        healthy_ = false;
        broken_ = true;
      }
      if (raw) *raw = std::move(answer);
      return last;
    }

    // The console's user ("DOMAIN\user") through command 40.
    HRESULT ConsoleUser(std::u16string& out) {
      KesCSFrame f = request(40);
      KesCSFrame answer;
      const HRESULT hr = Send(f, nullptr, nullptr, {40, AnswerKind::Text}, &answer);
      if (FAILED(hr)) return hr;
      out = answer.GetDataString(0);
      return S_OK;
    }

    // The session lines of command 41 or 52; `console` the session its line marks as the console's.
    HRESULT Sessions(std::uint16_t command, std::vector<col::TS_SESSION_INFO>& out, std::int32_t& console) {
      KesCSFrame f = request(command);
      KesCSFrame answer;
      const HRESULT hr = Send(f, nullptr, nullptr, {command, AnswerKind::Texts}, &answer);
      if (FAILED(hr)) return hr;
      for (const kes::agent::CSFrameData& item : answer.Items()) {
        col::TS_SESSION_INFO s;
        bool isConsole = false;
        if (!parseSessionLine(item.value, s, isConsole)) {
          out.clear();
          return kAgentUnreadable;
        }
        if (isConsole && s.state == WTSActive) console = static_cast<std::int32_t>(s.id);
        if (isConsole && console < 0) console = static_cast<std::int32_t>(s.id);
        out.push_back(std::move(s));
      }
      return S_OK;
    }

    bool Broken() const { return broken_; }
    // The requests of this call carry a password: none goes on a link that is not secret.
    void CarriesSecret(bool secret) { secret_ = secret; }

    bool direct = false;
    HRESULT last = S_OK;

   private:
    HRESULT OwnConnection() {
      lease_ = std::make_unique<AgentConnectionPool::Lease>();
      lease_->client.SetTimeout(link_.s_.connectMs);
      const HRESULT hr = lease_->client.Connect(kes::text::toUtf16(link_.s_.target.host), link_.s_.target.port,
                                          kes::agent::AgentCipher::kBest, link_.s_.logon());
      if (hr != S_OK) {
        lease_.reset();
        return AgentConnectFailure(hr);
      }
      own_ = true;
      return S_OK;
    }

    AgentLink& link_;
    const AgentLinkRow& row_;
    std::unique_ptr<AgentConnectionPool::Lease> lease_;
    bool healthy_ = true;
    bool broken_ = false;
    bool sent_ = false;
    bool own_ = false;
    bool secret_ = false;

  };

  // A read of one command without items, its answer an object.
  template <typename Record, typename Direct>
  HRESULT ReadObject(std::string_view operation, std::uint16_t command, Record& record, const Direct& direct) {
    Call c(*this, operation);
    KesCSFrame f = request(command);
    const HRESULT hr = c.Send(f, &record);
    return c.direct ? direct() : hr;
  }
  template <typename Direct>
  HRESULT ReadList(std::string_view operation, std::uint16_t command, ODataObjectList& list, const Direct& direct) {
    Call c(*this, operation);
    KesCSFrame f = request(command);
    const HRESULT hr = c.Send(f, nullptr, &list);
    return c.direct ? direct() : hr;
  }
  // An action of one request.
  template <typename Direct>
  HRESULT Act(std::string_view operation, KesCSFrame& frame, const Direct& direct, bool carriesSecret = false) {
    Call c(*this, operation);
    c.CarriesSecret(carriesSecret);
    const HRESULT hr = c.Send(frame, nullptr);
    return c.direct ? direct() : hr;
  }
  template <typename Direct>
  HRESULT Product(std::string_view operation, std::uint16_t command, std::u16string_view name, std::u16string_view code,
                  std::u16string_view version, const Direct& direct) {
    KesCSFrame f = request(command);
    f.AddDataString(name);
    f.AddDataString(code);
    f.AddDataString(version);
    return Act(operation, f, direct);
  }

  static KesCSFrame SetVariable(bool system, std::u16string_view account, std::u16string_view name,
                                std::u16string_view value) {
    op::OEnvVariable variable;
    variable.SetName(std::u16string(name));
    variable.SetValue(std::u16string(value));
    variable.SetIsSystemVar(system);
    KesCSFrame f = request(65);
    f.AddDataObject(variable, u"var");
    if (!system) f.AddDataString(account, u"usr");
    return f;
  }

  // notLoggedOn: a missing console user is ERROR_NOT_LOGGED_ON rather than the look-up's code.
  static HRESULT DeleteVariable(Call& c, bool user, std::u16string_view owner, std::u16string_view name,
                                bool notLoggedOn) {
    std::u16string account(owner);
    if (user && account.empty()) {
      const HRESULT hr = c.ConsoleUser(account);
      if (FAILED(hr)) return notLoggedOn && !c.Broken() ? HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON) : hr;
    }
    KesCSFrame f = request(66);
    f.AddDataString(name);
    f.AddDataUInt(flag(user));
    f.AddDataString(account);
    return c.Send(f, nullptr, nullptr, {66, AnswerKind::Nothing});
  }

  static HRESULT ById(Call& c, const std::vector<std::u16string>& ids, bool install, std::int32_t& resultCode) {
    CoreObjects::OStringList list;
    for (const std::u16string& id : ids) list.Add(CoreObjects::OString(id));
    KesCSFrame f = request(install ? 107 : 106);
    f.AddDataObjectList(list, u"ids");
    KesCSFrame answer;
    const HRESULT hr = c.Send(f, nullptr, nullptr, {static_cast<std::uint16_t>(f.ID), AnswerKind::UInt, {},
                                                    AnswerForm::Raw}, &answer);
    resultCode = hr == kAgentUnreadable || answer.Items().empty() ? 0 : answer.GetDataInt(0);
    return hr;
  }

  // A list as its count, then "address|mask" for each entry.
  static void AddAddressList(KesCSFrame& f, const col::Ipv4List& list) {
    f.AddDataUInt(static_cast<std::uint32_t>(list.size()));
    for (const col::Ipv4Entry& e : list)
      f.AddDataString(kes::text::toUtf16(std::to_string(e.address) + "|" + std::to_string(e.mask)));
  }

  // The connection's DNS servers with the added ones after them, as the agent's configuration (37) shows
  // them now; the agent then sets the merged list (130). 0x80070490 when no connection has the name.
  static HRESULT MergeDnsOnClient(Call& c, std::u16string& connection, col::Ipv4List& servers) {
    op::OSysNetConfig config;
    const HRESULT hr = c.Send(request(37), &config, nullptr, {37, AnswerKind::Object, u"netinfo", AnswerForm::W});
    if (FAILED(hr)) return hr;
    // The primary connection is the first one the IP helper shows: the first enabled one.
    const bool primary = connection.empty() || kes::text::equalsNoCase(connection, u"PRIMARY");
    const ODataObjectList adapters = config.GetNetAdapters();
    for (int pos = adapters.GetHeadPosition(); pos != 0;) {
      const op::OSysNetAdapter adapter(adapters.GetNext(pos));
      const std::u16string name = adapter.GetConName().GetWString();
      if (primary ? !adapter.GetIsEnabled() || name.empty() : name != connection) continue;
      // A static list stands before what DHCP gave.
      std::u16string own = adapter.GetNameServer().GetWString();
      if (own.empty()) own = adapter.GetDHCPNameSrv().GetWString();
      servers = col::MergeDnsServers({own}, servers);
      connection = name;
      return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }

  // One adapter action's request, answered as soon as the agent started it (raw).
  static HRESULT StartAdapterAction(Call& c, col::NetworkAdapterAction action) {
    if (action.action < 123 || action.action > 132) return E_INVALIDARG;
    if (action.addDns && action.action == 130) {
      // Nothing to add would otherwise write the connection's own list back.
      const bool any = std::any_of(action.dnsServers.begin(), action.dnsServers.end(),
                                   [](const col::Ipv4Entry& e) { return e.address != 0; });
      if (!any) return E_INVALIDARG;
      if (const HRESULT hr = MergeDnsOnClient(c, action.connection, action.dnsServers); FAILED(hr)) return hr;
    }
    KesCSFrame f = request(static_cast<std::uint16_t>(action.action));
    f.AddDataString(action.connection.empty() ? std::u16string(u"PRIMARY") : action.connection);
    switch (action.action) {
      case 123:
        f.AddDataUInt(static_cast<std::uint32_t>(action.enable));
        break;
      case 124:
        f.AddDataString(action.text);
        break;
      case 126:
        AddAddressList(f, action.addresses);
        AddAddressList(f, action.gateways);
        AddAddressList(f, action.dnsServers);
        break;
      case 129:
        AddAddressList(f, action.addresses);
        AddAddressList(f, action.gateways);
        break;
      case 132:
        AddAddressList(f, action.gateways);
        break;
      case 130:
      case 131:
        AddAddressList(f, action.dnsServers);
        break;
      default:
        break;
    }
    return c.Send(f, nullptr, nullptr, {static_cast<std::uint16_t>(action.action), AnswerKind::Nothing, {},
                                        AnswerForm::Raw});
  }

  // The caller's own account: what the file requests of an operation carry unless run-as chose another.
  static op::ORunAsMode AsCaller() {
    op::ORunAsMode mode;
    mode.SetRunAsType(2);
    return mode;
  }

  // The run-as choice RunAsToken recorded on this thread, used up by the one file request it was made
  // for: a later request (a transfer's folder, a batch's) is the caller's own again. Account and
  // password go along only for a named account.
  static op::ORunAsMode TakeRunAs() {
    if (!t_runAsSet) return AsCaller();
    op::ORunAsMode mode;
    const std::int32_t type = t_runAs.GetRunAsType();
    mode.SetRunAsType(type);
    if (type == 3) {
      mode.SetRunAsUser(t_runAs.GetRunAsUser().GetWString());
      mode.SetRunAsPassword(t_runAs.GetRunAsPassword().GetWString());
    }
    t_runAs = op::ORunAsMode();
    t_runAsSet = false;
    return mode;
  }

  // Auto's fall-back runs the operation on the direct link as the run-as choice, as the direct link's
  // own callers do.
  template <typename Direct>
  HRESULT DirectAs(const op::ORunAsMode& mode, const Direct& direct) {
    kes::accounts::TokenPtr token;
    if (const HRESULT hr = s_.direct->RunAsToken(mode, token); FAILED(hr)) return hr;
    std::optional<kes::accounts::ScopedImpersonation> as;
    if (token) as.emplace(token);
    return direct();
  }

  // A file action of one request, as the run-as choice.
  template <typename Direct>
  HRESULT FileAct(std::string_view operation, std::uint16_t command, const char* pathKey, std::u16string_view path,
                  const std::function<void(ODataObject&)>& more, const Direct& direct) {
    const op::ORunAsMode mode = TakeRunAs();
    KesCSFrame f = FileRequest(command, pathKey, path, mode, more);
    Call c(*this, operation);
    c.CarriesSecret(!mode.GetRunAsPassword().GetWString().empty());
    const HRESULT hr = c.Send(f, nullptr);
    return c.direct ? DirectAs(mode, direct) : hr;
  }

  static KesCSFrame FileRequest(std::uint16_t command, const char* pathKey, std::u16string_view path,
                                const op::ORunAsMode& mode, const std::function<void(ODataObject&)>& more) {
    ODataObject params;
    params.SetStringW(pathKey, std::u16string(path));
    if (more) more(params);
    params.SetObject("runasMode", mode);
    KesCSFrame f = request(command);
    f.AddDataObject(params, u"params");
    return f;
  }

  HRESULT ListFolder(Call& c, const std::u16string& folder, bool recurse, const op::ORunAsMode& mode,
                     ODataObjectList& out, int depth = 0) {
    if (depth > kDeepestListing) return kAgentUnreadable;
    ODataObject params;
    params.SetStringW("localPath", folder);
    params.SetObject("runasMode", mode);
    KesCSFrame f = request(100);
    f.AddDataObject(params, u"params");
    ODataObjectList items;
    if (const HRESULT hr = c.Send(f, nullptr, &items); FAILED(hr)) return hr;
    // A name that is not one entry of the folder would show a record at another path than its own, and
    // walking below it might never end.
    if (!AllNamed<op::OFileSystemObject>(items, [](const op::OFileSystemObject&, const std::u16string& name) {
          return kes::fs::isFileName(name);
        }))
      return kAgentUnreadable;
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      op::OFileSystemObject item(items.GetNext(pos));
      item.SetObjPath(folder);
      out.AddTail(ODataObject(item));
      if (recurse && item.GetIsDir()) {
        const std::u16string below = folder + (folder.ends_with(u'\\') ? u"" : u"\\") + item.GetName().GetWString();
        if (const HRESULT hr = ListFolder(c, below, true, mode, out, depth + 1); FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  HRESULT ListKey(Call& c, const std::u16string& path, bool recurse, ODataObjectList& out, int depth = 0) {
    if (depth > kDeepestListing) return kAgentUnreadable;
    KesCSFrame f = request(99);
    f.AddDataString(path);
    ODataObjectList items;
    if (const HRESULT hr = c.Send(f, nullptr, &items); FAILED(hr)) return hr;
    // A value's name may hold anything; a key's is one step of a path.
    if (!AllNamed<op::ORegistryObject>(items, [](const op::ORegistryObject& item, const std::u16string& name) {
          return item.GetIsVal() || (!name.empty() && name.find(u'\\') == std::u16string::npos);
        }))
      return kAgentUnreadable;
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      op::ORegistryObject item(items.GetNext(pos));
      item.SetPath(path);
      out.AddTail(ODataObject(item));
      if (recurse && !item.GetIsVal())
        if (const HRESULT hr = ListKey(c, path + u"\\" + item.GetName().GetWString(), true, out, depth + 1);
            FAILED(hr))
          return hr;
    }
    return S_OK;
  }

  template <typename Record, typename Fits>
  static bool AllNamed(const ODataObjectList& items, const Fits& fits) {
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      const Record item(items.GetNext(pos));
      if (!fits(item, item.GetName().GetWString())) return false;
    }
    return true;
  }

  AgentLinkSetup s_;
};

}  // namespace

bool TransferFactsOf(const op::OFTReceiveInfo& info, TransferFacts& out) {
  // Seconds past this would overflow a FILETIME.
  constexpr std::uint64_t kEpoch = 11644473600ull, kMaxSeconds = 0xFFFFFFFFFFFFFFFFull / 10000000ull - kEpoch;
  const auto fileTime = [](std::uint64_t seconds) -> FILETIME {
    if (seconds == 0 || seconds > kMaxSeconds) return {};
    const std::uint64_t value = (seconds + kEpoch) * 10000000ull;
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
  };
  out = TransferFacts();
  out.folder = info.GetIsDir();
  CoreObjects::OStringList names;
  names.AppendList(info.GetDirObjs());
  for (int pos = names.GetHeadPosition(); pos != 0;) {
    out.entries.push_back(names.GetNext(pos).GetWString());
    // Joined to the folder's path it would name a file elsewhere, or the folder itself again.
    if (!kes::fs::isFileName(out.entries.back())) {
      out = TransferFacts();
      return false;
    }
  }
  out.size = info.GetSize();
  out.created = fileTime(info.GettCT());
  out.accessed = fileTime(info.GettAT());
  out.written = fileTime(info.GettWT());
  return true;
}

HRESULT ReceiveTransferChunks(kes::agent::KesSocket2& socket, int fd, std::uint64_t most, CoreObjects::OSignal* cancel,
                              bool& inStep) {
  std::vector<std::uint8_t> message;
  std::uint64_t received = 0;
  const auto acknowledge = [&](bool more) {
    std::uint8_t answer[4];
    kes::agent::StoreU32(answer, more ? 1u : 0u);
    return socket.SendMsg(answer, 4, 0);
  };
  for (;;) {
    if (const DWORD err = socket.ReadMsg(message, kChunkWaitMs)) {
      inStep = false;
      return AgentExchangeFailure(err);
    }
    std::span<const std::uint8_t> data;
    switch (kes::agent::ParseChunk(message, data)) {
      case kes::agent::ChunkKind::kEnd:
        return S_OK;
      case kes::agent::ChunkKind::kAbort:
        return S_FALSE;
      case kes::agent::ChunkKind::kMalformed:
        inStep = false;
        return kAgentUnreadable;
      case kes::agent::ChunkKind::kData:
        break;
    }
    if (data.size() > most - received) {
      // Past what the file was described with: the agent is asked to stop, and what it sends after is not read.
      acknowledge(false);
      inStep = false;
      return kAgentUnreadable;
    }
    received += data.size();
    HRESULT local = cancel && cancel->IsSet() ? kTransferCancelled : S_OK;
    for (std::size_t put = 0; SUCCEEDED(local) && put < data.size();) {
      const ssize_t n = ::write(fd, data.data() + put, data.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) local = HRESULT_FROM_WIN32(n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
      else put += static_cast<std::size_t>(n);
    }
    if (const DWORD err = acknowledge(SUCCEEDED(local))) {
      inStep = false;
      return AgentExchangeFailure(err);
    }
    if (FAILED(local)) return local;
  }
}

std::shared_ptr<ComputerLink> MakeAgentLink(AgentLinkSetup setup) {
  return std::make_shared<AgentLink>(std::move(setup));
}

}  // namespace kescomputer
