// Smart-card redirection on PC01 of a fixture-network copy: the driver files (140), the channel requests
// 142 to 147 on an in-memory channel, a program's reader commands played into the virtual reader and
// answered by the client, hostile channel input, and 141 through the agent's request server.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "agent/host/server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/client.h"
#include "agent/protocol/messagebudget.h"
#include "agent/sessions/sessionhandlers.h"
#include "agent/sessions/smartcard.h"
#include "collectors/files.h"
#include "collectors/launch.h"
#include "platform/accounts/token.h"
#include "platform/devices/devices.h"
#include "platform/testing/network_root.h"
#include "platform/tests/reader_driver.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::sessions;
using kes::machine::Machine;

namespace {

constexpr DWORD kE87 = 0x80070057u;
constexpr DWORD kE55 = 0x80070037u;
constexpr int kLongMs = 60000;  // generous: the machine is shared

// Both ends of a redirection channel in memory: the server's (RedirectionChannel) and the client's.
class MemoryChannel final : public RedirectionChannel {
 public:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> toServer, toClient;
    bool closed = false;
    bool budgetRoom = false;  // whether the message budget has room beyond a message's share
  };
  explicit MemoryChannel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  HRESULT Receive(std::vector<std::uint8_t>& message) override {
    std::unique_lock hold(shared_->lock);
    shared_->changed.wait(hold, [&] { return shared_->closed || !shared_->toServer.empty(); });
    if (shared_->toServer.empty()) return static_cast<HRESULT>(0x800708CAu);
    message = std::move(shared_->toServer.front());
    shared_->toServer.pop_front();
    return 0;
  }
  HRESULT Send(const std::vector<std::uint8_t>& message, bool) override {
    std::lock_guard hold(shared_->lock);
    if (shared_->closed) return static_cast<HRESULT>(0x800708CAu);
    shared_->toClient.push_back(message);
    shared_->changed.notify_all();
    return 0;
  }
  bool IsConnected() const override {
    std::lock_guard hold(shared_->lock);
    return !shared_->closed;
  }
  void Disconnect() override {
    std::lock_guard hold(shared_->lock);
    shared_->closed = true;
    shared_->changed.notify_all();
  }
  bool HoldMessage(std::size_t) override {
    std::lock_guard hold(shared_->lock);
    return shared_->budgetRoom;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The administrator's side of a memory channel.
class Client {
 public:
  explicit Client(std::shared_ptr<MemoryChannel::Shared> shared) : shared_(std::move(shared)) {}
  void SendBytes(std::vector<std::uint8_t> bytes) {
    std::lock_guard hold(shared_->lock);
    shared_->toServer.push_back(std::move(bytes));
    shared_->changed.notify_all();
  }
  void Send(KesCSFrame frame) { SendBytes(frame.ToWire()); }
  // The next frame from the agent; none when the channel closed (or nothing came in time).
  std::optional<KesCSFrame> Read(int ms = kLongMs) {
    std::unique_lock hold(shared_->lock);
    shared_->changed.wait_for(hold, std::chrono::milliseconds(ms),
                              [&] { return shared_->closed || !shared_->toClient.empty(); });
    if (shared_->toClient.empty()) return std::nullopt;
    KesCSFrame frame;
    const auto bytes = std::move(shared_->toClient.front());
    shared_->toClient.pop_front();
    EXPECT_TRUE(frame.FromWire(bytes.data(), bytes.size()));
    return frame;
  }
  bool Closed() {
    std::lock_guard hold(shared_->lock);
    return shared_->closed;
  }
  void SetBudgetRoom(bool room) {
    std::lock_guard hold(shared_->lock);
    shared_->budgetRoom = room;
  }
  // A request and its answer.
  KesCSFrame Call(std::int32_t id, std::optional<std::vector<std::uint8_t>> block = std::nullopt) {
    KesCSFrame request;
    request.ID = id;
    if (block) request.AddDataBinary(block->data(), block->size());
    Send(request);
    auto answer = Read();
    EXPECT_TRUE(answer.has_value()) << id;
    if (!answer) return {};
    EXPECT_EQ(answer->frameType, 1) << id;
    return *answer;
  }
  // Answers the agent's request 147 with the block.
  void Answer(const std::vector<std::uint8_t>& answer, DWORD result = 0) {
    KesCSFrame frame;
    frame.ID = kChannelRawData;
    frame.frameType = 1;
    frame.resultCode = result;
    frame.AddDataUInt(static_cast<std::uint32_t>(answer.size()));
    if (!answer.empty()) frame.AddDataBinary(answer.data(), answer.size());
    Send(frame);
  }

 private:
  std::shared_ptr<MemoryChannel::Shared> shared_;
};

void Put32(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A raw block of `size` bytes: command, length field (the size unless given) and card data length.
std::vector<std::uint8_t> Block(std::size_t size, std::uint32_t command, std::optional<std::uint32_t> cardLength = {},
                                std::optional<std::uint32_t> lengthField = {}) {
  std::vector<std::uint8_t> block(size, 0);
  if (size >= 16) {
    Put32(block, 8, command);
    Put32(block, 12, lengthField.value_or(static_cast<std::uint32_t>(size)));
  }
  if (cardLength && size >= 24) {
    Put32(block, 20, *cardLength);
    for (std::size_t i = 24; i < size; ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return block;
}

std::vector<std::uint8_t> Connected() { return Block(60, RawBlock::kCardConnected, 10); }

// A binary item's text as the frame carries it.
std::u16string HexText(const std::vector<std::uint8_t>& bytes) {
  constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (const std::uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
  return text;
}

class SmartCardTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    kes::accounts::setServiceProcess(true);
    ASSERT_EQ(Machine::open(u"PC01", pc_), 0u);
    folder_ = kes::collectors::GetModuleFolder(pc_, false);
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    redirection_.reset();
    kes::accounts::setServiceProcess(false);
    NetworkRootTest::TearDown();
  }

  // A redirection server on a fresh memory channel; the client's reply to 141 is read.
  Client Start(SmartCardTimings timings = {}) {
    redirection_ = std::make_unique<SmartCardRedirection>(pc_, timings);
    auto shared = std::make_shared<MemoryChannel::Shared>();
    std::unique_ptr<RedirectionChannel> channel = std::make_unique<MemoryChannel>(shared);
    KesCSFrame reply;
    reply.ID = 141;
    reply.frameType = 1;
    EXPECT_EQ(redirection_->Start(channel, reply.ToWire()), 0u);
    Client client(shared);
    const auto first = client.Read();
    EXPECT_TRUE(first && first->ID == 141 && first->resultCode == 0);
    return client;
  }
  void WriteDriverFiles() { kes::testing::writeReaderDriverFiles(folder_, u"PC01"); }
  std::shared_ptr<kes::devices::VirtualReader> Reader() {
    std::u16string path;
    EXPECT_EQ(FindVirtualDriver(pc_, path), 0u);
    std::shared_ptr<kes::devices::VirtualReader> reader;
    EXPECT_EQ(kes::devices::VirtualReader::find(pc_, path, reader), 0u);
    return reader;
  }
  // Installed, started and connected: the reader a program talks to.
  std::shared_ptr<kes::devices::VirtualReader> Connect(Client& client) {
    WriteDriverFiles();
    EXPECT_EQ(client.Call(kChannelInstall).resultCode, 0u);
    EXPECT_EQ(client.Call(kChannelStart).resultCode, 0u);
    const KesCSFrame connected = client.Call(kChannelRawData, Connected());
    EXPECT_EQ(connected.resultCode, 0u);
    EXPECT_EQ(connected.Items().size(), 1u);
    auto reader = Reader();
    EXPECT_TRUE(reader && reader->registered());
    return reader;
  }
  // A program's command on its own thread.
  static std::future<std::pair<DWORD, std::vector<std::uint8_t>>> Transmit(
      std::shared_ptr<kes::devices::VirtualReader> reader, std::vector<std::uint8_t> command) {
    return std::async(std::launch::async, [reader, command] {
      std::vector<std::uint8_t> answer;
      const DWORD code = reader->transmit(command, answer, kLongMs);
      return std::make_pair(code, answer);
    });
  }
  std::vector<std::uint8_t> Binary(const KesCSFrame& frame, std::size_t index) {
    std::vector<std::uint8_t> out(frame.GetDataBinary(index, nullptr, 0));
    frame.GetDataBinary(index, out.data(), out.size());
    return out;
  }
  std::int64_t DeviceJournal() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }
  std::size_t DeviceEntriesSince(std::int64_t seq) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(seq, entries), 0u);
    std::size_t n = 0;
    for (const auto& e : entries) n += e.facility == u"devices";
    return n;
  }

  Machine pc_;
  std::u16string folder_;
  std::unique_ptr<SmartCardRedirection> redirection_;
};

TEST_F(SmartCardTest, DriverFilesAreAllThreeInTheAgentsFolder) {
  auto state = [&] {
    KesCSFrame frame;
    frame.ID = 140;
    EXPECT_EQ(GetSmartCardReaderState(frame, pc_), 0u);
    EXPECT_EQ(frame.Items().size(), 1u);
    return frame.GetDataInt(0);
  };
  EXPECT_EQ(state(), 0);
  WriteDriverFiles();
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(GetReaderInfPath(pc_), folder_ + u"\\KesSCRdrv.inf");
  for (const std::u16string name : {u"KesSCRdrv.sys", u"KesSCRdrv.inf", u"WdfCoInstaller01009.dll"}) {
    SCOPED_TRACE(kes::text::toUtf8(name));
    const auto path = kes::testing::hostPath(folder_ + u"\\" + name, u"PC01");
    std::filesystem::rename(path, path.string() + ".away");
    EXPECT_EQ(state(), 0);
    std::filesystem::rename(path.string() + ".away", path);
    EXPECT_EQ(state(), 1);
  }
}

TEST_F(SmartCardTest, InstallsTheReaderOnceFromTheAgentsInf) {
  Client client = Start();
  // No INF yet: the file's error as an HRESULT, nothing installed.
  EXPECT_EQ(client.Call(kChannelInstall).resultCode, 0x80070002u);
  EXPECT_FALSE(IsVirtualReaderInstalled(pc_));
  WriteDriverFiles();
  EXPECT_EQ(client.Call(kChannelInstall).resultCode, 0u);
  EXPECT_TRUE(IsVirtualReaderInstalled(pc_));
  kes::devices::Device device;
  ASSERT_EQ(kes::devices::DeviceManager(pc_).find(u"ROOT\\SMARTCARDREADER\\0000", device), 0u);
  EXPECT_EQ(device.className, u"SmartCardReader");
  EXPECT_EQ(device.hardwareIds, std::vector<std::u16string>{u"ROOT\\HALBROOK-VIRTUAL_READER"});

  // A second install answers 0 and touches nothing.
  const std::int64_t seq = DeviceJournal();
  EXPECT_EQ(client.Call(kChannelInstall).resultCode, 0u);
  EXPECT_EQ(DeviceEntriesSince(seq), 0u);
  EXPECT_EQ(kes::devices::DeviceManager(pc_).find(u"ROOT\\SMARTCARDREADER\\0001", device), ERROR_NO_SUCH_DEVINST);
}

TEST_F(SmartCardTest, InstallRefusesALongPathAndABadInf) {
  EXPECT_EQ(InstallVirtualReader(pc_, u"C:\\" + std::u16string(300, u'a') + u".inf"), kPathTooLongHr);
  kes::testing::writeReaderDriverFiles(u"C:\\Bad", u"PC01", "[Version]\r\nClass=SmartCardReader\r\n");
  EXPECT_EQ(InstallVirtualReader(pc_, u"C:\\Bad\\KesSCRdrv.inf"), kes::devices::ERROR_WRONG_INF_STYLE);
  EXPECT_FALSE(IsVirtualReaderInstalled(pc_));
}

TEST_F(SmartCardTest, ChannelRequestsBeforeAnyReader) {
  Client client = Start();
  EXPECT_EQ(client.Call(kChannelRawData, Connected()).resultCode, kCardNotReady);  // not started
  EXPECT_EQ(client.Call(kChannelStart).resultCode, kE55);  // no device
  // The link stays, unopened: a card cannot connect through it.
  EXPECT_NE(client.Call(kChannelRawData, Connected()).resultCode, 0u);
  EXPECT_EQ(client.Call(kChannelStop).resultCode, 0u);
  EXPECT_EQ(client.Call(kChannelUninstall).resultCode, 0u);
  EXPECT_EQ(client.Call(kChannelRawData, Connected()).resultCode, kCardNotReady);
  EXPECT_EQ(client.Call(kChannelClose).resultCode, 0u);
  EXPECT_FALSE(client.Read(kLongMs).has_value());
  EXPECT_TRUE(client.Closed());
}

TEST_F(SmartCardTest, AReaderCommandReachesTheClientAndItsAnswerReturns) {
  Client client = Start();
  auto reader = Connect(client);
  // A second connect answers 0 and changes nothing.
  const KesCSFrame again = client.Call(kChannelRawData, Connected());
  EXPECT_EQ(again.resultCode, 0u);
  EXPECT_TRUE(reader->registered());

  for (int round = 0; round < 2; ++round) {
    const std::vector<std::uint8_t> command{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(round)};
    auto program = Transmit(reader, command);
    auto request = client.Read();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->ID, kChannelRawData);
    EXPECT_EQ(request->frameType, 0);
    EXPECT_EQ(Binary(*request, 0), command);
    const std::vector<std::uint8_t> answer{0x90, 0x00, static_cast<std::uint8_t>(round)};
    client.Answer(answer);
    const auto [code, got] = program.get();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(got, answer);
  }

  // A client that answers with an error: the program gets an empty answer.
  auto program = Transmit(reader, {0x80, 0xCA});
  ASSERT_TRUE(client.Read().has_value());
  client.Answer({0x6A, 0x82}, 31);
  EXPECT_EQ(program.get(), std::make_pair(DWORD{0}, std::vector<std::uint8_t>{}));

  // 146 stops: the driver no longer has the agent registered.
  EXPECT_EQ(client.Call(kChannelStop).resultCode, 0u);
  EXPECT_FALSE(reader->registered());
  std::vector<std::uint8_t> answer;
  EXPECT_EQ(reader->transmit(std::vector<std::uint8_t>{1}, answer, 1000), ERROR_NOT_READY);
  // Started and connected again, 144 stops it too and the driver stays installed.
  EXPECT_EQ(client.Call(kChannelStart).resultCode, 0u);
  EXPECT_EQ(client.Call(kChannelRawData, Connected()).resultCode, 0u);
  EXPECT_TRUE(reader->registered());
  EXPECT_EQ(client.Call(kChannelUninstall).resultCode, 0u);
  EXPECT_FALSE(reader->registered());
  EXPECT_TRUE(IsVirtualReaderInstalled(pc_));
  // 142 closes the channel after its reply.
  EXPECT_EQ(client.Call(kChannelClose).resultCode, 0u);
  EXPECT_FALSE(client.Read().has_value());
  EXPECT_TRUE(client.Closed());
}

TEST_F(SmartCardTest, AnUnansweredCommandGetsAnEmptyAnswerAndTheNextExchangeWorks) {
  Client client = Start();
  auto reader = Connect(client);
  const auto server = redirection_->Current();
  ASSERT_TRUE(server);
  server->SetAnswerWait(200);

  auto first = Transmit(reader, {0x01, 0x02});
  ASSERT_TRUE(client.Read().has_value());
  EXPECT_EQ(first.get(), std::make_pair(DWORD{0}, std::vector<std::uint8_t>{}));
  // The late answer is dropped: a reply to an unknown request shows it was read before the next command.
  client.Answer({0xDE, 0xAD});
  EXPECT_EQ(client.Call(200).resultCode, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  server->SetAnswerWait(kLongMs);
  auto second = Transmit(reader, {0x03});
  const auto request = client.Read();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(Binary(*request, 0), std::vector<std::uint8_t>{0x03});
  client.Answer({0x90, 0x00});
  EXPECT_EQ(second.get(), std::make_pair(DWORD{0}, std::vector<std::uint8_t>{0x90, 0x00}));
}

TEST_F(SmartCardTest, RawBlocksAreCheckedAgainstTheirLengths) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> block;
    DWORD code;
    std::size_t cardLength;
  } cases[] = {
      {"empty", {}, ERROR_INVALID_PARAMETER, 0},
      {"15 bytes", Block(15, RawBlock::kCardRemoved), ERROR_INVALID_PARAMETER, 0},
      {"16 bytes, removed", Block(16, RawBlock::kCardRemoved), 0, 0},
      {"16 bytes, connected", Block(16, RawBlock::kCardConnected), ERROR_INVALID_PARAMETER, 0},
      {"59 bytes, connected", Block(59, RawBlock::kCardConnected, 10), ERROR_INVALID_PARAMETER, 0},
      {"60 bytes, connected", Block(60, RawBlock::kCardConnected, 10), 0, 10},
      {"card data 36", Block(60, RawBlock::kCardConnected, 36), 0, 36},
      {"no card data", Block(60, RawBlock::kCardConnected, 0), 0, 0},
      {"card data 37", Block(64, RawBlock::kCardConnected, 37), ERROR_INVALID_PARAMETER, 0},
      {"card data 0xFFFFFFFF", Block(60, RawBlock::kCardConnected, 0xFFFFFFFFu), ERROR_INVALID_PARAMETER, 0},
      {"length above received", Block(60, RawBlock::kCardConnected, 10, 61), ERROR_INVALID_PARAMETER, 0},
      {"length below 16", Block(60, RawBlock::kCardRemoved, {}, 15), ERROR_INVALID_PARAMETER, 0},
      {"length cuts the card data", Block(80, RawBlock::kCardConnected, 36, 59), ERROR_INVALID_PARAMETER, 0},
      {"other command", Block(60, 5, 10), ERROR_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    RawBlock block;
    EXPECT_EQ(ParseRawBlock(c.block, block), c.code) << c.name;
    EXPECT_EQ(block.cardData.size(), c.cardLength) << c.name;
  }

  // On the channel: a 16-byte removal disconnects, a 16-byte connection and a card of 37 bytes are 87.
  Client client = Start();
  auto reader = Connect(client);
  EXPECT_EQ(client.Call(kChannelRawData, Block(16, RawBlock::kCardConnected)).resultCode, kE87);
  EXPECT_EQ(client.Call(kChannelRawData, Block(64, RawBlock::kCardConnected, 37)).resultCode, kE87);
  EXPECT_TRUE(reader->registered());
  const KesCSFrame removed = client.Call(kChannelRawData, Block(16, RawBlock::kCardRemoved));
  EXPECT_EQ(removed.resultCode, 0u);
  EXPECT_FALSE(reader->registered());
  // A block whose text is not hex throughout is no block, though the bytes before the fault would make one.
  const std::pair<const char*, std::u16string> unread[] = {
      {"a non-hex pair past the header", HexText(Connected()).replace(100, 2, u"ZZ")},
      {"a lone digit at the end", HexText(Connected()) + u"A"},
  };
  for (const auto& [name, text] : unread) {
    KesCSFrame request;
    request.ID = kChannelRawData;
    request.AddDataString(text);
    client.Send(request);
    const auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_EQ(answer->resultCode, kE87) << name;
    EXPECT_FALSE(reader->registered()) << name;
  }
  EXPECT_EQ(client.Call(kChannelRawData, Block(60, RawBlock::kCardConnected, 0)).resultCode, 0u);
  EXPECT_TRUE(reader->registered());
  EXPECT_EQ(client.Call(kChannelRawData).resultCode, kE87);  // no block at all
}

TEST_F(SmartCardTest, GarbageFramesAreAnsweredWith87AndTheChannelGoesOn) {
  Client client = Start();
  const std::vector<std::vector<std::uint8_t>> garbage{
      {}, {0x41}, {0xFF, 0xFE, 0x00}, std::vector<std::uint8_t>(4096, 0xEE), {'<', 0, 'x', 0, 0, 0}};
  for (const auto& bytes : garbage) {
    client.SendBytes(bytes);
    const auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->frameType, 1);
    EXPECT_EQ(answer->resultCode, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  for (const std::int32_t id : {0, 3, 141, 148, -1}) EXPECT_EQ(client.Call(id).resultCode, 87u) << id;
  // Results nobody asked for are dropped without an answer.
  client.Answer({1, 2, 3});
  EXPECT_EQ(client.Call(kChannelStop).resultCode, 0u);
}

// A request of many empty items takes more as items than its message's share: it is served only when the
// budget has room for them, and otherwise answered as no request without its items being made.
TEST_F(SmartCardTest, ARequestOfManyEmptyItemsIsServedOnlyWithRoomForThem) {
  KesCSFrame request;
  request.ID = kChannelStop;
  for (int i = 0; i < 50000; ++i) request.AddDataString(std::u16string_view());
  const std::vector<std::uint8_t> wire = request.ToWire();
  ASSERT_GT(wire.size(), kes::agent::kUncountedMessage);
  ASSERT_LT(wire.size(), kChannelMaxMessage);
  for (const auto& [room, result] : {std::pair{true, 0u}, std::pair{false, 87u}}) {
    SCOPED_TRACE(room ? "room" : "no room");
    Client client = Start();
    client.SetBudgetRoom(room);
    client.SendBytes(wire);
    const auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->resultCode, result);
    EXPECT_EQ(client.Call(kChannelStop).resultCode, 0u);
  }
}

TEST_F(SmartCardTest, AnswersThatDoNotFitNeverReachTheDriver) {
  const std::vector<std::uint8_t> big(kes::devices::kReaderAnswerMax + 1, 0x55);
  auto result = [](std::optional<std::int32_t> length, const std::vector<std::uint8_t>* binary) {
    KesCSFrame frame;
    frame.frameType = 1;
    if (length) frame.AddDataUInt(static_cast<std::uint32_t>(*length));
    if (binary) frame.AddDataBinary(binary->data(), binary->size());
    return frame;
  };
  const std::vector<std::uint8_t> three{1, 2, 3};
  auto text = [](std::int32_t length, std::u16string_view hex) {
    KesCSFrame frame;
    frame.frameType = 1;
    frame.AddDataUInt(static_cast<std::uint32_t>(length));
    frame.AddDataString(hex);
    return frame;
  };
  const struct {
    const char* name;
    KesCSFrame frame;
    DWORD code;
    std::size_t size;
  } cases[] = {
      {"no items", result({}, nullptr), 0, 0},
      {"length 0", result(0, &three), 0, 0},
      {"length 3", result(3, &three), 0, 3},
      {"length 2 of 3", result(2, &three), 0, 2},
      {"length 4 of 3", result(4, &three), ERROR_INVALID_DATA, 0},
      {"no binary", result(3, nullptr), ERROR_INVALID_DATA, 0},
      {"not hex within the length", text(3, u"0102ZZ"), ERROR_INVALID_DATA, 0},
      {"not hex past the length", text(2, u"0102ZZ"), 0, 2},
      {"negative", result(-1, &three), ERROR_INSUFFICIENT_BUFFER, 0},
      {"above the cap", result(static_cast<std::int32_t>(big.size()), &big), ERROR_INSUFFICIENT_BUFFER, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> answer{9};
    EXPECT_EQ(ReadReaderAnswer(c.frame, answer), c.code) << c.name;
    EXPECT_EQ(answer.size(), c.size) << c.name;
  }

  // Through the channel: an oversized answer gives the program an empty one, and the channel goes on.
  Client client = Start();
  auto reader = Connect(client);
  auto program = Transmit(reader, {0x00, 0xB0});
  ASSERT_TRUE(client.Read().has_value());
  client.Answer(big);
  EXPECT_EQ(program.get(), std::make_pair(DWORD{0}, std::vector<std::uint8_t>{}));
  EXPECT_EQ(client.Call(kChannelStop).resultCode, 0u);
}

TEST_F(SmartCardTest, ANewRedirectionReplacesTheOldAndAClientThatDropsStopsIt) {
  Client first = Start();
  auto reader = Connect(first);
  // The replacement ends the old server: its channel closes and the reader is let go.
  auto shared = std::make_shared<MemoryChannel::Shared>();
  std::unique_ptr<RedirectionChannel> channel = std::make_unique<MemoryChannel>(shared);
  ASSERT_EQ(redirection_->Start(channel, KesCSFrame().ToWire()), 0u);
  EXPECT_TRUE(first.Closed());
  EXPECT_FALSE(reader->registered());
  Client second(shared);
  ASSERT_TRUE(second.Read().has_value());
  EXPECT_EQ(second.Call(kChannelStart).resultCode, 0u);
  EXPECT_EQ(second.Call(kChannelRawData, Connected()).resultCode, 0u);
  EXPECT_TRUE(reader->registered());

  // A program waiting for the client when the client drops gets an empty answer; the reader is let go.
  auto program = Transmit(reader, {0x00});
  ASSERT_TRUE(second.Read().has_value());
  {
    std::lock_guard hold(shared->lock);
    shared->closed = true;
    shared->changed.notify_all();
  }
  EXPECT_EQ(program.get(), std::make_pair(DWORD{0}, std::vector<std::uint8_t>{}));
  const auto server = redirection_->Current();
  ASSERT_TRUE(server);
  for (int i = 0; i < 600 && !server->Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server->Ended());
  EXPECT_FALSE(reader->registered());
}

namespace {

// A connection that knows only its message cap; Receive waits for the end the server's stop brings.
class CapConnection {
 public:
  explicit CapConnection(std::uint32_t cap) : cap_(cap) {}
  std::uint32_t MaxMessage() const { return cap_; }
  void SetMaxMessage(std::uint32_t bytes) { cap_ = bytes; }
  HRESULT Receive(std::vector<std::uint8_t>&) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return closed_; });
    return static_cast<HRESULT>(0x800708CAu);
  }
  HRESULT Send(const std::uint8_t*, std::uint32_t, int) { return 0; }
  bool IsConnected() const {
    std::lock_guard hold(lock_);
    return !closed_;
  }
  void Disconnect() {
    std::lock_guard hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  bool HoldMessage(std::size_t) { return false; }

 private:
  std::atomic<std::uint32_t> cap_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// While it lives, this process opens no new descriptor: the redirection server cannot be made.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

}  // namespace

// 141 sets the channel's cap on the connection and never raises the one it had; when the redirection
// cannot start, the connection stays the worker's with its own cap, a plain user's 4 MiB included.
TEST_F(SmartCardTest, ARedirectionKeepsTheConnectionsCapWhetherItStartsOrNot) {
  const struct {
    const char* name;
    std::uint32_t cap;
    bool starts;
    std::uint32_t after;
  } cases[] = {
      {"plain user's cap, refused", kes::agent::kPlainUserMaxMessage, false, kes::agent::kPlainUserMaxMessage},
      {"default cap, refused", kDefaultMaxMessage, false, kDefaultMaxMessage},
      {"cap below the channel's, started", 512u << 10, true, 512u << 10},
      {"default cap, started", kDefaultMaxMessage, true, kChannelMaxMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Dispatcher<KesCSFrame, CapConnection> dispatcher(pc_);
    ASSERT_EQ(RegisterSmartCardHandlers(dispatcher, pc_), 0);
    host::RequestContext<CapConnection> context;
    context.connection = std::make_shared<CapConnection>(c.cap);
    context.clientIsAdmin = true;
    KesCSFrame request;
    request.ID = 141;
    int handedOver = 0;
    {
      std::optional<NoFreeDescriptors> exhausted;
      if (!c.starts) exhausted.emplace();
      handedOver = dispatcher.Dispatch(request, context);
    }
    EXPECT_EQ(handedOver, c.starts ? 1 : 0);
    if (!c.starts) {
      EXPECT_EQ(request.resultCode, DWORD{ERROR_NOT_ENOUGH_MEMORY});
    }
    EXPECT_EQ(context.connection->MaxMessage(), c.after);
  }
}

// 141 through the agent's request server: only an administrator gets the channel, and a client's answer
// above the channel's cap ends the channel without reaching the driver.
class SmartCardServedTest : public kes::agent::testing::AgentHarnessTest {};

TEST_F(SmartCardServedTest, OnlyAnAdministratorRedirectsAndHugeAnswersEndTheChannel) {
  kes::testing::ScopedEnv computerName("KESTRAVA_COMPUTERNAME", "PC01");
  kes::accounts::setServiceProcess(true);
  Machine pc01;
  ASSERT_EQ(Machine::open(u"PC01", pc01), 0u);
  const std::u16string folder = kes::collectors::GetModuleFolder(pc01, false);
  kes::testing::writeReaderDriverFiles(folder, u"PC01");
  {
    host::AgentDispatcher dispatcher(pc01);
    EXPECT_EQ(RegisterSessionHandlers(dispatcher, pc01), 0);
    host::RequestServer server(dispatcher, [] { return 0; });
    DWORD error = 0;
    ASSERT_TRUE(server.StartListeners(error)) << error;

    AgentClient plain;
    ASSERT_EQ(plain.Connect(u"127.0.0.1", server.Port(), AgentCipher::kNone, kes::agent::testing::LogonFor(u"PC01", kes::agent::testing::Account::PlainUser)), 0);
    KesCSFrame request, answer;
    request.ID = 141;
    ASSERT_EQ(plain.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, 5u);
    request.Reset();
    request.ID = 140;
    ASSERT_EQ(plain.Call(request, answer), 0u);  // the connection is still the worker's
    EXPECT_EQ(answer.resultCode, 0u);
    EXPECT_EQ(answer.GetDataInt(0), 1);

    AgentClient admin;
    ASSERT_EQ(admin.Connect(u"127.0.0.1", server.Port(), AgentCipher::kNone,
                            kes::agent::testing::LogonFor(u"PC01", kes::agent::testing::Account::Administrator)),
              0);
    request.Reset();
    request.ID = 141;
    ASSERT_EQ(admin.Call(request, answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    auto call = [&](std::int32_t id, std::optional<std::vector<std::uint8_t>> block = std::nullopt) {
      KesCSFrame r, a;
      r.ID = id;
      if (block) r.AddDataBinary(block->data(), block->size());
      EXPECT_EQ(admin.Call(r, a), 0u) << id;
      return a.resultCode;
    };
    EXPECT_EQ(call(kChannelInstall), 0u);
    EXPECT_EQ(call(kChannelStart), 0u);
    EXPECT_EQ(call(kChannelRawData, Connected()), 0u);
    std::u16string path;
    ASSERT_EQ(FindVirtualDriver(pc01, path), 0u);
    std::shared_ptr<kes::devices::VirtualReader> reader;
    ASSERT_EQ(kes::devices::VirtualReader::find(pc01, path, reader), 0u);
    ASSERT_TRUE(reader->registered());

    // One exchange over the real connection.
    auto program = std::async(std::launch::async, [reader] {
      std::vector<std::uint8_t> got;
      reader->transmit(std::vector<std::uint8_t>{0x00, 0x84}, got, kLongMs);
      return got;
    });
    KesCSFrame agentRequest;
    ASSERT_EQ(admin.ReadFrame(agentRequest), 0u);
    EXPECT_EQ(agentRequest.ID, kChannelRawData);
    KesCSFrame reply;
    reply.ID = kChannelRawData;
    reply.frameType = 1;
    reply.AddDataUInt(2);
    const std::uint8_t ok[2] = {0x90, 0x00};
    reply.AddDataBinary(ok, 2);
    ASSERT_EQ(admin.SendFrame(reply), 0u);
    EXPECT_EQ(program.get(), (std::vector<std::uint8_t>{0x90, 0x00}));

    // A 10 MB answer is refused at the channel's cap: the program gets an empty answer, the channel ends.
    program = std::async(std::launch::async, [reader] {
      std::vector<std::uint8_t> got{1};
      reader->transmit(std::vector<std::uint8_t>{0x00, 0xB0}, got, kLongMs);
      return got;
    });
    ASSERT_EQ(admin.ReadFrame(agentRequest), 0u);
    const std::vector<std::uint8_t> huge(10u << 20, 0x61);
    reply.RemoveAllData();
    reply.AddDataUInt(static_cast<std::uint32_t>(huge.size()));
    reply.AddDataBinary(huge.data(), huge.size());
    admin.SendFrame(reply, false);
    EXPECT_TRUE(program.get().empty());
    admin.SetTimeout(kLongMs);
    KesCSFrame after;
    EXPECT_NE(admin.ReadFrame(after), 0u);
    for (int i = 0; i < 600 && reader->registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reader->registered());
    server.Shutdown();
  }
  kes::accounts::setServiceProcess(false);
}

// The real agent on a member server and a workstation: 140 and 141 are served, the channel answers.
TEST_F(SmartCardServedTest, TheAgentServesTheDriverStateAndTheChannel) {
  for (const std::u16string computer : {u"SRV01", u"PC01"}) {
    SCOPED_TRACE(kes::text::toUtf8(computer));
    ASSERT_EQ(harness_->Start(computer), 0u);
    const Machine m = Open(computer);
    auto call = [](AgentClient& client, std::int32_t id) {
      KesCSFrame request, answer;
      request.ID = id;
      EXPECT_EQ(client.Call(request, answer), 0u) << id;
      EXPECT_EQ(answer.frameType, 1) << id;
      return answer;
    };
    AgentClient plain;
    ASSERT_EQ(harness_->Connect(plain, computer, kes::agent::testing::Account::PlainUser), 0);
    KesCSFrame state = call(plain, 140);
    EXPECT_EQ(state.resultCode, 0u);
    EXPECT_EQ(state.GetDataInt(0), 0);
    EXPECT_EQ(call(plain, 141).resultCode, 5u);
    kes::testing::writeReaderDriverFiles(kes::collectors::GetModuleFolder(m, false), computer);
    EXPECT_EQ(call(plain, 140).GetDataInt(0), 1);

    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, computer, kes::agent::testing::Account::Administrator), 0);
    EXPECT_EQ(call(admin, 141).resultCode, 0u);
    EXPECT_EQ(call(admin, kChannelStart).resultCode, kE55);
    EXPECT_EQ(call(admin, kChannelInstall).resultCode, 0u);
    EXPECT_TRUE(IsVirtualReaderInstalled(m));
    EXPECT_EQ(call(admin, kChannelStart).resultCode, 0u);
    EXPECT_EQ(call(admin, kChannelStop).resultCode, 0u);
    EXPECT_EQ(call(admin, kChannelClose).resultCode, 0u);
    KesCSFrame after;
    EXPECT_NE(admin.ReadFrame(after), 0u);
    // The worker's connection goes on.
    EXPECT_EQ(call(plain, 140).GetDataInt(0), 1);
    EXPECT_EQ(harness_->Stop(computer), 0u);
  }
}

}  // namespace
