// agentwright: the agent service of one computer of the network root.
//   agentwright /standalone [/port:N]   serves KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT until SIGTERM or SIGINT
//   KESTRAVA_SERVICE=1 agentwright      runs as the computer's "Agentwright" service: its status goes to the
//                                       service row, whose controls arrive as signals
// Without either it ends with 1063, as a service program started outside the service control manager
// does. Exit codes above 255 reach the starter through the exit-code channel (collectors/launch.h).
// It says what it does: a start line on stdout; each failed logon and why a start failed on stderr.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/central/facade.h"
#include "agent/helpers/proxy.h"
#include "agent/host/commandline.h"
#include "agent/host/helperroutes.h"
#include "agent/host/instancelock.h"
#include "agent/host/server.h"
#include "agent/host/service.h"
#include "agent/operations/computerhandlers.h"
#include "agent/operations/monitorhandlers.h"
#include "agent/operations/systemhandlers.h"
#include "agent/sessions/console.h"
#include "agent/sessions/realtimeaudit.h"
#include "agent/sessions/remotecontrolrequests.h"
#include "agent/sessions/sessionhandlers.h"
#include "collectors/launch.h"
#include "core/product.h"
#include "core/retcode.h"
#include "platform/sync/heap.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/logonbrake.h"
#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/machine/addresses.h"
#include "platform/registry/registry.h"
#include "platform/startup/startcheck.h"
#include "platform/text/utf.h"
#include "platform/services/services.h"
#include "platform/wmi/schema.h"
#include "agent/protocol/ntlmusers.h"
#include "transport/sspi.h"

namespace {

using namespace kes::agent::host;

constexpr DWORD kNotStartedAsService = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
constexpr DWORD kBadCommandLine = 2;  // every program's status for a command line it does not take
constexpr DWORD kWsaAddressInUse = 10048, kWsaAccess = 10013;
constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);  // SEC_E_LOGON_DENIED
// Where the tools reach an agent of this network: it listens on every address, loopback included.
constexpr char kRecordedHost[] = "127.0.0.1";

constexpr char kUsage[] =
    "usage: agentwright /standalone [/port:N] [/logonbrake:FREE,CEILING]\n"
    "       KESTRAVA_SERVICE=1 agentwright [/logonbrake:FREE,CEILING]\n"
    "Runs the agent of the computer KESTRAVA_COMPUTERNAME of the network root KESTRAVA_ROOT, acting as that\n"
    "computer's SYSTEM. /standalone runs it until SIGTERM or SIGINT, on port N (else setting 41, else 21158);\n"
    "KESTRAVA_SERVICE=1 without /standalone runs it as the computer's \"Agentwright\" service. While it runs,\n"
    "its line in the network's addresses file tells the tools where it listens, and a second agent of the\n"
    "computer is refused. Exit status 0, 2 for a bad port, 78 for an environment it cannot use (KESTRAVA_ROOT,\n"
    "KESTRAVA_COMPUTERNAME, KESTRAVA_USER or KESTRAVA_NOW naming what is not there), else the low byte of a\n"
    "Win32 code (all 32 bits through KESTRAVA_EXIT_CODE_FD); a failed start says why on stderr. /logonbrake\n"
    "sets the free wrong passwords a peer has against an account and the ceiling of an account's wrong\n"
    "passwords from strangers (0 for none) of the computer's logon brake.\n";

bool IsHelpSwitch(const char* arg) {
  for (const char* name : {"--help", "-h", "/help", "/?", "-?"})
    if (strcasecmp(arg, name) == 0) return true;
  return false;
}

std::string Narrow(const std::u16string& text) { return kes::text::toUtf8(text); }

std::string CodeText(DWORD code) {
  std::u16string text;
  FormatSystemErrorText(text, code);
  std::string narrow = Narrow(text);
  while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r')) narrow.pop_back();
  return (narrow.empty() ? "error" : narrow) + " (" + std::to_string(code) + ")";
}

// One line on why the start failed.
void SayStartFailure(DWORD code, int port, const std::string& computer) {
  if (code == kWsaAddressInUse)
    std::fprintf(stderr, "agentwright: port %d is in use by another program: give another with /port:N\n", port);
  else if (code == kWsaAccess)
    std::fprintf(stderr, "agentwright: port %d may not be taken by this user: give one above 1023 with /port:N\n",
                 port);
  else if (code == ERROR_SERVICE_DOES_NOT_EXIST)
    std::fprintf(stderr,
                 "agentwright: %s has no \"Agentwright\" service row: run the agent with /standalone, or install "
                 "the service first\n",
                 computer.c_str());
  else
    std::fprintf(stderr, "agentwright: the agent of %s did not start: %s\n", computer.c_str(), CodeText(code).c_str());
}

std::string StoreFile(const std::filesystem::path& folder, const char* file) {
  return folder.empty() ? std::string(file) : (folder / file).string();
}

void SayDamagedStore(const std::string& computer, const char* store, const std::string& file) {
  std::fprintf(stderr, "agentwright: the %s store of %s is damaged: %s cannot be read (restore it, or make the computer "
               "anew)\n", store, computer.c_str(), file.c_str());
}

// Why a logon failed, in words. The security package's refusal says only "denied", whether the account is
// unknown or its password wrong: the computer's accounts tell which.
std::string LogonFailureReason(const std::u16string& account, HRESULT status) {
  const auto win32 = [](DWORD code) { return static_cast<HRESULT>(0x80070000u | code); };
  if (status == win32(ERROR_ACCOUNT_DISABLED)) return "the account is disabled";
  if (status == win32(ERROR_ACCOUNT_LOCKED_OUT)) return "the account is locked out";
  if (status == win32(ERROR_ACCOUNT_EXPIRED)) return "the account has expired";
  if (status == win32(ERROR_PASSWORD_EXPIRED)) return "the account's password has expired";
  kes::accounts::LocalAccounts accounts;
  kes::accounts::AccountName name;
  if (status == kLogonDenied && !account.empty() && kes::accounts::LocalAccounts::open({}, accounts) == ERROR_SUCCESS) {
    const DWORD found = accounts.lookupName(account, name);
    if (found == ERROR_NONE_MAPPED || (found == ERROR_SUCCESS && name.use != SidTypeUser))
      return "no such account on this computer or its domain";
    if (found == ERROR_SUCCESS) return "wrong password (or none for the account in the NTLM user file)";
  }
  std::u16string text;
  FormatHResultText(text, status);
  std::string reason = Narrow(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

// Wakes the signal thread to end; no control of its own.
int WakeSignal() { return SIGRTMIN + 1; }

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGRTMIN, WakeSignal()}) sigaddset(&set, s);
  return set;
}

// The controls: a service takes them as the service control manager's signals; a stand-alone run
// stops on SIGTERM and SIGINT. The thread sleeps until a signal comes (an idle agent wakes for nothing;
// a hundred of them on one machine would otherwise take a share of a core), and ends on WakeSignal once
// `done` is set.
void TakeSignals(AgentHost& host, bool service, const std::atomic<bool>& done) {
  const sigset_t set = ControlSignals();
  while (!done) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&set, &info);
    if (signal < 0 || signal == WakeSignal()) continue;
    DWORD control = SERVICE_CONTROL_STOP;
    if (signal == SIGUSR1) control = SERVICE_CONTROL_PAUSE;
    else if (signal == SIGUSR2) control = SERVICE_CONTROL_CONTINUE;
    else if (signal == SIGRTMIN) control = static_cast<DWORD>(info.si_value.sival_int);
    if (service) host.AgentServiceCtrlHandler(control);
    else if (control == SERVICE_CONTROL_STOP) host.SignalAgentStop();
  }
}

// The audit thread's interval: 30 s, or this (at least 50) for tests; "off" (0) runs no audit thread, for
// tests whose frozen clock no background wait may move.
constexpr kes::startup::Milliseconds kAuditIntervalVariable{"KESTRAVA_AUDIT_INTERVAL_MS", 50, 3600000, true};

// The service's switch: "1" runs the agent as its computer's service; any other value is a typo, not a
// stand-alone run.
const kes::startup::Setting kServiceVariable{"KESTRAVA_SERVICE", [](const std::string& text, std::string& why) {
                                               why = "is not \"1\" (the agent as its computer's service; unset it "
                                                     "otherwise)";
                                               return text == "1";
                                             }};

std::chrono::milliseconds AuditInterval() {
  return std::chrono::milliseconds(kes::startup::millisecondsFromEnvironment(kAuditIntervalVariable).value_or(30000));
}

// What every logon and inventory read of a fresh agent would load first (GSSAPI's mechanisms with what
// gss-ntlmssp loads, the network's WMI schema) is loaded before the agent says it listens, not while its
// first clients wait.
void LoadWhatRequestsNeed() {
  NetworkCom::Sspi::Credentials accepting;
  accepting.Acquire(u"Negotiate", true, nullptr);
  std::shared_ptr<const kes::wmi::Schema> schema;
  kes::wmi::Schema::network(schema);
}

int Exit(DWORD code) {
  std::fflush(nullptr);
  return kes::collectors::ReportExitCode(code);
}

}  // namespace

int main(int argc, char** argv) {
  // One thread takes the control signals; every other thread is started with them blocked.
  const sigset_t controls = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  kes::sync::boundServerHeap();

  for (int i = 1; i < argc; ++i)
    if (IsHelpSwitch(argv[i])) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  AgentOptions options;
  ParseAgentCommandLine(JoinArguments(argc, argv).c_str(), options);
  if (options.badPort) {
    const char* given = "/port:";
    for (int i = 1; i < argc; ++i)
      if (strncasecmp(argv[i], "/port:", 6) == 0) given = argv[i];
    std::fprintf(stderr, "agentwright: bad port in \"%s\": give a number from 1 to 65535 (0 or none for setting 41)\n",
                 given);
    return Exit(kBadCommandLine);
  }
  kes::accounts::LogonBrakeLimits brake;
  for (int i = 1; i < argc; ++i)
    if (strncasecmp(argv[i], "/logonbrake:", 12) == 0 && !kes::accounts::parseLogonBrakeLimits(argv[i] + 12, brake)) {
      std::fprintf(stderr, "agentwright: bad logon brake in \"%s\": give FREE,CEILING, two numbers\n", argv[i]);
      return Exit(kBadCommandLine);
    }
  if (kes::startup::environmentRefused("agentwright", kes::startup::Acts::kAsServedComputer,
                                      {kSendLimitVariable, kMessageLimitVariable, kAuditIntervalVariable},
                                      {kServiceVariable}))
    return Exit(kes::startup::kExitEnvironment);
  const char* serviceFlag = std::getenv(kServiceVariable.variable);
  const bool service = !options.standAlone && serviceFlag && std::strcmp(serviceFlag, "1") == 0;
  if (!options.standAlone && !service) {
    std::fprintf(stderr,
                 "agentwright: not started as a service; run it with /standalone [/port:N], or as the "
                 "computer's service with KESTRAVA_SERVICE=1\n");
    return Exit(kNotStartedAsService);
  }
  kes::accounts::setServiceProcess(true);  // the agent acts as the served computer's SYSTEM
  kes::machine::Machine computer;
  if (const DWORD error = kes::machine::Machine::open({}, computer)) {
    const std::string self = Narrow(kes::fs::computerName());
    if (error == ERROR_DATABASE_FAILURE)
      SayDamagedStore(self, "machine", StoreFile(kes::fs::findMachineRoot({}).path, "machine.db"));
    else
      std::fprintf(stderr, "agentwright: the root of %s cannot be opened: %s\n", self.c_str(), CodeText(error).c_str());
    return Exit(error);
  }
  // The computer's one brake: its session helpers hold peers with it too, and it outlives a restart.
  if (!kes::accounts::LogonBrake::configureShared(brake, computer.folder() / "logonbrake"))
    return Exit(ERROR_INVALID_FUNCTION);
  (void)kes::accounts::LogonBrake::shared();  // its limits are in the file before a helper opens it
  const std::string name = Narrow(computer.name());
  // The package checks passwords against the accounts this computer keeps, not the network's.
  kes::agent::UseOwnNtlmUsers(computer.name());
  // A registry that cannot be read would fail each request that reads it, long after the start said all was
  // well. One not made yet is made on first use.
  {
    kes::registry::Registry registry;
    const DWORD error =
        kes::registry::Registry::open(registry, computer.name(), kes::registry::Registry::Mode::ReadOnly);
    if (error && error != ERROR_FILE_NOT_FOUND) {
      if (error == ERROR_REGISTRY_CORRUPT)
        SayDamagedStore(name, "registry", StoreFile(computer.folder(), "registry.db"));
      else
        std::fprintf(stderr, "agentwright: the registry of %s cannot be opened: %s\n", name.c_str(),
                     CodeText(error).c_str());
      return Exit(error);
    }
  }
  AgentInstanceLock instance;
  pid_t holder = 0;
  if (const DWORD error = instance.Acquire(computer.folder(), holder)) {
    if (error == ERROR_SERVICE_ALREADY_RUNNING)
      std::fprintf(stderr, "agentwright: %s already has an agent running: process %d (stop it first)\n", name.c_str(),
                   static_cast<int>(holder));
    else
      std::fprintf(stderr, "agentwright: the agent's lock of %s cannot be taken: %s\n", name.c_str(),
                   CodeText(error).c_str());
    return Exit(error);
  }

  // The universal settings: the central servers' when there are any, else policy, local value, default.
  kes::agent::central::KesCentral& settings = kes::agent::central::KesCentral::Instance();
  AgentDispatcher dispatcher(computer);
  kes::agent::helpers::KesServerUIProxy helpers(computer);
  RegisterHelperRoutes(dispatcher, helpers, computer);
  // System information, hardware and devices, network and identity, shares and environment.
  kes::agent::operations::RegisterComputerOperations(dispatcher, computer, &settings);
  // Processes, counters, services and system actions.
  kes::agent::operations::RegisterProcessHandlers(dispatcher, computer, static_cast<DWORD>(::getpid()));
  kes::agent::operations::RegisterServiceHandlers(dispatcher, computer);
  kes::agent::operations::RegisterSystemActionHandlers(dispatcher, computer);
  // Terminal sessions.
  kes::agent::sessions::RegisterSessionHandlers(dispatcher, computer);
  AgentHost* hostRef = nullptr;
  RequestServer server(dispatcher, [&hostRef] { return hostRef->ListeningPort(); }, {}, ReadConnectionLimits(computer));
  AgentHost host(computer, settings, server);
  hostRef = &host;
  server.SetLogonFailureSink([](const std::u16string& account, HRESULT status) {
    std::fprintf(stderr, "agentwright: logon failed for %s: %s (0x%08X)\n",
                 account.empty() ? "an account the client did not name" : Narrow(account).c_str(),
                 LogonFailureReason(account, status).c_str(), static_cast<unsigned>(status));
  });
  // The port this run recorded in the network's addresses, removed again when it stops.
  std::atomic<std::uint16_t> recordedPort{0};
  const auto forgetAddress = [&recordedPort, &computer] {
    if (const std::uint16_t port = recordedPort.exchange(0)) kes::machine::removeAddress(computer.name(), port);
  };
  HostSeams seams;
  seams.stopHelpers = [&helpers] { helpers.StopAllHelpers(); };
  seams.started = [&server, &recordedPort, &computer, &name, service] {
    const std::uint16_t port = server.Port();
    const DWORD recorded = kes::machine::recordAddress(computer.name(), kRecordedHost, port);
    if (recorded == ERROR_SUCCESS) recordedPort = port;
    std::printf("agentwright: %s of the network root %s listening on port %u as its SYSTEM, %s%s\n", name.c_str(),
                kes::fs::networkRoot().c_str(), static_cast<unsigned>(port),
                service ? "as its \"Agentwright\" service" : "stand-alone until SIGTERM or SIGINT",
                recorded == ERROR_SUCCESS ? "" : "; its address could not be recorded in the network's addresses");
    std::fflush(stdout);
  };
  host.SetSeams(seams);
  // Software, firewall, updates, startup programs, registry, launch, power and scheduled events.
  kes::agent::operations::SystemHandlerSeams systemSeams;
  systemSeams.routes = kes::agent::operations::SessionRoutes(HelperForwarder(helpers), AllSessionsForwarder(helpers));
  systemSeams.firewallSettings = [&host] { return host.FirewallSettings(); };
  systemSeams.firewallState = &host.FirewallState();
  kes::agent::operations::SystemHandlers systemHandlers(computer, std::move(systemSeams));
  systemHandlers.Register(dispatcher);
  // Remote-control session requests and the remote-control server's restart.
  kes::agent::sessions::RemoteControlSeams remoteControlSeams;
  remoteControlSeams.settings = &settings;
  remoteControlSeams.portOverride = [&host] { return host.PortOverride(); };
  kes::agent::sessions::RemoteControlRequests remoteControl(computer, helpers, std::move(remoteControlSeams));
  kes::agent::sessions::RegisterRemoteControlRequests(dispatcher, remoteControl);

  // The real-time audit: its thread starts after the request server's set-up and stops first.
  kes::agent::sessions::AuditServices auditServices;
  auditServices.settings = &settings;
  auditServices.isAuditEventEnabled = [&settings](unsigned kind) { return settings.IsAuditEventEnabled(kind, 0) != 0; };
  auditServices.registerAuditEvent = [&settings](unsigned kind, WORD code, const std::u16string& line) {
    settings.RegisterAuditEvent(kind, code, line);
  };
  auditServices.processScheduledEvents = [&systemHandlers] { systemHandlers.ProcessScheduledEvents(); };
  auditServices.showPastSessionNotification =
      [routes = kes::agent::operations::SessionRoutes(HelperForwarder(helpers), AllSessionsForwarder(helpers))](DWORD session) {
        kes::agent::KesCSFrame frame;
        frame.ID = 55;
        frame.session = static_cast<std::int32_t>(session);
        routes.ToHelper(frame, HelperKind::System, 30000);
      };
  const std::chrono::milliseconds auditInterval = AuditInterval();
  auditServices.interval = auditInterval;
  kes::agent::sessions::RealTimeAudit audit(computer, std::move(auditServices));
  kes::agent::sessions::RegisterAuditHandlers(dispatcher, computer, audit);
  if (auditInterval.count() != 0) {
    seams.startAudit = [&audit] { audit.Start(); };
    seams.stopAudit = [&audit] { audit.Stop(); };
  }
  host.SetSeams(seams);
  if (service)
    host.SetStatusSink([computer](const SERVICE_STATUS& status) {
      return kes::services::reportStatus(computer, kes::product::kAgentServiceName, status);
    });
  host.SetProcessExit([&server, &forgetAddress](DWORD code) {
    server.Shutdown();
    forgetAddress();
    std::fflush(nullptr);
    ::_exit(kes::collectors::ReportExitCode(code));
  });

  LoadWhatRequestsNeed();
  std::atomic<bool> done{false};
  std::thread signalThread([&] { TakeSignals(host, service, done); });
  // Changes arrive on the central client's thread; installing the callback starts the client.
  settings.SetChangeCallback([&host](DWORD code, DWORD user) { host.OnUniversalSettingsChanged(code, user); }, 0);

  DWORD code = ERROR_SUCCESS;
  if (service) {
    const DWORD registered =
        kes::services::attachServiceProcess(computer, kes::product::kAgentServiceName, static_cast<DWORD>(::getpid()));
    host.AgentServiceMain(registered);
    code = registered;
    if (const DWORD failed = registered ? registered : host.LastStartError())
      SayStartFailure(failed, host.CurrentPort(), name);
  } else {
    code = host.RunAgent(true, options.port);
    host.StopAgentService(code);
    if (code) SayStartFailure(code, options.port > 0 ? options.port : host.CurrentPort(), name);
  }
  forgetAddress();
  // The client calls into the host: it stops before the host goes.
  settings.Shutdown();
  done = true;
  // Kept pending for the thread if it is not waiting yet: it cannot miss it.
  pthread_kill(signalThread.native_handle(), WakeSignal());
  signalThread.join();
  server.Shutdown();
  // Remote consoles end with the agent: their shells with them.
  kes::agent::sessions::ConsoleServers::Instance().EndAll();
  return Exit(code);
}
