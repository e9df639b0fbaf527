// Installing a device from an INF file (reading the INF, registering a root-enumerated device, updating
// its driver) and the virtual smart-card reader's device: its registration request and one program
// command at a time answered by the agent's side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/devices/devices.h"
#include "platform/devices/inf.h"
#include "platform/devices/virtualreader.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/tests/reader_driver.h"
#include "platform/text/utf.h"

using namespace kes::devices;
using kes::testing::kReaderInf;

namespace {

constexpr std::u16string_view kReaderClass = u"{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
constexpr std::u16string_view kReaderPath =
    u"\\\\?\\root#smartcardreader#0000#{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

InfFile Parsed(std::string_view text) {
  InfFile inf;
  EXPECT_EQ(parseInf(kes::text::toUtf16(text), inf), ERROR_SUCCESS);
  return inf;
}

class DeviceInstallTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(DeviceManager::open(u"PC01", pc_), ERROR_SUCCESS);
  }
  // The reader registered and its driver installed from the fixture INF: its instance id.
  std::u16string InstallReader() {
    std::u16string id;
    EXPECT_EQ(pc_.registerRootDevice(kReaderClass, {std::u16string(kVirtualReaderHardwareId)}, id), ERROR_SUCCESS);
    bool reboot = true;
    EXPECT_EQ(pc_.updateDriver(kVirtualReaderHardwareId, Parsed(kReaderInf), true, reboot), ERROR_SUCCESS);
    EXPECT_FALSE(reboot);
    return id;
  }
  DeviceManager pc_;
};

TEST(InfFileTest, ReadsClassDriverAndModels) {
  const InfFile inf = Parsed(kReaderInf);
  EXPECT_EQ(inf.className, u"SmartCardReader");
  EXPECT_EQ(inf.classGuid, kReaderClass);
  EXPECT_EQ(inf.provider, u"Halbrook Systems");
  EXPECT_EQ(inf.driverVersion, u"2.1.0.7");
  EXPECT_NE(inf.driverDate, 0u);
  const InfModel* model = inf.model(u"root\\halbrook-virtual_reader");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->description, u"Halbrook Virtual Smart Card Reader");
  EXPECT_EQ(model->manufacturer, u"Halbrook Systems");
  EXPECT_EQ(model->service, u"KesSCRdrv");
  EXPECT_EQ(model->interfaces, std::vector<std::u16string>{std::u16string(kReaderClass)});
  EXPECT_EQ(inf.model(u"ROOT\\OTHER"), nullptr);

  // Quotes keep ";" and ",", "%%" is one "%", an unknown string stays as written.
  const InfFile quoted = Parsed(
      "[version]\nsignature=$CHICAGO$\nclass=Net\nclassguid=4d36e972-e325-11ce-bfc1-08002be10318\n"
      "provider=\"A; B, 100%% %Nope%\" ; comment\n");
  EXPECT_EQ(quoted.provider, u"A; B, 100% %Nope%");
  EXPECT_EQ(quoted.classGuid, u"{4d36e972-e325-11ce-bfc1-08002be10318}");
}

TEST(InfFileTest, RefusesWhatIsNoDriverInf) {
  const struct {
    const char* name;
    std::string_view text;
    DWORD code;
  } cases[] = {
      {"empty", "", ERROR_WRONG_INF_STYLE},
      {"no signature", "[Version]\nClass=SmartCardReader\nClassGuid={50DD5230-BA8A-11D1-BF5D-0000F805F530}\n",
       ERROR_WRONG_INF_STYLE},
      {"other signature", "[Version]\nSignature=$Linux$\nClass=X\nClassGuid={50DD5230-BA8A-11D1-BF5D-0000F805F530}\n",
       ERROR_WRONG_INF_STYLE},
      {"no class", "[Version]\nSignature=$Windows NT$\nClassGuid={50DD5230-BA8A-11D1-BF5D-0000F805F530}\n",
       ERROR_INVALID_CLASS},
      {"bad guid", "[Version]\nSignature=$Windows NT$\nClass=X\nClassGuid={50DD5230-BA8A}\n", ERROR_INVALID_CLASS},
      {"unclosed section", "[Version\nSignature=$Windows NT$\nClass=X\n", ERROR_WRONG_INF_STYLE},
  };
  for (const auto& c : cases) {
    InfFile inf;
    EXPECT_EQ(parseInf(kes::text::toUtf16(c.text), inf), c.code) << c.name;
  }
  // UTF-16 with its mark reads as the same file; an odd byte count is refused.
  std::vector<std::uint8_t> wide{0xFF, 0xFE};
  for (char c : kReaderInf) wide.insert(wide.end(), {static_cast<std::uint8_t>(c), 0});
  std::u16string text;
  ASSERT_EQ(decodeInfText(wide, text), ERROR_SUCCESS);
  InfFile inf;
  EXPECT_EQ(parseInf(text, inf), ERROR_SUCCESS);
  EXPECT_EQ(inf.className, u"SmartCardReader");
  wide.push_back(0);
  EXPECT_EQ(decodeInfText(wide, text), ERROR_INVALID_DATA);
}

TEST_F(DeviceInstallTest, ReadsTheInfFromTheComputersDrive) {
  kes::testing::writeReaderDriverFiles(u"C:\\Drivers", u"PC01");
  InfFile inf;
  EXPECT_EQ(readInf(pc_.machine(), u"C:\\Drivers\\KesSCRdrv.inf", inf), ERROR_SUCCESS);
  EXPECT_EQ(inf.className, u"SmartCardReader");
  EXPECT_EQ(readInf(pc_.machine(), u"C:\\Drivers\\Missing.inf", inf), ERROR_FILE_NOT_FOUND);
  kes::testing::writeHostFile(kes::testing::hostPath(u"C:\\Drivers\\Huge.inf", u"PC01"),
                              std::string(kMaxInfBytes + 1, ';'));
  EXPECT_EQ(readInf(pc_.machine(), u"C:\\Drivers\\Huge.inf", inf), 223u);
}

TEST_F(DeviceInstallTest, RegistersARootDeviceAndInstallsItsDriver) {
  std::int64_t seq = 0;
  ASSERT_EQ(pc_.machine().journal().lastSeq(seq), 0u);
  const std::u16string id = InstallReader();
  EXPECT_EQ(id, u"ROOT\\SMARTCARDREADER\\0000");

  Device d;
  ASSERT_EQ(pc_.find(id, d), ERROR_SUCCESS);
  EXPECT_EQ(d.parent, kRootDevNode);
  EXPECT_EQ(d.className, u"SmartCardReader");
  EXPECT_EQ(d.description, u"Halbrook Virtual Smart Card Reader");
  EXPECT_EQ(d.service, u"KesSCRdrv");
  EXPECT_EQ(d.driverVersion, u"2.1.0.7");
  EXPECT_EQ(d.driver, std::u16string(kReaderClass) + u"\\0000");
  std::vector<DeviceInterface> ifaces;
  ASSERT_EQ(pc_.interfaces(u"{50DD5230-BA8A-11D1-BF5D-0000F805F530}", ifaces), ERROR_SUCCESS);
  ASSERT_EQ(ifaces.size(), 1u);
  EXPECT_EQ(ifaces[0].path, kReaderPath);
  EXPECT_EQ(ifaces[0].instanceId, id);
  DeviceInterface at;
  EXPECT_EQ(pc_.interfaceAt(kes::text::toUpper(kReaderPath), at), ERROR_SUCCESS);
  EXPECT_EQ(at.instanceId, id);

  // The Enum key carries the hardware id, as readers of the registry expect.
  kes::registry::Registry reg;
  ASSERT_EQ(pc_.machine().registry(reg), 0u);
  kes::registry::Key key;
  ASSERT_EQ(reg.openKey(kes::registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Enum\\" + id, KEY_READ, key),
            0u);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc_.machine().journal().entries(seq, entries), 0u);
  std::vector<std::string> ops;
  for (const auto& e : entries) ops.push_back(kes::text::toUtf8(e.op));
  EXPECT_EQ(ops, (std::vector<std::string>{"RegisterDevice", "UpdateDriver"}));

  // A second device numbers on; the same driver again needs force.
  std::u16string second;
  ASSERT_EQ(pc_.registerRootDevice(kReaderClass, {u"ROOT\\OTHER_READER"}, second), ERROR_SUCCESS);
  EXPECT_EQ(second, u"ROOT\\SMARTCARDREADER\\0001");
  bool reboot = false;
  EXPECT_EQ(pc_.updateDriver(kVirtualReaderHardwareId, Parsed(kReaderInf), false, reboot), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(pc_.updateDriver(kVirtualReaderHardwareId, Parsed(kReaderInf), true, reboot), ERROR_SUCCESS);
}

TEST_F(DeviceInstallTest, RefusesWhatCannotBeInstalled) {
  std::u16string id;
  EXPECT_EQ(pc_.registerRootDevice(u"{00000000-0000-0000-0000-000000000001}", {u"ROOT\\X"}, id), ERROR_INVALID_CLASS);
  EXPECT_EQ(pc_.registerRootDevice(u"not a guid", {u"ROOT\\X"}, id), ERROR_INVALID_CLASS);
  EXPECT_EQ(pc_.registerRootDevice(kReaderClass, {}, id), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pc_.registerRootDevice(kReaderClass, {u"A;B"}, id), ERROR_INVALID_PARAMETER);
  bool reboot = false;
  // No device with the id yet; an INF without a model for it.
  EXPECT_EQ(pc_.updateDriver(kVirtualReaderHardwareId, Parsed(kReaderInf), true, reboot), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(pc_.updateDriver(u"ROOT\\OTHER", Parsed(kReaderInf), true, reboot), ERROR_NO_DRIVER_SELECTED);
  DeviceSet set;
  ASSERT_EQ(pc_.getClassDevs(kReaderClass, DIGCF_PRESENT, set), ERROR_SUCCESS);
  EXPECT_TRUE(set.devices.empty());
}

TEST_F(DeviceInstallTest, OpensOnlyAnInstalledVirtualReader) {
  DeviceFile file;
  EXPECT_EQ(DeviceFile::open(pc_.machine(), kReaderPath, file), ERROR_FILE_NOT_FOUND);
  std::u16string other;
  ASSERT_EQ(pc_.registerRootDevice(kReaderClass, {u"ROOT\\OTHER_READER"}, other), ERROR_SUCCESS);
  std::string inf(kReaderInf);
  inf.replace(inf.find("ROOT\\HALBROOK-VIRTUAL_READER"), 28, "ROOT\\OTHER_READER");
  bool reboot = false;
  ASSERT_EQ(pc_.updateDriver(u"ROOT\\OTHER_READER", Parsed(inf), true, reboot), ERROR_SUCCESS);
  EXPECT_EQ(DeviceFile::open(pc_.machine(), kReaderPath, file), ERROR_NOT_SUPPORTED);
}

TEST_F(DeviceInstallTest, RegistrationRequestsAreChecked) {
  InstallReader();
  DeviceFile file;
  ASSERT_EQ(DeviceFile::open(pc_.machine(), kReaderPath, file), ERROR_SUCCESS);
  kes::testing::EventPair events;
  const int notEvent = ::dup(STDIN_FILENO);
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const auto good = readerRegistration(kReaderRegister, events.send, events.receive);
  const struct {
    const char* name;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD expected;
  } cases[] = {
      {"other code", 0x00312404, good, ERROR_INVALID_FUNCTION},
      {"short", kReaderRegistrationCode, std::vector<std::uint8_t>(good.begin(), good.end() - 1), ERROR_INVALID_PARAMETER},
      {"operation 3", kReaderRegistrationCode, readerRegistration(3, events.send, events.receive), ERROR_INVALID_PARAMETER},
      {"reserved set", kReaderRegistrationCode, with(good, 4, 1), ERROR_INVALID_PARAMETER},
      {"tail set", kReaderRegistrationCode, with(good, 63, 1), ERROR_INVALID_PARAMETER},
      {"no eventfd", kReaderRegistrationCode, readerRegistration(kReaderRegister, notEvent, events.receive),
       ERROR_INVALID_HANDLE},
      {"closed", kReaderRegistrationCode, readerRegistration(kReaderRegister, events.send, 100000), ERROR_INVALID_HANDLE},
      {"negative", kReaderRegistrationCode, readerRegistration(kReaderRegister, -1, events.receive), ERROR_INVALID_HANDLE},
  };
  std::shared_ptr<VirtualReader> reader;
  ASSERT_EQ(VirtualReader::find(pc_.machine(), kReaderPath, reader), ERROR_SUCCESS);
  for (const auto& c : cases) {
    DWORD returned = 7;
    EXPECT_EQ(file.control(c.code, c.in, {}, returned), c.expected) << c.name;
    EXPECT_EQ(returned, 0u) << c.name;
    EXPECT_FALSE(reader->registered()) << c.name;
  }
  ::close(notEvent);
  DWORD returned = 0;
  EXPECT_EQ(file.control(kReaderRegistrationCode, good, {}, returned), ERROR_SUCCESS);
  EXPECT_TRUE(reader->registered());
  EXPECT_EQ(file.control(kReaderRegistrationCode, readerRegistration(kReaderUnregister, 0, 0), {}, returned),
            ERROR_SUCCESS);
  EXPECT_FALSE(reader->registered());
  file.close();
  EXPECT_EQ(file.control(kReaderRegistrationCode, good, {}, returned), ERROR_INVALID_HANDLE);
}

// The agent's side: waits for the send event, reads the command and answers it reversed; `skip` commands
// are left without an answer.
void AnswerReversed(const DeviceFile& file, int sendEvent, int receiveEvent, int count, int skip,
                    std::atomic<int>& served) {
  for (int i = 0; i < count; ++i) {
    pollfd p{sendEvent, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return;
    std::uint64_t n = 0;
    if (::read(sendEvent, &n, sizeof n) != sizeof n) return;
    std::vector<std::uint8_t> command(kReaderCommandMax);
    DWORD got = 0;
    if (file.read(command, got)) return;
    command.resize(got);
    ++served;
    if (i < skip) continue;
    std::vector<std::uint8_t> answer(command.rbegin(), command.rend());
    DWORD written = 0;
    file.write(answer, written);
    const std::uint64_t one = 1;
    if (::write(receiveEvent, &one, sizeof one) != sizeof one) return;
  }
}

TEST_F(DeviceInstallTest, AProgramsCommandIsAnsweredByTheRegisteredAgent) {
  InstallReader();
  std::shared_ptr<VirtualReader> reader;
  ASSERT_EQ(VirtualReader::find(pc_.machine(), kReaderPath, reader), ERROR_SUCCESS);
  const std::vector<std::uint8_t> command{0x00, 0xA4, 0x04, 0x00};
  std::vector<std::uint8_t> answer;
  EXPECT_EQ(reader->transmit(command, answer, 1000), ERROR_NOT_READY);
  EXPECT_EQ(reader->transmit({}, answer, 1000), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reader->transmit(std::vector<std::uint8_t>(kReaderCommandMax + 1), answer, 1000), ERROR_INVALID_PARAMETER);

  DeviceFile file;
  ASSERT_EQ(DeviceFile::open(pc_.machine(), kReaderPath, file), ERROR_SUCCESS);
  kes::testing::EventPair events;
  DWORD returned = 0;
  ASSERT_EQ(file.control(kReaderRegistrationCode, readerRegistration(kReaderRegister, events.send, events.receive), {},
                         returned),
            ERROR_SUCCESS);
  std::vector<std::uint8_t> nothing(16);
  DWORD got = 0;
  EXPECT_EQ(file.read(nothing, got), 232u);  // no command waits

  // The first command goes unanswered: the program's wait ends, and the next command gets its own answer.
  std::atomic<int> served{0};
  std::thread agent([&] { AnswerReversed(file, events.send, events.receive, 2, 1, served); });
  EXPECT_EQ(reader->transmit(command, answer, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(answer.empty());
  const std::vector<std::uint8_t> second{1, 2, 3};
  EXPECT_EQ(reader->transmit(second, answer, 60000), ERROR_SUCCESS);
  agent.join();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(answer, (std::vector<std::uint8_t>{3, 2, 1}));
}

}  // namespace
