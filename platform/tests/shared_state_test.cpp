#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/accounts/token.h"
#include "platform/firewall/firewall.h"
#include "platform/fs/winpath.h"
#include "platform/machine/identity.h"
#include "platform/netapi/shares.h"
#include "platform/netuse/netuse.h"
#include "platform/power/power.h"
#include "platform/printers/printers.h"
#include "platform/processes/processes.h"
#include "platform/services/services.h"
#include "platform/tasks/tasks.h"
#include "platform/testing/network_root.h"

using kes::machine::Machine;

namespace {

using SharedStateTest = kes::testing::NetworkRootTest;

// Runs fn in a child process; its exit code.
int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(SharedStateTest, AServiceStartedAndAShareAddedInOneProcessShowInTheOther) {
  using namespace kes::services;
  using namespace kes::netapi;
  std::filesystem::create_directories(root_ / "hosts/PC01/drive_c/Drop");
  // The parent has its connections open before the child makes its changes.
  ServiceManager scm;
  ASSERT_EQ(ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), ERROR_SUCCESS);
  Service registry;
  ASSERT_EQ(scm.openService(u"RemoteRegistry", SERVICE_ALL_ACCESS, registry), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS status;
  ASSERT_EQ(registry.status(status), ERROR_SUCCESS);
  ASSERT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  ShareServer server;
  ASSERT_EQ(ShareServer::open(u"PC01", server), ERROR_SUCCESS);

  EXPECT_EQ(inChild([] {
              ServiceManager childScm;
              Service service;
              ShareServer shares;
              if (ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, childScm) ||
                  childScm.openService(u"RemoteRegistry", SERVICE_START, service) || service.start())
                return 1;
              if (ShareServer::open(u"PC01", shares) ||
                  shares.add({u"Drop", STYPE_DISKTREE, u"Drop box", 0, SHI_USES_UNLIMITED, 0, u"C:\\Drop"}))
                return 2;
              return 0;
            }),
            0);

  ASSERT_EQ(registry.status(status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(status.dwProcessId, 0u);
  SHARE_INFO_2 share;
  ASSERT_EQ(server.get(u"drop", share), ERROR_SUCCESS);
  EXPECT_EQ(share.shi2_path, u"C:\\Drop");
  EXPECT_EQ(kes::fs::fromWindowsPath(u"\\\\PC01\\Drop\\x.txt").path, root_ / "hosts/PC01/drive_c/Drop/x.txt");

  // And back: the child sees what the parent changes.
  ASSERT_EQ(server.remove(u"Drop"), ERROR_SUCCESS);
  EXPECT_EQ(inChild([] {
              ShareServer shares;
              SHARE_INFO_2 gone;
              return ShareServer::open(u"PC01", shares) == ERROR_SUCCESS &&
                             shares.get(u"Drop", gone) == NERR_NetNameNotFound
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(SharedStateTest, TheComputersIdentityFollowsTheSameRule) {
  using namespace kes::accounts;
  Machine pc01;
  ASSERT_EQ(Machine::open(u"PC01", pc01), ERROR_SUCCESS);
  TokenPtr pat;
  ASSERT_EQ(
      logonUser(pc01, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
      ERROR_SUCCESS);
  const kes::machine::ComputerIdentity identity(pc01);
  {
    ScopedImpersonation asPat(pat);
    EXPECT_EQ(identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"PC77"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(identity.netJoinDomain(u"WORKGROUP2", u"", u"", u"", 0), ERROR_ACCESS_DENIED);
    std::u16string name;
    EXPECT_EQ(identity.getComputerNameEx(ComputerNamePhysicalNetBIOS, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"PC01");
  }
  EXPECT_EQ(identity.setComputerNameEx(ComputerNamePhysicalNetBIOS, u"PC77"), ERROR_SUCCESS);
}

TEST_F(SharedStateTest, ATaskSavedAndAPortOpenedInOneProcessShowInTheOther) {
  using namespace kes::tasks;
  TaskScheduler scheduler;
  ASSERT_EQ(TaskScheduler::open(u"PC01", scheduler), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  ASSERT_EQ(scheduler.list(names), S_OK);

  EXPECT_EQ(inChild([] {
              TaskScheduler child;
              Task task;
              if (TaskScheduler::open(u"PC01", child) || child.create(u"Inventory", task)) return 1;
              task.application = u"C:\\Tools\\inventory.exe";
              task.triggers = {makeTrigger(TASK_EVENT_TRIGGER_AT_LOGON)};
              if (child.save(task, u"", u"") != S_OK) return 2;
              kes::firewall::Firewall firewall;
              if (kes::firewall::Firewall::open(u"PC01", firewall)) return 3;
              return firewall.addPort(kes::firewall::NET_FW_PROFILE2_PRIVATE, {5566, 6, u"Kestrava Port", true}) == S_OK ? 0 : 4;
            }),
            0);

  kes::tasks::Task task;
  ASSERT_EQ(scheduler.open(u"inventory", task), S_OK);
  EXPECT_EQ(task.application, u"C:\\Tools\\inventory.exe");
  ASSERT_EQ(task.triggers.size(), 1u);
  EXPECT_EQ(task.triggers[0].TriggerType, TASK_EVENT_TRIGGER_AT_LOGON);

  kes::firewall::Firewall firewall;
  ASSERT_EQ(kes::firewall::Firewall::open(u"PC01", firewall), ERROR_SUCCESS);
  kes::firewall::OpenPort port;
  ASSERT_EQ(firewall.port(kes::firewall::NET_FW_PROFILE2_PRIVATE, 5566, 6, port), S_OK);
  EXPECT_EQ(port.name, u"Kestrava Port");
}

TEST_F(SharedStateTest, APowerChangeAndAnEndedProcessInOneProcessShowInTheOther) {
  kes::power::Power power;
  ASSERT_EQ(kes::power::Power::open(u"SRV01", power), ERROR_SUCCESS);
  kes::processes::Processes procs;
  ASSERT_EQ(kes::processes::Processes::open(u"SRV01", procs), ERROR_SUCCESS);
  kes::processes::ProcessRecord sql;
  ASSERT_EQ(procs.query(3100, sql), ERROR_SUCCESS);
  kes::power::PowerRecord before;
  ASSERT_EQ(power.read(before), ERROR_SUCCESS);
  ASSERT_EQ(before.state, kes::power::PowerState::On);

  EXPECT_EQ(inChild([] {
              kes::processes::Processes childProcs;
              kes::power::Power childPower;
              if (kes::processes::Processes::open(u"SRV01", childProcs) || childProcs.terminate(3100, 1)) return 1;
              if (kes::power::Power::open(u"SRV01", childPower) || childPower.setSuspendState(true, false) == 0)
                return 2;  // no privilege enabled in this process's token
              if (childPower.powerOff(u"child")) return 3;
              return 0;
            }),
            0);

  EXPECT_EQ(procs.query(3100, sql), ERROR_INVALID_PARAMETER);
  kes::power::PowerRecord after;
  ASSERT_EQ(power.read(after), ERROR_SUCCESS);
  EXPECT_EQ(after.state, kes::power::PowerState::Off);
}

TEST_F(SharedStateTest, AConnectionAndAMapMadeInOneProcessShowInTheOther) {
  using namespace kes::printers;
  using namespace kes::netuse;
  kes::accounts::Sid pat;
  ASSERT_EQ(kes::accounts::Sid::parse(u"S-1-5-21-1004336348-1177238915-682003330-1000", pat), ERROR_SUCCESS);
  Printers printers;
  DriveMaps maps;
  ASSERT_EQ(Printers::open(u"PC01", printers), ERROR_SUCCESS);
  ASSERT_EQ(DriveMaps::open(u"PC01", maps), ERROR_SUCCESS);
  std::vector<DriveMap> before;
  ASSERT_EQ(maps.list(pat, before), ERROR_SUCCESS);

  EXPECT_EQ(inChild([&] {
              Printers childPrinters;
              DriveMaps childMaps;
              if (Printers::open(u"PC01", childPrinters) || childPrinters.connect(pat, u"\\\\SRV01\\LaserJet", false))
                return 1;
              if (DriveMaps::open(u"PC01", childMaps) || childMaps.add(pat, {u"M:", u"\\\\SRV01\\Public", u"", false}))
                return 2;
              return 0;
            }),
            0);

  std::vector<Printer> connections;
  ASSERT_EQ(printers.connections(pat, connections), ERROR_SUCCESS);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].name, u"\\\\SRV01\\LaserJet");
  std::vector<DriveMap> after;
  ASSERT_EQ(maps.list(pat, after), ERROR_SUCCESS);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after[0].local, u"M:");
  EXPECT_EQ(after[0].remote, u"\\\\SRV01\\Public");
}
