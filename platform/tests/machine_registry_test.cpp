#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/fs/hostnames.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::registry;
using kes::fs::HostNames;
using kes::fs::hostNamesFrom;

namespace {

constexpr std::u16string_view kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kTcpip = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr std::u16string_view kComputerName = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

std::u16string read(const Registry& reg, std::u16string_view key, std::u16string_view name) {
  Key k;
  EXPECT_EQ(reg.openKey(Hive::LocalMachine, key, KEY_READ, k), ERROR_SUCCESS) << kes::text::toUtf8(key);
  return k.readString(name, u"<missing>");
}

class MachineRegistryTest : public kes::testing::NetworkRootTest {};

}  // namespace

TEST_F(MachineRegistryTest, ANewStoreHoldsTheBaseRegistryTheNamesAndTheSeedFile) {
  Registry pc, srv;
  ASSERT_EQ(Registry::open(pc, u"PC01"), ERROR_SUCCESS);
  ASSERT_EQ(Registry::open(srv, u"srv01"), ERROR_SUCCESS);
  EXPECT_EQ(read(pc, kCurrentVersion, u"CurrentVersion"), u"6.1");
  EXPECT_EQ(read(pc, kCurrentVersion, u"ProductName"), u"Windows 7 Professional");
  EXPECT_EQ(read(pc, kCurrentVersion, u"RegisteredOwner"), u"Pat Miller");  // PC01's seed/registry.reg
  EXPECT_EQ(read(srv, kCurrentVersion, u"ProductName"), u"Windows Server 2008 R2 Standard");
  EXPECT_EQ(read(srv, kCurrentVersion, u"CurrentBuildNumber"), u"7601");

  EXPECT_EQ(read(pc, kComputerName, u"ComputerName"), u"PC01");
  EXPECT_EQ(read(pc, kTcpip, u"NV Hostname"), u"PC01");
  EXPECT_EQ(read(pc, kTcpip, u"Domain"), u"");
  EXPECT_EQ(read(srv, kTcpip, u"Domain"), u"kestrava.test");

  Key profiles;
  ASSERT_EQ(pc.openKey(Hive::LocalMachine, std::u16string(kCurrentVersion) + u"\\ProfileList", KEY_READ, profiles),
            ERROR_SUCCESS);
  Value v;
  ASSERT_EQ(profiles.queryValue(u"ProfilesDirectory", v), ERROR_SUCCESS);
  EXPECT_EQ(v, Value::expandString(u"%SystemDrive%\\Documents and Settings"));
}

TEST_F(MachineRegistryTest, ARegistrySeedThatIsMalformedOrCannotBeReadMakesNoStore) {
  const auto seed = root_ / "hosts/PC01/seed/registry.reg";
  const auto malformed = [&] {
    std::ofstream(seed, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"A\"=dword:xyz\r\n";
  };
  const auto folder = [&] {
    std::filesystem::remove(seed);
    std::filesystem::create_directory(seed);
  };
  const struct {
    const char* what;
    std::function<void()> make;
    DWORD error;
  } cases[] = {{"malformed", malformed, ERROR_FILE_CORRUPT}, {"a folder", folder, ERROR_READ_FAULT}};
  Registry reg;
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(Registry::open(reg, u"PC01"), c.error) << c.what;
    EXPECT_FALSE(reg) << c.what;
    std::filesystem::remove(seed);
  }
  std::ofstream(seed, std::ios::binary)
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"A\"=dword:00000001\r\n";
  ASSERT_EQ(Registry::open(reg, u"PC01"), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"SOFTWARE\\X", KEY_READ, k), ERROR_SUCCESS);
  EXPECT_EQ(k.readDword(u"A", 0), 1u);
}

TEST_F(MachineRegistryTest, TheLinuxHostsRootTakesItsNamesFromLinux) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", std::string(host));
  kes::machine::Machine m;
  ASSERT_EQ(kes::machine::Machine::open(u"", m), ERROR_SUCCESS);
  ASSERT_TRUE(m.live());
  Registry reg;
  ASSERT_EQ(m.registry(reg), ERROR_SUCCESS);
  const HostNames names = kes::fs::linuxHostNames();
  EXPECT_EQ(read(reg, kComputerName, u"ComputerName"), names.netbios);
  EXPECT_EQ(read(reg, kTcpip, u"Hostname"), names.hostname);
  EXPECT_EQ(read(reg, kTcpip, u"Domain"), names.dnsDomain);
}

// Processes that find a computer's store missing all make it at once: each opens it, whichever made it, and
// the store is made once (a second seeding would have failed on its keys).
TEST_F(MachineRegistryTest, ProcessesOpeningANewStoreAtOnceAllGetIt) {
  struct Case {
    const char* file;
    DWORD (*open)(std::u16string_view computer);
  } cases[] = {
      {"machine.db",
       [](std::u16string_view computer) {
         kes::machine::Machine m;
         return kes::machine::Machine::open(computer, m);
       }},
      {"registry.db",
       [](std::u16string_view computer) {
         Registry reg;
         return Registry::open(reg, computer);
       }},
  };
  constexpr int kProcesses = 4;
  for (const Case& c : cases) {
    for (const char16_t* computer : {u"PC01", u"WS01", u"WS02", u"SRV01", u"DC01", u"DC02"}) {
      SCOPED_TRACE(std::string(c.file) + " of " + kes::text::toUtf8(computer));
      ASSERT_FALSE(std::filesystem::exists(root_ / "hosts" / kes::text::toUtf8(computer) / c.file));
      // The children start together once all are made.
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(go[1]);
          char byte;
          if (::read(go[0], &byte, 1) != 0) ::_exit(100);
          ::_exit(static_cast<int>(std::min<DWORD>(c.open(computer), 255)));
        }
        children.push_back(pid);
      }
      ::close(go[0]);
      ::close(go[1]);
      std::vector<int> codes;
      for (pid_t child : children) {
        int status = 0;
        codes.push_back(::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
      EXPECT_EQ(codes, std::vector<int>(kProcesses, 0)) << "a child's code is its open's, 255 for any above";
      EXPECT_EQ(c.open(computer), ERROR_SUCCESS);
    }
  }
  Registry pc;
  ASSERT_EQ(Registry::open(pc, u"PC01"), ERROR_SUCCESS);
  EXPECT_EQ(read(pc, kCurrentVersion, u"RegisteredOwner"), u"Pat Miller");
}

TEST(HostNames, FromWhatLinuxGives) {
  struct Case {
    const char* host;
    const char* canonical;
    const char* resolv;
    HostNames expected;
  } cases[] = {
      {"build7", "build7.lab.example.org", "", {u"BUILD7", u"build7", u"lab.example.org"}},
      {"build7.corp.example", "", "domain other.example\n", {u"BUILD7", u"build7", u"corp.example"}},
      {"build7", "build7", "search a.example b.example\ndomain d.example\n", {u"BUILD7", u"build7", u"d.example"}},
      {"build7", "otherhost.example", "search a.example b.example\n", {u"BUILD7", u"build7", u"a.example"}},
      {"build7", "", "# nothing\nnameserver 10.0.0.1\n", {u"BUILD7", u"build7", u""}},
      {"averyveryverylonghostname", "", "", {u"AVERYVERYVERYLO", u"averyveryverylonghostname", u""}},
      {"", "", "", {u"LOCALHOST", u"localhost", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const HostNames got = hostNamesFrom(c.host, c.canonical, c.resolv);
    EXPECT_EQ(got.netbios, c.expected.netbios);
    EXPECT_EQ(got.hostname, c.expected.hostname);
    EXPECT_EQ(got.dnsDomain, c.expected.dnsDomain);
  }
}
