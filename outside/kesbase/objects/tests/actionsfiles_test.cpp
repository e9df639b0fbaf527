// The computer's file, registry and process actions where they decide something of their own: counted
// copy failures, cancelled receives, protected folders, who may choose a run-as identity, binary value
// texts, and real programs on the Linux host's own root started without a shell.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "collectors/registrypath.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

constexpr HRESULT kFilesAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800703E3u);

op::ORunAsMode FilesAsCaller() {
  op::ORunAsMode mode;
  mode.SetRunAsType(2);
  return mode;
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileActionsTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    ASSERT_EQ(machine::Machine::open(u"PC01", pc01_), 0u);
    ASSERT_EQ(machine::Machine::open(u"", self_), 0u);
    ASSERT_EQ(c_.BindResolve(u"PC01"), S_OK);
  }
  std::filesystem::path Pc01(const std::string& relative) const { return pc01_.folder() / "drive_c" / relative; }
  std::filesystem::path Self(const std::string& relative) const { return self_.folder() / "drive_c" / relative; }
  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::int64_t LastSeq(const machine::Machine& m) const {
    std::int64_t seq = 0;
    m.journal().lastSeq(seq);
    return seq;
  }

  machine::Machine pc01_, self_;
  CKesComputer c_;
};

TEST_F(FileActionsTest, FailedCopiesAreCountedAndTheCopyGoesOn) {
  Write(Pc01("Src/one.txt"), "1");
  Write(Pc01("Src/two.txt"), "2");
  Write(Pc01("Src/three.txt"), "3");
  ASSERT_EQ(pc01_.faults().add({u"files", u"copy", u"", ERROR_SHARING_VIOLATION, 2, 0}), 0u);
  int failed = -1;
  EXPECT_EQ(c_.exec_fileCopyDir(u"C:\\Src", u"C:\\Dst", 1, 0, 1, 1, FilesAsCaller(), &failed), S_OK);
  EXPECT_EQ(failed, 2);
  int copied = 0;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) copied += std::filesystem::exists(Pc01("Dst") / name);
  EXPECT_EQ(copied, 1);
}

TEST_F(FileActionsTest, AFolderIsNotCopiedIntoItsOwnTree) {
  const std::int64_t before = LastSeq(pc01_);
  for (const char16_t* destination : {u"C:\\Docs\\Inner", u"c:\\docs", u"C:\\Docs\\Plans\\Deeper"}) {
    SCOPED_TRACE(kes::text::toUtf8(destination));
    EXPECT_EQ(c_.exec_fileCopyDir(u"C:\\Docs", destination, 1, 0, 1, 0, FilesAsCaller(), nullptr), E_INVALIDARG);
  }
  EXPECT_EQ(LastSeq(pc01_), before);
  EXPECT_FALSE(std::filesystem::exists(Pc01("Docs/Inner")));
  // A sibling whose name starts alike is no part of the tree.
  EXPECT_EQ(c_.exec_fileCopyDir(u"C:\\Docs", u"C:\\Docs2", 1, 0, 1, 0, FilesAsCaller(), nullptr), S_OK);
}

TEST_F(FileActionsTest, SystemFoldersAndDriveRootsAreRefusedWithoutAllowSystem) {
  std::filesystem::create_directories(Pc01("Users"));
  std::filesystem::create_directories(Pc01("Windows"));
  const std::int64_t before = LastSeq(pc01_);
  for (const char16_t* folder : {u"C:\\", u"C:", u"C:\\Windows", u"%SystemRoot%", u"C:\\Program Files",
                                 u"c:\\program files (x86)\\", u"C:\\Users", u"C:\\Documents and Settings"}) {
    SCOPED_TRACE(kes::text::toUtf8(folder));
    EXPECT_EQ(c_.exec_fileRemoveDirectory(folder, 0, 0, FilesAsCaller()), kFilesAccessDenied);
  }
  EXPECT_EQ(LastSeq(pc01_), before);
  EXPECT_TRUE(std::filesystem::exists(Pc01("Program Files/Kestrel/kestrel.exe")));
  // Below them, and with allow-system, folders go.
  EXPECT_EQ(c_.exec_fileRemoveDirectory(u"C:\\Program Files\\Kestrel", 0, 0, FilesAsCaller()), S_OK);
  EXPECT_EQ(c_.exec_fileRemoveDirectory(u"C:\\Documents and Settings", 0, 1, FilesAsCaller()), S_OK);
  EXPECT_FALSE(std::filesystem::exists(Pc01("Documents and Settings")));
}

TEST_F(FileActionsTest, ACancelledReceiveAnswers995AndLeavesNoPartialFile) {
  Write(Pc01("Big/data.bin"), std::string(512 * 1024, 'x'));
  CoreObjects::OSignal cancel;
  cancel.Set();
  EXPECT_EQ(c_.exec_fileReceiveFile(u"C:\\Big\\data.bin", u"C:\\Got\\data.bin", 1, nullptr, cancel), kCancelled);
  EXPECT_FALSE(std::filesystem::exists(Self("Got/data.bin")));
  // A transfer cancelled half way leaves the destination as it was.
  Write(Self("Out/data.bin"), std::string(512 * 1024, 'y'));
  Write(Pc01("In/data.bin"), "before");
  CoreObjects::OSignal halfway;
  const auto progress = [&](std::uint64_t done, std::uint64_t total) {
    if (done * 2 >= total) halfway.Set();
  };
  EXPECT_EQ(c_.exec_fileTransferFile(u"C:\\Out\\data.bin", u"C:\\In\\data.bin", 1, nullptr, nullptr, progress,
                                     &halfway),
            kCancelled);
  EXPECT_EQ(Read(Pc01("In/data.bin")), "before");
  EXPECT_FALSE(std::filesystem::exists(Pc01("In/data.bin.tmp")));
  // Uncancelled, the bytes arrive whole, and an existing file stays unless overwriting.
  CoreObjects::OSignal never;
  EXPECT_EQ(c_.exec_fileReceiveFile(u"C:\\Big\\data.bin", u"C:\\Got\\data.bin", 1, nullptr, never), S_OK);
  EXPECT_EQ(Read(Self("Got/data.bin")), Read(Pc01("Big/data.bin")));
  EXPECT_EQ(c_.exec_fileTransferFile(u"C:\\Out\\data.bin", u"C:\\In\\data.bin", 0, nullptr, nullptr, {}, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read(Pc01("In/data.bin")), "before");
}

TEST_F(FileActionsTest, RunAsTypeThreeIsCheckedBeforeAnythingChanges) {
  op::ORunAsMode mode;
  mode.SetRunAsType(3);
  mode.SetRunAsUser(u"PC01\\helpdesk");
  mode.SetRunAsPassword(u"wrong");
  const std::int64_t before = LastSeq(pc01_);
  EXPECT_EQ(c_.exec_fileMakeDirectory(u"C:\\Made", mode), static_cast<HRESULT>(0x8007052Eu));
  EXPECT_EQ(LastSeq(pc01_), before);
  mode.SetRunAsPassword(u"Help#2012");
  EXPECT_EQ(c_.exec_fileMakeDirectory(u"C:\\Made", mode), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(Pc01("Made")));
  mode.SetRunAsType(7);
  EXPECT_EQ(c_.exec_fileMakeDirectory(u"C:\\Made2", mode), E_INVALIDARG);
}

// The local system and the console user's account are an administrator's choices, for a listing as for
// an action: anyone else asking for them is refused before anything is read or changed, as the agent
// refuses them, and keeps the rights of their own account.
TEST_F(FileActionsTest, OnlyAnAdministratorActsAsTheSystemOrTheConsoleUser) {
  const struct {
    const char* what;
    bool nonAdministrator;
    std::int32_t type;
    HRESULT listed;
    HRESULT made;
  } cases[] = {
      {"a user as the local system", true, 0, kFilesAccessDenied, kFilesAccessDenied},
      {"a user as the console user", true, 1, kFilesAccessDenied, kFilesAccessDenied},
      {"a user as themself", true, 2, S_OK, kFilesAccessDenied},
      {"an administrator as the local system", false, 0, S_OK, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CKesComputer pc01;
    ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
    if (c.nonAdministrator) ActAsPat(pc01);
    op::ORunAsMode mode;
    mode.SetRunAsType(c.type);
    CKesChildObjectList items;
    EXPECT_EQ(pc01.get_FileSystemObjects(u"C:\\", 0, items, mode), c.listed);
    EXPECT_EQ(items.empty(), FAILED(c.listed));
    EXPECT_EQ(pc01.exec_fileMakeDirectory(u"C:\\Made", mode), c.made);
    EXPECT_EQ(std::filesystem::is_directory(Pc01("Made")), SUCCEEDED(c.made));
    std::filesystem::remove(Pc01("Made"));
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  }
}

TEST_F(FileActionsTest, BinaryValueTexts) {
  struct Case {
    const char16_t* text;
    bool valid;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {u"0a,ff", true, {0x0a, 0xff}},   {u" 0 , 1,fF ", true, {0x00, 0x01, 0xff}},
      {u"", true, {}},                  {u"   ", true, {}},
      {u"0a,,ff", false, {}},           {u"0a,", false, {}},
      {u",0a", false, {}},              {u"123", false, {}},
      {u"0x0a", false, {}},             {u"zz", false, {}},
      {u"0a ff", false, {}},            {u"0a;ff", false, {}},
      {u"0bbbbbbbbbbbbbbbbbbbbbbb", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.text));
    std::vector<BYTE> bytes{0x55};
    EXPECT_EQ(kescomputer::ParseHexBytes(c.text, bytes), c.valid);
    EXPECT_EQ(bytes, c.bytes);
  }
  // A malformed text writes nothing.
  const std::int64_t before = LastSeq(pc01_);
  EXPECT_EQ(c_.exec_registrySetBinaryValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests", u"Bad", u"0a,,ff"),
            E_INVALIDARG);
  EXPECT_EQ(LastSeq(pc01_), before);
  std::u16string text;
  EXPECT_NE(collectors::RegReadValueTextByPath(pc01_, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests", u"Bad", text),
            0u);
}

TEST_F(FileActionsTest, ValuesOfEachTypeReadBack) {
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests";
  const std::u16string text = u"%SystemRoot%\\x";
  const DWORD number = 0x01020304;
  ASSERT_EQ(c_.exec_registrySetValue(key.c_str(), u"Expand", REG_EXPAND_SZ, text.data(),
                                     static_cast<DWORD>(text.size() * 2)),
            S_OK);
  ASSERT_EQ(c_.exec_registrySetValue(key.c_str(), u"Number", REG_DWORD, &number, 4), S_OK);
  ASSERT_EQ(c_.exec_registrySetValue(key.c_str(), u"Raw", REG_BINARY, "\x01\x00\x02", 3), S_OK);
  ASSERT_EQ(c_.exec_registrySetMZStringValue(key.c_str(), u"List", {QStringLiteral("one"), QStringLiteral("two")}),
            S_OK);
  registry::Registry reg;
  ASSERT_EQ(pc01_.registry(reg), 0u);
  registry::Key opened;
  ASSERT_EQ(reg.openKey(registry::Hive::LocalMachine, u"SOFTWARE\\Kestrava Tests", KEY_READ, opened), 0u);
  std::u16string expand;
  EXPECT_EQ(opened.getString(u"Expand", expand), 0u);
  EXPECT_EQ(expand, text);
  DWORD read = 0;
  EXPECT_EQ(opened.getDword(u"Number", read), 0u);
  EXPECT_EQ(read, number);
  std::vector<BYTE> raw;
  EXPECT_EQ(opened.getBinary(u"Raw", raw), 0u);
  EXPECT_EQ(raw, (std::vector<BYTE>{1, 0, 2}));
  std::vector<std::u16string> list;
  EXPECT_EQ(opened.getMultiString(u"List", list), 0u);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"one", u"two"}));
  // Types the actions do not write, and data a type cannot hold, are refused.
  EXPECT_EQ(c_.exec_registrySetValue(key.c_str(), u"Q", REG_QWORD, &number, 8), E_INVALIDARG);
  EXPECT_EQ(c_.exec_registrySetValue(key.c_str(), u"D", REG_DWORD, &number, 2), E_INVALIDARG);
  EXPECT_EQ(c_.exec_registrySetValue(key.c_str(), u"S", REG_SZ, "abc", 3), E_INVALIDARG);
  EXPECT_EQ(c_.exec_registrySetMZStringValue(key.c_str(), u"L", {QStringLiteral("a"), QString()}), E_INVALIDARG);
  // A .reg file that is no registry export changes nothing.
  std::filesystem::create_directories(Self("Regs"));
  std::ofstream(Self("Regs/bad.reg")) << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                                         "Kestrava Tests]\r\n\"Good\"=\"1\"\r\n\"Broken\"=dword:xyz\r\n";
  EXPECT_FALSE(SUCCEEDED(c_.exec_registryApplyRegFile(u"C:\\Regs\\bad.reg")));
  std::u16string good;
  EXPECT_NE(opened.getString(u"Good", good), 0u);
}

// A .reg file is read as the file its name was checked to be: a link put at the name after the check is
// not followed, whether it points off the drive or not.
TEST_F(FileActionsTest, ARegFileSwappedForALinkAfterItsCheckIsNotImported) {
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests";
  const auto regFile = [](const std::string& value) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests]\r\n\"" + value +
           "\"=\"1\"\r\n";
  };
  Write(self_.folder() / "elsewhere.reg", regFile("Elsewhere"));
  Write(Self("Regs/other.reg"), regFile("Other"));
  static std::filesystem::path swapped;
  static std::string link;
  swapped = Self("Regs/plain.reg");
  for (const char* target : {"../../elsewhere.reg", "other.reg"}) {
    SCOPED_TRACE(target);
    Write(swapped, regFile("Plain"));
    link = target;
    kes::fs::observeMapping([](kes::fs::MappingStep step, const std::filesystem::path& mapped) {
      if (step != kes::fs::MappingStep::Checked || mapped != swapped) return;
      std::filesystem::remove(swapped);
      std::filesystem::create_symlink(link, swapped);
    });
    const HRESULT hr = c_.exec_registryApplyRegFile(u"C:\\Regs\\plain.reg");
    kes::fs::observeMapping(nullptr);
    EXPECT_TRUE(FAILED(hr));
    std::filesystem::remove(swapped);
  }
  std::u16string text;
  for (const char16_t* name : {u"Elsewhere", u"Other", u"Plain"})
    EXPECT_NE(collectors::RegReadValueTextByPath(pc01_, key, name, text), 0u) << kes::text::toUtf8(name);
  // Left as it is, the file is imported.
  Write(swapped, regFile("Plain"));
  EXPECT_EQ(c_.exec_registryApplyRegFile(u"C:\\Regs\\plain.reg"), S_OK) << Utf8(c_.GetLastErrorString());
  EXPECT_EQ(collectors::RegReadValueTextByPath(pc01_, key, u"Plain", text), 0u);
}

class HostProcessTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    self_ = std::make_unique<ScopedEnv>("KESTRAVA_COMPUTERNAME", std::string(name));
    ASSERT_EQ(machine::Machine::open(u"", host_), 0u);
    ASSERT_TRUE(host_.live());
    ASSERT_EQ(c_.BindResolve(kes::text::toUtf16(name).c_str()), S_OK);
    machine::setClock(nullptr);
  }
  void TearDown() override {
    self_.reset();
    ObjectsTest::TearDown();
  }
  std::filesystem::path Host(const std::string& relative) const { return host_.folder() / "drive_c" / relative; }
  // A real program of the host: a copy of a Linux tool under a Windows name.
  void Tool(const char* linuxPath, const std::string& windowsName) {
    std::filesystem::create_directories(Host("Tools"));
    std::filesystem::copy_file(linuxPath, Host("Tools/" + windowsName),
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::unique_ptr<ScopedEnv> self_;
  machine::Machine host_;
  CKesComputer c_;
};

TEST_F(HostProcessTest, ARealProgramRunsWaitedForAndIsEndedOnTheTimeOut) {
  Tool("/usr/bin/touch", "touch.exe");
  ASSERT_EQ(c_.exec_Process_StartNew(u"C:\\Tools\\touch.exe", u"made.txt", 0, nullptr, nullptr, nullptr, 1, 20, 1,
                                     nullptr, 1, 0),
            S_OK)
      << Utf8(c_.GetLastErrorString());
  EXPECT_TRUE(std::filesystem::exists(Host("Tools/made.txt")));

  Tool("/usr/bin/sleep", "sleep.exe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c_.exec_Process_StartNew(u"C:\\Tools\\sleep.exe", u"30", 0, nullptr, nullptr, nullptr, 1, 1, 1, nullptr,
                                     1, 0),
            HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "a hang guard, ten times the 1 s time-out";
  CKesChildObjectList processes;
  ASSERT_EQ(c_.get_RunningProcesses(processes), S_OK);
  for (const auto& p : processes) EXPECT_NE(p->get_Name(), QStringLiteral("sleep.exe"));
}

// 4294968 s in milliseconds is 704 ms past what 32 bits hold: such a time-out is a long wait, not a short one.
TEST_F(HostProcessTest, ATimeOutTooLongForMillisecondsIsWaitedOutNotCutShort) {
  // Named apart from the sleeps of the other tests, which look for theirs among the running processes.
  Tool("/usr/bin/sleep", "nap.exe");
  constexpr int kSeconds = 4294968;
  struct Case {
    const char* label;
    std::function<HRESULT(CKesComputer&)> call;
  } const cases[] = {
      {"a started program",
       [](CKesComputer& c) {
         return c.exec_Process_StartNew(u"C:\\Tools\\nap.exe", u"2", 0, nullptr, nullptr, nullptr, 1, kSeconds, 1,
                                        nullptr, 1, 0);
       }},
      {"a batch",
       [](CKesComputer& c) {
         op::ORunBatch batch;
         batch.SetScriptPath(u"C:\\Tools\\nap.exe 2");
         batch.SetTransfer(false);
         batch.SetTimeoutSeconds(kSeconds);
         batch.SetKillOnTimeout(true);
         batch.SetRunAsMode(op::ORunAsMode());
         return c.exec_Batch(batch);
       }},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(one.call(c_), S_OK) << Utf8(c_.GetLastErrorString());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "a hang guard, ten times the 2 s the program sleeps";
  }
}

TEST_F(HostProcessTest, TheRunAsAccountIsCheckedBeforeTheProcessStarts) {
  Tool("/usr/bin/touch", "touch.exe");
  EXPECT_EQ(c_.exec_Process_StartNew(u"C:\\Tools\\touch.exe", u"never.txt", 2, u"nobody", u"pw", nullptr, 1, 20, 1,
                                     nullptr, 1, 0),
            HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
  EXPECT_FALSE(std::filesystem::exists(Host("Tools/never.txt")));
  EXPECT_EQ(c_.exec_Process_StartNew(u"C:\\Tools\\touch.exe", u"never.txt", 5, nullptr, nullptr, nullptr, 1, 20, 1,
                                     nullptr, 1, 0),
            E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(Host("Tools/never.txt")));
  // An account given by name is never the system or the console's user, whose choices those names are.
  for (const char16_t* user : {u"AS_LOCAL_SYSTEM", u"as_remote_user", u"TESTHOST\\As_Local_System"}) {
    SCOPED_TRACE(kes::text::toUtf8(user));
    EXPECT_EQ(c_.exec_Process_StartNew(u"C:\\Tools\\touch.exe", u"never.txt", 2, user, nullptr, nullptr, 1, 20, 1,
                                       nullptr, 1, 0),
              E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(Host("Tools/never.txt")));
    op::ORunAsMode mode;
    mode.SetRunAsType(2);
    mode.SetRunAsUser(user);
    op::ORunBatch batch;
    batch.SetScriptPath(u"C:\\Tools\\touch.exe never.txt");
    batch.SetTransfer(false);
    batch.SetRunAsMode(mode);
    EXPECT_EQ(c_.exec_Batch(batch), E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(Host("Tools/never.txt")));
  }
}

TEST_F(HostProcessTest, NoShellInterpretsTheArgumentString) {
  // touch makes one file per argument it is given: what a shell would have done shows as other files.
  Tool("/usr/bin/touch", "touch.exe");
  struct Case {
    const char16_t* arguments;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {u"a;b", {"a;b"}},
      {u"a|b", {"a|b"}},
      {u"a&b", {"a&b"}},
      {u"$(x)", {"$(x)"}},
      {u"`x`", {"`x`"}},
      {u"a>b", {"a>b"}},
      {u"a<b", {"a<b"}},
      {u"*", {"*"}},
      {u"~", {"~"}},
      {u"$HOME", {"$HOME"}},
      {u"\"two words\" three", {"two words", "three"}},
      {u"a\\\"b", {"a\"b"}},
      {u"'single quoted'", {"'single", "quoted'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.arguments));
    const std::filesystem::path folder = Host("Work");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(Host("Tools/touch.exe"), folder / "touch.exe");
    ASSERT_EQ(c_.exec_Process_StartNew(u"C:\\Work\\touch.exe", c.arguments, 0, nullptr, nullptr, nullptr, 1, 20, 1,
                                       nullptr, 1, 0),
              S_OK);
    std::set<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename() != "touch.exe") made.insert(entry.path().filename().string());
    EXPECT_EQ(made, std::set<std::string>(c.files.begin(), c.files.end()));
  }
}

}  // namespace
}  // namespace kes::testing
