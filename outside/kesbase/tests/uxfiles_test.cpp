// KesBase's file helpers: path texts and the path rule, encodings, folders, copies and deletions, and
// writes that leave the old file in place when they fail, and no function led off the drive by a link
// swapped in after its check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "outside/kesbase/tests/files_fixture.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/testing/full_disk.h"
#include "platform/testing/process.h"
#include "platform/tests/swap_after_check.h"
#include "platform/win32/errors.h"

namespace {

struct NameCase {
  const char16_t* input;
  const char16_t* expected;
};

const NameCase kNames[] = {
    {u"report", u"report"},
    {u"Daily check.txt", u"Daily check.txt"},
    {u"a\\b/c:d*e?f\"g<h>i|j", u"a_b_c_d_e_f_g_h_i_j"},
    {u"tab\there\nline\x01", u"tab_here_line_"},
    {u"Monday, 5 February 2024 14:30", u"Monday, 5 February 2024 14_30"},
    {u"trailing. . ", u"trailing"},
    {u"  leading kept", u"  leading kept"},
    {u".hidden", u".hidden"},
    {u"..a", u"..a"},
    {u".", u"_"},
    {u"..", u"_"},
    {u"...", u"_"},
    {u"", u"_"},
    {u"   ", u"_"},
    {u"..\\..\\etc", u".._.._etc"},
    {u"CON", u"_CON"},
    {u"con", u"_con"},
    {u"Nul.txt", u"_Nul.txt"},
    {u"aux .log", u"_aux .log"},
    {u"PRN.", u"_PRN"},
    {u"COM1", u"_COM1"},
    {u"lpt9.txt", u"_lpt9.txt"},
    {u"COM0", u"COM0"},
    {u"COM10", u"COM10"},
    {u"CONSOLE", u"CONSOLE"},
    {u"xCON", u"xCON"},
    {u"CONIN$", u"_CONIN$"},
    {u"conout$.log", u"_conout$.log"},
    {u"COM\u00b9", u"_COM\u00b9"},
    {u"lpt\u00b3.txt", u"_lpt\u00b3.txt"},
    {u"r\u00e9sum\u00e9 \u65e5\u672c", u"r\u00e9sum\u00e9 \u65e5\u672c"},
};

TEST(Uxfiles, NormalizeNameForFile) {
  for (const NameCase& c : kNames) {
    const QString input = QString::fromUtf16(c.input);
    const QString result = Uxfiles::NormalizeNameForFile(input);
    EXPECT_EQ(result, QString::fromUtf16(c.expected)) << input.toStdString();
    EXPECT_EQ(Uxfiles::NormalizeNameForFile(result), result) << "not idempotent for " << input.toStdString();
    EXPECT_FALSE(result.isEmpty());
    EXPECT_FALSE(result.contains(u'/') || result.contains(u'\\'));
    EXPECT_NE(result, QStringLiteral("."));
    EXPECT_NE(result, QStringLiteral(".."));
    // The name is one a Windows path may hold: the drive mapper takes it.
    EXPECT_TRUE(kes::fs::isFileName(reinterpret_cast<const char16_t*>(result.utf16()))) << input.toStdString();
  }
}

}  // namespace

namespace {

namespace stdfs = std::filesystem;
using kes::testing::ScopedFileSizeLimit;

using kes::testing::Q;

TEST(Uxfiles, PathTexts) {
  struct Case {
    const char16_t* path;
    const char16_t* folder;
    const char16_t* file;
    const char16_t* extension;
    const char16_t* withoutExtension;
  } cases[] = {
      {u"C:\\a\\b.txt", u"C:\\a", u"b.txt", u".txt", u"C:\\a\\b"},
      {u"C:/a/b.tar.gz", u"C:/a", u"b.tar.gz", u".gz", u"C:/a/b.tar"},
      {u"b.txt", u"", u"b.txt", u".txt", u"b"},
      {u"C:\\b", u"C:", u"b", u"", u"C:\\b"},
      {u"\\\\WS01\\C$\\x.y\\report", u"\\\\WS01\\C$\\x.y", u"report", u"", u"\\\\WS01\\C$\\x.y\\report"},
      {u"C:\\a\\.hidden", u"C:\\a", u".hidden", u".hidden", u"C:\\a\\"},
      {u"C:\\a\\", u"C:\\a", u"", u"", u"C:\\a\\"},
      {u"", u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    const QString path = Q(c.path);
    EXPECT_EQ(Uxfiles::GetFilePathFromString(path), Q(c.folder)) << path.toStdString();
    EXPECT_EQ(Uxfiles::GetFilenameFromString(path), Q(c.file)) << path.toStdString();
    EXPECT_EQ(Uxfiles::GetFileExtension(path), Q(c.extension)) << path.toStdString();
    EXPECT_EQ(Uxfiles::RemoveFileExtention(path), Q(c.withoutExtension)) << path.toStdString();
  }

  QString folder, file;
  EXPECT_EQ(Uxfiles::GetPathParts(Q(u"C:\\a\\b.txt"), folder, file), ERROR_SUCCESS);
  EXPECT_EQ(folder, Q(u"C:\\a"));
  EXPECT_EQ(file, Q(u"b.txt"));
  EXPECT_EQ(Uxfiles::GetPathParts(Q(u"C:\\a\\"), folder, file), ERROR_BAD_PATHNAME);
  EXPECT_TRUE(folder.isEmpty() && file.isEmpty());
  EXPECT_EQ(Uxfiles::GetPathParts(QString(), folder, file), ERROR_INVALID_PARAMETER);
}

class UxfilesTest : public kes::testing::KesBaseFilesTest {
 protected:
  void SetUp() override {
    KesBaseFilesTest::SetUp();
    WriteAll(root_ / "hosts/WS01/seed/registry.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
             "\"SystemRoot\"=\"D:\\\\WINNT\"\r\n");
  }

  QString Program(const char16_t* rest) const { return Text(program_) + QString::fromUtf16(rest); }
};

TEST_F(UxfilesTest, PathRule) {
  EXPECT_EQ(Uxfiles::GetCurrentProcessDirectory(1), Text(program_) + u'\\');
  EXPECT_EQ(Uxfiles::GetCurrentProcessDirectory(0), Text(program_));

  struct Case {
    QString path;
    stdfs::path expected;  // empty: the error is expected
    DWORD error;
  } cases[] = {
      {Program(u"\\htmlTemplate\\report_master.html"), program_ / "htmlTemplate/report_master.html", 0},
      {Program(u"/a/./b/../c.txt"), program_ / "a/c.txt", 0},
      {Program(u""), program_, 0},
      {Program(u"\\..\\secret"), {}, ERROR_BAD_PATHNAME},
      {Q(u"C:\\Reports\\today.txt"), Drive() / "Reports/today.txt", 0},
      {Q(u"%SystemRoot%\\Temp"), Drive() / "Windows/Temp", 0},
      {Q(u"\\\\WS01\\C$\\Reports\\today.txt"), Drive("WS01") / "Reports/today.txt", 0},
      {Q(u"\\\\PC01\\ADMIN$\\system.ini"), Drive("PC01") / "Windows/system.ini", 0},
      {Q(u"\\\\NOSUCH\\C$\\x"), {}, ERROR_BAD_NETPATH},
      {QString(), {}, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    stdfs::path out = "stale";
    EXPECT_EQ(Uxfiles::ResolvePath(c.path, out), c.error) << c.path.toStdString();
    EXPECT_EQ(out, c.expected) << c.path.toStdString();
  }

  // A folder that only begins like the program's is a Windows path.
  stdfs::path out;
  ASSERT_EQ(Uxfiles::ResolvePath(Program(u"X\\file"), out), ERROR_SUCCESS);
  EXPECT_NE(out.string().rfind(program_.string() + "/", 0), 0u) << out;
}

TEST_F(UxfilesTest, EncodingsOnDisk) {
  struct Case {
    int encoding;
    const char16_t* text;
    std::string bytes;
  } cases[] = {
      {Uxfiles::TEXT_ENCODING_ANSI, u"a\u00e9\r\n\U0001F600", "a\xC3\xA9\r\n\xF0\x9F\x98\x80"},
      {Uxfiles::TEXT_ENCODING_UTF8, u"a\u00e9", "a\xC3\xA9"},
      {Uxfiles::TEXT_ENCODING_UNICODE, u"a\u00e9", std::string("\xFF\xFE" "a\0\xE9\0", 6)},
      {Uxfiles::TEXT_ENCODING_UNICODE, u"", "\xFF\xFE"},
  };
  const stdfs::path file = Drive() / "enc.txt";
  for (const Case& c : cases) {
    ASSERT_EQ(Uxfiles::fileWriteFile(Q(u"C:\\enc.txt"), Q(c.text), c.encoding, 1), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(file), c.bytes) << c.encoding;
    QString back;
    // The byte-order mark decides over the encoding given to the reader.
    EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\enc.txt"), &back, Uxfiles::TEXT_ENCODING_ANSI), ERROR_SUCCESS);
    EXPECT_EQ(back, Q(c.text));
  }
  EXPECT_EQ(Uxfiles::fileWriteFile(Q(u"C:\\other.txt"), Q(u"x"), 2, 1), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(stdfs::exists(Drive() / "other.txt"));
}

TEST(Uxfiles, Decoder) {
  struct Case {
    std::string bytes;
    int encoding;
    std::optional<std::u16string> text;  // none: only the validity is checked
    bool valid;
  } cases[] = {
      {"\xEF\xBB\xBF" "abc", Uxfiles::TEXT_ENCODING_UNICODE, u"abc", true},
      {std::string("\xFF\xFE" "a\0b\0", 6), 0, u"ab", true},
      {std::string("\xFE\xFF\0a\0b", 6), 0, u"ab", true},
      {std::string("a\0b\0", 4), Uxfiles::TEXT_ENCODING_UNICODE, u"ab", true},
      {std::string("\xFF\xFE" "a\0b", 5), 0, u"a\uFFFD", false},
      {std::string("a\0b", 3), Uxfiles::TEXT_ENCODING_UNICODE, u"a\uFFFD", false},
      {"\xFF\xFE", 0, u"", true},
      {"a\xFF" "b", 0, u"a\uFFFD" "b", false},
      {"\xC0\xAF", 4, std::nullopt, false},
      {"\xED\xA0\x80", 4, std::nullopt, false},
      {"\xE2\x82", 4, std::nullopt, false},
      {"\xF4\x90\x80\x80", 4, std::nullopt, false},
      {"\xF0\x9F\x98\x80", 4, u"\U0001F600", true},
      // Only the first mark is one; the characters that look like marks after it are text.
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", 0, u"\uFEFFx", true},
      {"\xEF\xBF\xBEx", 0, u"\uFFFEx", true},
      {std::string("\xFF\xFE\xFE\xFFx\0", 6), 0, u"\uFFFEx", true},
      {std::string("nul\0inside", 10), 0, std::u16string(u"nul\0inside", 10), true},
      {"", 0, u"", true},
  };
  for (const Case& c : cases) {
    bool valid = !c.valid;
    const QString text = Uxfiles::DecodeText(c.bytes, c.encoding, &valid);
    EXPECT_EQ(valid, c.valid) << c.bytes;
    if (c.text) {
      EXPECT_EQ(text.toStdU16String(), *c.text) << c.bytes;
    }
  }

  EXPECT_EQ(Uxfiles::SplitTextLines(Q(u"a\r\nb\n\nc\n")), (QStringList{"a", "b", "", "c"}));
  EXPECT_EQ(Uxfiles::SplitTextLines(Q(u"last\r")), QStringList{"last"});
  EXPECT_TRUE(Uxfiles::SplitTextLines(QString()).isEmpty());
}

TEST_F(UxfilesTest, WritingAndAppending) {
  const QString path = Q(u"C:\\Data\\out.txt");
  EXPECT_EQ(Uxfiles::fileWriteFile(path, Q(u"x"), 0, 1), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(Uxfiles::MakeDirectory(Q(u"C:\\Data")));
  ASSERT_EQ(Uxfiles::fileWriteFile(path, Q(u"first"), 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(Uxfiles::fileWriteFile(path, Q(u"second"), 0, 0), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadAll(Drive() / "Data/out.txt"), "first");
  ASSERT_EQ(Uxfiles::fileWriteFile(path, Q(u"second"), 0, 1), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "Data/out.txt"), "second");
  EXPECT_EQ(Uxfiles::fileWriteFile(Q(u"C:\\Data"), Q(u"x"), 0, 1), ERROR_ACCESS_DENIED);
  // A folder behind a link in the file's place is refused too, and the link left as it was; a link to a
  // file is replaced, never written through.
  stdfs::create_directory_symlink(".", Drive() / "Data/folder-link");
  EXPECT_EQ(Uxfiles::fileWriteFile(Q(u"C:\\Data\\folder-link"), Q(u"x"), 0, 1), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(stdfs::is_symlink(Drive() / "Data/folder-link"));
  stdfs::create_symlink("out.txt", Drive() / "Data/file-link");
  ASSERT_EQ(Uxfiles::fileWriteFile(Q(u"C:\\Data\\file-link"), Q(u"third"), 0, 1), ERROR_SUCCESS);
  EXPECT_FALSE(stdfs::is_symlink(Drive() / "Data/file-link"));
  EXPECT_EQ(ReadAll(Drive() / "Data/file-link"), "third");
  EXPECT_EQ(ReadAll(Drive() / "Data/out.txt"), "second");
  for (const char* link : {"folder-link", "file-link"}) stdfs::remove(Drive() / "Data" / link);

  // An appended text takes the file's own encoding.
  const QString wide = Q(u"C:\\Data\\wide.txt");
  ASSERT_EQ(Uxfiles::fileAppendToFile(wide, Q(u"a"), Uxfiles::TEXT_ENCODING_UNICODE), ERROR_SUCCESS);
  ASSERT_EQ(Uxfiles::fileAppendToFile(wide, Q(u"b"), Uxfiles::TEXT_ENCODING_UTF8), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "Data/wide.txt"), std::string("\xFF\xFE" "a\0b\0", 6));
  ASSERT_EQ(Uxfiles::fileAppendToFile(path, Q(u"\u00e9"), Uxfiles::TEXT_ENCODING_UNICODE), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "Data/out.txt"), "second\xC3\xA9");

  EXPECT_EQ(Names(Drive() / "Data"), (std::set<std::string>{"out.txt", "wide.txt"}));
}

// An appended text is read back as the file's other text is: in the encoding its byte-order mark names,
// and never after half a UTF-16 unit, which would put every unit after it a byte off.
TEST_F(UxfilesTest, AppendingKeepsTheFilesOwnEncoding) {
  struct Case {
    const char* what;
    std::string before;
    int encoding;
    DWORD result;
    std::string after;
  } cases[] = {
      {"UTF-16LE", std::string("\xFF\xFE" "a\0", 4), Uxfiles::TEXT_ENCODING_UTF8, ERROR_SUCCESS,
       std::string("\xFF\xFE" "a\0b\0", 6)},
      {"UTF-16BE", std::string("\xFE\xFF\0a", 4), Uxfiles::TEXT_ENCODING_UTF8, ERROR_SUCCESS,
       std::string("\xFE\xFF\0a\0b", 6)},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" "a", Uxfiles::TEXT_ENCODING_UNICODE, ERROR_SUCCESS,
       "\xEF\xBB\xBF" "ab"},
      {"UTF-16LE cut in a unit", std::string("\xFF\xFE" "a", 3), Uxfiles::TEXT_ENCODING_UTF8, ERROR_INVALID_DATA,
       std::string("\xFF\xFE" "a", 3)},
      {"UTF-16BE cut in a unit", std::string("\xFE\xFF\0a\0", 5), Uxfiles::TEXT_ENCODING_UNICODE,
       ERROR_INVALID_DATA, std::string("\xFE\xFF\0a\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(Drive() / "log.txt", c.before);
    EXPECT_EQ(Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), Q(u"b"), c.encoding), c.result);
    EXPECT_EQ(ReadAll(Drive() / "log.txt"), c.after);
    if (c.result != ERROR_SUCCESS) continue;
    QString text;
    ASSERT_EQ(Uxfiles::fileReadFile(Q(u"C:\\log.txt"), &text, Uxfiles::TEXT_ENCODING_ANSI), ERROR_SUCCESS);
    EXPECT_EQ(text, QStringLiteral("ab"));
  }
}

// A link in the file's place, on the drive or in the program folder, leading to a file or nowhere yet, would
// choose which file takes the text: the append is refused and nothing is written or made.
TEST_F(UxfilesTest, AnAppendNeverWritesThroughALinkInTheFilesPlace) {
  const struct {
    const char* what;
    bool inProgramFolder;
    bool victimThere;
    DWORD result;
  } cases[] = {
      {"dangling, on the drive", false, false, ERROR_BAD_PATHNAME},
      {"to a file, on the drive", false, true, ERROR_BAD_PATHNAME},
      {"dangling, in the program folder", true, false, ERROR_CANTOPEN},
      {"to a file, in the program folder", true, true, ERROR_CANTOPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path folder = c.inProgramFolder ? program_ / "logs" : Drive() / "Data";
    const QString path = c.inProgramFolder ? Program(u"\\logs\\out.txt") : Q(u"C:\\Data\\out.txt");
    stdfs::create_directories(folder);
    const stdfs::path victim = folder.parent_path() / "victim.txt";
    if (c.victimThere) WriteAll(victim, "victim");
    stdfs::create_symlink("../victim.txt", folder / "out.txt");
    EXPECT_EQ(Uxfiles::fileAppendToFile(path, Q(u"text"), Uxfiles::TEXT_ENCODING_UTF8), c.result);
    EXPECT_TRUE(stdfs::is_symlink(folder / "out.txt"));
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(victim)), c.victimThere);
    EXPECT_EQ(ReadAll(victim), c.victimThere ? "victim" : "");
    stdfs::remove(folder / "out.txt");
    stdfs::remove(victim);
  }
}

// An append the disk has no room for leaves the file as it was: half a UTF-16 unit left behind would bar
// every later append to it.
TEST_F(UxfilesTest, AnAppendCutShortByAFullDiskIsTakenBack) {
  const std::string before("\xFF\xFE" "a\0", 4);
  WriteAll(Drive() / "log.txt", before);
  std::string said;
  const int status = kes::testing::onFullDisk(before.size() + 1, [] {
    return Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), Q(u"b"), Uxfiles::TEXT_ENCODING_UTF8) == ERROR_SUCCESS ? 1 : 0;
  }, said);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(ReadAll(Drive() / "log.txt"), before);
  EXPECT_EQ(Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), Q(u"c"), Uxfiles::TEXT_ENCODING_UTF8), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "log.txt"), std::string("\xFF\xFE" "a\0c\0", 6));
}

// Two processes append to one log, one of them on a full disk: each failed text it takes back is its own,
// never the lines the other added since it looked at the file's size.
TEST_F(UxfilesTest, AFailedAppendTakesBackNoneOfAnotherWritersLines) {
  const std::string before = "start\n";
  WriteAll(Drive() / "log.txt", before);
  constexpr int kLines = 1500;
  const auto line = [](int i) { return QStringLiteral("line %1\n").arg(i); };
  const std::vector<int> statuses = kes::testing::RunAtOnce(2, [&](int writer) {
    if (writer == 0) {
      for (int i = 0; i < kLines; ++i)
        if (Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), line(i), Uxfiles::TEXT_ENCODING_UTF8) != ERROR_SUCCESS) return 1;
      return 0;
    }
    // Room for part of one text at most: every append of this writer fails, the first ones after a part.
    const ScopedFileSizeLimit full(before.size() + 4);
    for (int i = 0; i < kLines; ++i)
      if (Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), Q(u"refused text\n"), Uxfiles::TEXT_ENCODING_UTF8) == ERROR_SUCCESS)
        return 1;
    return 0;
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  std::string expected = before;
  for (int i = 0; i < kLines; ++i) expected += line(i).toStdString();
  // Compared whole, said short: the log is long.
  const std::string written = ReadAll(Drive() / "log.txt");
  EXPECT_TRUE(written == expected) << "the log holds " << written.size() << " bytes, its writers gave " << expected.size();
}

// Anyone who can open a log can lock it: an append waits for such a holder only a while, then adds its text.
TEST_F(UxfilesTest, AnAppendIsNotHeldForEverByALockOnItsFile) {
  WriteAll(Drive() / "log.txt", "start\n");
  const int holder = ::open((Drive() / "log.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Uxfiles::fileAppendToFile(Q(u"C:\\log.txt"), Q(u"added\n"), Uxfiles::TEXT_ENCODING_UTF8), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "hang guard, ten times the 2 s an append waits for a lock";
  ::close(holder);
  EXPECT_EQ(ReadAll(Drive() / "log.txt"), "start\nadded\n");
}

TEST_F(UxfilesTest, ReadingLinesAndReadErrors) {
  WriteAll(Drive() / "script.sql", "SELECT 1;\r\nSELECT 2;\n");
  QStringList lines{"stale"};
  ASSERT_EQ(Uxfiles::fileReadFile(Q(u"C:\\script.sql"), lines), ERROR_SUCCESS);
  EXPECT_EQ(lines, (QStringList{"SELECT 1;", "SELECT 2;"}));

  QString text = Q(u"stale");
  EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\missing.txt"), &text, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\NoFolder\\missing.txt"), &text, 0), ERROR_PATH_NOT_FOUND);
  stdfs::create_directories(Drive() / "Folder");
  EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\Folder"), &text, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\script.sql"), nullptr, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(UxfilesTest, DirectoryFiles) {
  for (const char* name : {"b.sle", "A.sle", "c.SLE", "d.txt", "ab.txt"}) WriteAll(Drive() / "Live" / name, "x");
  stdfs::create_directories(Drive() / "Live/e.sle");

  struct Case {
    const char16_t* pattern;
    QStringList names;
    DWORD code;
  } cases[] = {
      {u"*.sle", {"A.sle", "b.sle", "c.SLE"}, ERROR_SUCCESS},
      {u"*", {"A.sle", "ab.txt", "b.sle", "c.SLE", "d.txt"}, ERROR_SUCCESS},
      {u"", {"A.sle", "ab.txt", "b.sle", "c.SLE", "d.txt"}, ERROR_SUCCESS},
      {u"?.TXT", {"d.txt"}, ERROR_SUCCESS},
      {u"*.xyz", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    QStringList names{"stale"};
    EXPECT_EQ(Uxfiles::GetDirectoryFiles(Q(u"C:\\Live"), names, Q(c.pattern)), c.code);
    EXPECT_EQ(names, c.names) << QString::fromUtf16(c.pattern).toStdString();
  }
  QStringList names{"stale"};
  EXPECT_EQ(Uxfiles::GetDirectoryFiles(Q(u"C:\\Gone"), names, Q(u"*")), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(names.isEmpty());
}

// Only a folder that is not there answers "not found": a caller that takes that for an empty folder must
// not take a folder it could not read for one.
TEST_F(UxfilesTest, DirectoryFilesSaysWhyAFolderCannotBeListed) {
  WriteAll(Drive() / "Plain.txt", "x");
  WriteAll(root_ / "outside/secret.txt", "x");
  stdfs::create_directory_symlink(root_ / "outside", Drive() / "Away");
  const std::u16string overlong = u"C:\\" + std::u16string(300, u'a');
  const struct {
    const char* what;
    QString folder;
    DWORD code;
  } cases[] = {
      {"missing", Q(u"C:\\Gone"), ERROR_PATH_NOT_FOUND},
      {"under a missing folder", Q(u"C:\\Gone\\Deeper"), ERROR_PATH_NOT_FOUND},
      {"a file", Q(u"C:\\Plain.txt"), ERROR_PATH_NOT_FOUND},
      {"a name Windows forbids", Q(u"C:\\Li<ve"), ERROR_INVALID_NAME},
      {"a name too long", kes::text::toQString(overlong), ERROR_FILENAME_EXCED_RANGE},
      {"a link off the drive", Q(u"C:\\Away"), ERROR_BAD_PATHNAME},
      {"an unknown computer", Q(u"\\\\NOSUCHHOST\\C$\\Live"), ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    QStringList names{"stale"};
    EXPECT_EQ(Uxfiles::GetDirectoryFiles(c.folder, names, Q(u"*")), c.code) << c.what;
    EXPECT_TRUE(names.isEmpty()) << c.what;
  }
}

// A name that starts with U+FEFF is listed as it is, so that what is read through it is that file and no other.
TEST_F(UxfilesTest, DirectoryFilesNamedFromAByteOrderMarkOn) {
  WriteAll(Drive() / "Marks" / "\uFEFFa.txt", "marked");
  WriteAll(Drive() / "Marks" / "a.txt", "plain");
  QStringList names;
  ASSERT_EQ(Uxfiles::GetDirectoryFiles(Q(u"C:\\Marks"), names, Q(u"*.txt")), ERROR_SUCCESS);
  ASSERT_EQ(names.size(), 2);
  QStringList contents;
  for (const QString& name : names) {
    QString text;
    EXPECT_EQ(Uxfiles::fileReadFile(Q(u"C:\\Marks\\") + name, &text, 0), ERROR_SUCCESS);
    contents << text;
  }
  EXPECT_EQ(names.filter(Q(u"\uFEFFa.txt")).size(), 1);
  EXPECT_EQ(contents, (QStringList{"plain", "marked"}));
}

TEST_F(UxfilesTest, CopyDirectoryContentLeavesFilteredFilesOut) {
  const stdfs::path templates = program_ / "htmlTemplate";
  WriteAll(templates / "report_master.html", "master");
  WriteAll(templates / "page.HTML", "page");
  WriteAll(templates / "style.css", "css");
  WriteAll(templates / "js/app.js", "js");
  WriteAll(templates / "img/noImage.png", "png");
  WriteAll(Drive() / "Out/style.css", "older");

  // The call of the report pages: the template folder by its program-folder path, into a Windows folder.
  const QString from = Program(u"\\htmlTemplate");
  EXPECT_EQ(Uxfiles::CopyDirectoryContent(from, Q(u"C:\\Out"), 1, 1, Q(u".html")), ERROR_SUCCESS);
  EXPECT_EQ(Names(Drive() / "Out"), (std::set<std::string>{"img", "js", "style.css"}));
  EXPECT_EQ(ReadAll(Drive() / "Out/style.css"), "css");
  EXPECT_EQ(ReadAll(Drive() / "Out/img/noImage.png"), "png");

  struct Case {
    int recursive;
    int overwrite;
    const char16_t* excluded;
    std::set<std::string> names;
    DWORD code;
  } cases[] = {
      {0, 1, u"", {"page.HTML", "report_master.html", "style.css"}, ERROR_SUCCESS},
      {1, 1, u" CSS ; html;;", {"img", "js"}, ERROR_SUCCESS},
      {1, 1, u".png;.js;.css;.html", {"img", "js"}, ERROR_SUCCESS},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString to = QStringLiteral("C:\\Copy%1").arg(++n);
    EXPECT_EQ(Uxfiles::CopyDirectoryContent(from, to, c.recursive, c.overwrite, Q(c.excluded)), c.code);
    EXPECT_EQ(Names(Drive() / QStringLiteral("Copy%1").arg(n).toStdString()), c.names) << n;
  }

  // Without overwrite an existing file is kept, the rest copied, and the result says so.
  WriteAll(Drive() / "Keep/style.css", "mine");
  EXPECT_EQ(Uxfiles::CopyDirectoryContent(from, Q(u"C:\\Keep"), 1, 0, Q(u".html")), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadAll(Drive() / "Keep/style.css"), "mine");
  EXPECT_EQ(ReadAll(Drive() / "Keep/js/app.js"), "js");

  // A copy into a folder of its own source ends.
  WriteAll(Drive() / "Self/a.txt", "a");
  EXPECT_EQ(Uxfiles::CopyDirectoryContent(Q(u"C:\\Self"), Q(u"C:\\Self\\Copy"), 1, 1, QString()), ERROR_SUCCESS);
  EXPECT_EQ(Names(Drive() / "Self/Copy"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(Uxfiles::CopyDirectoryContent(Q(u"C:\\Gone"), Q(u"C:\\Out"), 1, 1, QString()), ERROR_PATH_NOT_FOUND);
}

// A source entry that cannot be copied is a failure, answered after the rest is copied; only what went since
// the folder was listed is passed over.
TEST_F(UxfilesTest, CopyDirectoryContentSaysWhichEntriesItCouldNotCopy) {
  const stdfs::path from = Drive() / "From";
  WriteAll(from / "a.txt", "a");
  WriteAll(from / "sub/b.txt", "b");
  WriteAll(Drive() / "target.txt", "through a link");
  WriteAll(root_ / "outside/secret.txt", "secret");
  const struct {
    const char* what;
    std::function<void()> make;
    DWORD result;
    std::set<std::string> copied;
  } cases[] = {
      {"a link to a file of the drive", [&] { stdfs::create_symlink("../target.txt", from / "link.txt"); },
       ERROR_SUCCESS, {"a.txt", "link.txt", "sub"}},
      {"a link leading nowhere", [&] { stdfs::create_symlink("missing.txt", from / "link.txt"); }, ERROR_FILE_NOT_FOUND,
       {"a.txt", "sub"}},
      {"a link off the drive", [&] { stdfs::create_symlink(root_ / "outside/secret.txt", from / "link.txt"); },
       ERROR_BAD_PATHNAME, {"a.txt", "sub"}},
      {"a folder link leading nowhere", [&] { stdfs::create_directory_symlink("missing", from / "sub/link"); },
       ERROR_FILE_NOT_FOUND, {"a.txt", "sub"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string to = "To" + std::to_string(++n);
    EXPECT_EQ(Uxfiles::CopyDirectoryContent(Q(u"C:\\From"), QString::fromStdString("C:\\" + to), 1, 1, {}), c.result);
    EXPECT_EQ(Names(Drive() / to), c.copied);
    EXPECT_EQ(ReadAll(Drive() / to / "a.txt"), "a");
    EXPECT_EQ(ReadAll(Drive() / to / "sub/b.txt"), "b");
    EXPECT_EQ(ReadAll(Drive() / to / "link.txt"), c.copied.count("link.txt") ? "through a link" : "");
    stdfs::remove(from / "link.txt");
    stdfs::remove(from / "sub/link");
  }
  EXPECT_EQ(Names(from), (std::set<std::string>{"a.txt", "sub"}));
}

// A folder of more files than are put in place at once: every copy whole under its name, with its source's
// time, and no temporary file left, whatever failed among them; the rules of overwriting as before.
TEST_F(UxfilesTest, CopyDirectoryContentOfManyFiles) {
  const stdfs::path from = Drive() / "Many";
  std::vector<stdfs::path> files;
  for (int folder = 0; folder < 3; ++folder)
    for (int n = 0; n < 40; ++n) {
      const stdfs::path file = stdfs::path("sub" + std::to_string(folder)) / ("f" + std::to_string(n) + ".txt");
      WriteAll(from / file, file.string() + std::string(static_cast<std::size_t>(n) * 1000, 'x'));
      stdfs::last_write_time(from / file, stdfs::file_time_type(std::chrono::hours(400000 + n)));
      files.push_back(file);
    }
  const auto copiedWhole = [&](const stdfs::path& to, const std::set<stdfs::path>& except) {
    for (const stdfs::path& file : files) {
      if (except.count(file)) continue;
      EXPECT_EQ(ReadAll(to / file), ReadAll(from / file)) << file;
      EXPECT_EQ(stdfs::last_write_time(to / file), stdfs::last_write_time(from / file)) << file;
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(to))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  };
  const struct Case {
    const char* name;
    const char* in;
    std::function<void(const stdfs::path&)> before;
    int overwrite;
    DWORD code;
    std::set<stdfs::path> untouched;  // what the copy left as it was
  } cases[] = {
      {"into an empty folder", "Empty", [](const stdfs::path&) {}, 1, ERROR_SUCCESS, {}},
      {"over older copies", "Older",
       [&](const stdfs::path& to) {
         for (const stdfs::path& file : files) WriteAll(to / file, "older, and longer than some of the new files");
       },
       1, ERROR_SUCCESS, {}},
      {"a folder in the way of one", "Blocked", [](const stdfs::path& to) { stdfs::create_directories(to / "sub1/f20.txt"); },
       1, ERROR_ACCESS_DENIED, {"sub1/f20.txt"}},
      {"one kept without overwrite", "Kept", [&](const stdfs::path& to) { WriteAll(to / "sub2/f39.txt", "mine"); }, 0,
       ERROR_FILE_EXISTS, {"sub2/f39.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path to = Drive() / c.in;
    c.before(to);
    std::map<stdfs::path, std::string> kept;
    for (const stdfs::path& file : c.untouched)
      if (stdfs::is_regular_file(to / file)) kept[file] = ReadAll(to / file);
    EXPECT_EQ(Uxfiles::CopyDirectoryContent(Q(u"C:\\Many"), QStringLiteral("C:\\%1").arg(c.in), 1, c.overwrite, {}),
              c.code);
    copiedWhole(to, c.untouched);
    for (const auto& [file, text] : kept) EXPECT_EQ(ReadAll(to / file), text);
  }
}

TEST_F(UxfilesTest, DeletionRemovesLinksNeverWhatTheyPointTo) {
  const stdfs::path outside = root_ / "outside";
  WriteAll(outside / "keep.txt", "keep");
  WriteAll(outside / "sub/deep.txt", "deep");
  const stdfs::path report = Drive() / "Report";
  WriteAll(report / "index.htm", "x");
  WriteAll(report / "Data/t.js", "x");
  stdfs::create_directory_symlink(outside, report / "escape");
  stdfs::create_symlink(outside / "keep.txt", report / "file-link");
  stdfs::create_directory_symlink(outside, report / "Data/escape");

  EXPECT_EQ(Uxfiles::EmptyDirectory(Q(u"C:\\Report"), 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(Names(report), std::set<std::string>{"Data"});
  EXPECT_EQ(Uxfiles::EmptyDirectory(Q(u"C:\\Report"), 0, 1), ERROR_SUCCESS);
  EXPECT_TRUE(stdfs::is_directory(report));
  EXPECT_TRUE(Names(report).empty());
  EXPECT_EQ(ReadAll(outside / "keep.txt"), "keep");
  EXPECT_EQ(ReadAll(outside / "sub/deep.txt"), "deep");

  // A folder given as a link: removed as a link, never emptied through.
  stdfs::create_directory_symlink(outside, Drive() / "Linked");
  EXPECT_EQ(Uxfiles::EmptyDirectory(Q(u"C:\\Linked"), 0, 1), ERROR_DIRECTORY);
  EXPECT_EQ(Uxfiles::DeleteDirectory(Q(u"C:\\Linked"), 0), ERROR_SUCCESS);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive() / "Linked")));
  EXPECT_EQ(ReadAll(outside / "keep.txt"), "keep");

  stdfs::create_directory_symlink(outside, report / "escape");
  EXPECT_EQ(Uxfiles::DeleteDirectory(Q(u"C:\\Report"), 0), ERROR_SUCCESS);
  EXPECT_FALSE(stdfs::exists(report));
  EXPECT_EQ(Names(outside), (std::set<std::string>{"keep.txt", "sub"}));

  EXPECT_EQ(Uxfiles::DeleteDirectory(Q(u"C:\\Report"), 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Uxfiles::DeleteDirectory(Q(u"C:\\No\\Report"), 0), ERROR_PATH_NOT_FOUND);
  WriteAll(Drive() / "plain.txt", "x");
  EXPECT_EQ(Uxfiles::DeleteDirectory(Q(u"C:\\plain.txt"), 0), ERROR_DIRECTORY);
  EXPECT_EQ(Uxfiles::EmptyDirectory(Q(u"C:\\Report"), 0, 1), ERROR_PATH_NOT_FOUND);
}

// A deletion goes into each folder through the one holding it: a folder listed as a folder and swapped for a
// link before it is gone into, to a folder of the drive or off it, has nothing removed through it.
TEST_F(UxfilesTest, DeletionNeverGoesIntoAFolderSwappedForALinkAfterTheListing) {
  static std::function<void()> afterListing;
  kes::fs::observeEmptying([](int) {
    if (afterListing) std::exchange(afterListing, nullptr)();
  });
  const struct Reset {
    ~Reset() {
      kes::fs::observeEmptying(nullptr);
      afterListing = nullptr;
    }
  } reset;
  const stdfs::path report = Drive() / "Report";
  const stdfs::path other = Drive() / "Other";
  const struct {
    const char* what;
    stdfs::path link;
    std::function<DWORD()> run;
  } cases[] = {
      {"emptied, a link to a folder of the drive", "../Other", [] { return Uxfiles::EmptyDirectory(Q(u"C:\\Report"), 0, 1); }},
      {"emptied, a link off the drive", root_ / "outside", [] { return Uxfiles::EmptyDirectory(Q(u"C:\\Report"), 1, 1); }},
      {"deleted, a link to a folder of the drive", "../Other", [] { return Uxfiles::DeleteDirectory(Q(u"C:\\Report"), 0); }},
      {"deleted, a link off the drive", root_ / "outside", [] { return Uxfiles::DeleteDirectory(Q(u"C:\\Report"), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const stdfs::path& folder : {report, other, root_ / "outside"}) {
      stdfs::remove_all(folder);
      WriteAll(folder / "Data/t.js", "kept");
      WriteAll(folder / "Data/sub/deep.txt", "kept");
    }
    WriteAll(report / "index.htm", "x");
    afterListing = [&] {
      stdfs::rename(report / "Data", report / "Data.listed");
      stdfs::create_directory_symlink(c.link / "Data", report / "Data");
    };
    // The folder listed is no longer there to go into.
    EXPECT_EQ(c.run(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Names(report), (std::set<std::string>{"Data", "Data.listed"}));
    EXPECT_TRUE(stdfs::is_symlink(report / "Data"));
    for (const stdfs::path& folder : {other, root_ / "outside"}) {
      EXPECT_EQ(ReadAll(folder / "Data/t.js"), "kept") << folder;
      EXPECT_EQ(ReadAll(folder / "Data/sub/deep.txt"), "kept") << folder;
    }
  }
}

TEST_F(UxfilesTest, ContentsReplaceKeepsTheOldFileWhenTheWriteFails) {
  const QString path = Q(u"C:\\Actions\\Daily.ksa");
  const stdfs::path file = Drive() / "Actions/Daily.ksa";
  WriteAll(file, "<Name=\"Daily\">\\Daily<\\Daily\\Text_Format\\Daily.txt<");
  ASSERT_EQ(Uxfiles::fileContentsReplace(path, {{Q(u"Name=\"Daily\""), Q(u"Name=\"Weekly\"")},
                                                {Q(u"\\Daily<"), Q(u"\\Weekly<")},
                                                {QString(), Q(u"ignored")},
                                                {Q(u"Daily.txt"), Q(u"Weekly.txt")}}),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(file), "<Name=\"Weekly\">\\Weekly<\\Daily\\Text_Format\\Weekly.txt<");

  // UTF-16 stays UTF-16 with its mark.
  WriteAll(Drive() / "Actions/wide.log", std::string("\xFF\xFE" "o\0l\0d\0", 8));
  ASSERT_EQ(Uxfiles::fileContentsReplace(Q(u"C:\\Actions\\wide.log"), {{Q(u"old"), Q(u"new")}}), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "Actions/wide.log"), std::string("\xFF\xFE" "n\0e\0w\0", 8));

  // Text that does not decode is left alone.
  WriteAll(Drive() / "Actions/broken.txt", "old \xFF old");
  EXPECT_EQ(Uxfiles::fileContentsReplace(Q(u"C:\\Actions\\broken.txt"), {{Q(u"old"), Q(u"new")}}), ERROR_INVALID_DATA);
  EXPECT_EQ(ReadAll(Drive() / "Actions/broken.txt"), "old \xFF old");

  const std::string before = ReadAll(file);
  {
    ScopedFileSizeLimit limit(8);
    EXPECT_EQ(Uxfiles::fileContentsReplace(path, {{Q(u"Weekly"), Q(u"Monthly")}}), ERROR_DISK_FULL);
    EXPECT_EQ(Uxfiles::fileWriteFile(path, Q(u"a text longer than eight bytes"), 0, 1), ERROR_DISK_FULL);
  }
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(Names(Drive() / "Actions"), (std::set<std::string>{"Daily.ksa", "broken.txt", "wide.log"}));
  EXPECT_EQ(Uxfiles::fileContentsReplace(Q(u"C:\\Actions\\none.ksa"), {{Q(u"a"), Q(u"b")}}), ERROR_FILE_NOT_FOUND);
}

TEST_F(UxfilesTest, FilesAndFolders) {
  EXPECT_FALSE(Uxfiles::FileExists(Q(u"C:\\A")));
  ASSERT_TRUE(Uxfiles::MakeDirectory(Q(u"C:\\A\\B\\C")));
  EXPECT_TRUE(Uxfiles::MakeDirectory(Q(u"C:\\A\\B\\C")));
  EXPECT_TRUE(Uxfiles::FileExists(Q(u"C:\\A\\B")));
  WriteAll(Drive() / "A/file.txt", "content");
  EXPECT_FALSE(Uxfiles::MakeDirectory(Q(u"C:\\A\\file.txt")));
  EXPECT_EQ(kes::win32::getLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_EQ(Uxfiles::CopyFileW(Q(u"C:\\A\\file.txt"), Q(u"C:\\New\\Place\\copy.txt"), 1, 0, 1), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(Uxfiles::CopyFileW(Q(u"C:\\A\\file.txt"), Q(u"C:\\New\\Place\\copy.txt"), 1, 1, 1), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(Drive() / "New/Place/copy.txt"), "content");
  EXPECT_EQ(stdfs::last_write_time(Drive() / "New/Place/copy.txt"), stdfs::last_write_time(Drive() / "A/file.txt"));
  WriteAll(Drive() / "A/file.txt", "changed");
  EXPECT_EQ(Uxfiles::CopyFileW(Q(u"C:\\A\\file.txt"), Q(u"C:\\New\\Place\\copy.txt"), 0, 1, 1), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadAll(Drive() / "New/Place/copy.txt"), "content");
  EXPECT_EQ(Uxfiles::CopyFileW(Q(u"C:\\A\\none.txt"), Q(u"C:\\x.txt"), 1, 1, 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Uxfiles::CopyFileW(Q(u"C:\\A"), Q(u"C:\\x.txt"), 1, 1, 1), ERROR_ACCESS_DENIED);

  FILETIME created{}, written{};
  ASSERT_EQ(Uxfiles::GetFileTime(Q(u"C:\\A\\file.txt"), &created, nullptr, &written), ERROR_SUCCESS);
  EXPECT_NE(written.dwHighDateTime, 0u);
  EXPECT_NE(created.dwHighDateTime, 0u);
  EXPECT_EQ(Uxfiles::GetFileTime(Q(u"C:\\A\\none.txt"), &created, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(created.dwHighDateTime, 0u);

  EXPECT_EQ(Uxfiles::DeleteFileW(Q(u"C:\\A\\B")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Uxfiles::DeleteFileW(Q(u"C:\\A\\file.txt")), ERROR_SUCCESS);
  EXPECT_EQ(Uxfiles::DeleteFileW(Q(u"C:\\A\\file.txt")), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Uxfiles::FileExists(Q(u"C:\\A\\file.txt")));

  const QString first = Uxfiles::GetTemporaryFilePath();
  const QString second = Uxfiles::GetTemporaryFilePath(Q(u"sae"));
  ASSERT_FALSE(first.isEmpty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(Uxfiles::FileExists(first));
  EXPECT_TRUE(Uxfiles::GetFilenameFromString(second).startsWith(Q(u"sae")));
  EXPECT_EQ(Uxfiles::GetFileExtension(second), Q(u".tmp"));
}

// Every path below C:\\Swap is checked while Swap is a folder of the drive and used once a link out of
// the root has replaced it, where a folder of the same shape waits.
TEST_F(UxfilesTest, NoFileFunctionActsThroughALinkSwappedInAfterItsCheck) {
  const stdfs::path swapped = Drive() / "Swap";
  const stdfs::path outside = root_ / "outside";
  WriteAll(Drive() / "Data/a.txt", "a");
  const auto reset = [&] {
    for (const stdfs::path& base : {swapped, outside}) {
      stdfs::remove_all(base);
      WriteAll(base / "victim.txt", "victim");
      WriteAll(base / "Folder/inner.txt", "inner");
    }
  };
  using Operation = std::function<DWORD()>;
  const struct {
    const char* what;
    Operation run;
    DWORD result;
  } cases[] = {
      {"read", [] {
         QString text;
         return Uxfiles::fileReadFile(Q(u"C:\\Swap\\victim.txt"), &text, Uxfiles::TEXT_ENCODING_ANSI);
       }, ERROR_BAD_PATHNAME},
      {"write", [] { return Uxfiles::fileWriteFile(Q(u"C:\\Swap\\victim.txt"), "new", Uxfiles::TEXT_ENCODING_ANSI, 0); },
       ERROR_BAD_PATHNAME},
      {"append", [] { return Uxfiles::fileAppendToFile(Q(u"C:\\Swap\\victim.txt"), "more", Uxfiles::TEXT_ENCODING_ANSI); },
       ERROR_BAD_PATHNAME},
      {"replace contents", [] { return Uxfiles::fileContentsReplace(Q(u"C:\\Swap\\victim.txt"), {{"victim", "x"}}); },
       ERROR_BAD_PATHNAME},
      {"copy onto", [] { return Uxfiles::CopyFileW(Q(u"C:\\Data\\a.txt"), Q(u"C:\\Swap\\victim.txt"), 1, 1, 1); },
       ERROR_BAD_PATHNAME},
      {"copy from", [] { return Uxfiles::CopyFileW(Q(u"C:\\Swap\\victim.txt"), Q(u"C:\\Data\\got.txt"), 1, 0, 0); },
       ERROR_BAD_PATHNAME},
      {"copy a folder into", [] { return Uxfiles::CopyDirectoryContent(Q(u"C:\\Data"), Q(u"C:\\Swap\\Folder"), 1, 1, {}); },
       ERROR_BAD_PATHNAME},
      {"copy a folder from", [] { return Uxfiles::CopyDirectoryContent(Q(u"C:\\Swap\\Folder"), Q(u"C:\\Data\\Got"), 1, 1, {}); },
       ERROR_BAD_PATHNAME},
      {"delete a file", [] { return Uxfiles::DeleteFileW(Q(u"C:\\Swap\\victim.txt")); }, ERROR_BAD_PATHNAME},
      {"empty a folder", [] { return Uxfiles::EmptyDirectory(Q(u"C:\\Swap\\Folder"), 1, 1); }, ERROR_BAD_PATHNAME},
      {"delete a folder", [] { return Uxfiles::DeleteDirectory(Q(u"C:\\Swap\\Folder"), 0); }, ERROR_BAD_PATHNAME},
      {"make a folder", [] {
         return Uxfiles::MakeDirectory(Q(u"C:\\Swap\\Made")) ? DWORD(ERROR_SUCCESS) : kes::win32::getLastError();
       }, ERROR_BAD_PATHNAME},
      {"file times", [] {
         FILETIME written{};
         return Uxfiles::GetFileTime(Q(u"C:\\Swap\\victim.txt"), nullptr, nullptr, &written);
       }, ERROR_BAD_PATHNAME},
      {"list", [] {
         QStringList files;
         const DWORD rc = Uxfiles::GetDirectoryFiles(Q(u"C:\\Swap\\Folder"), files, {});
         return files.isEmpty() ? rc : DWORD(ERROR_SUCCESS);
       }, ERROR_BAD_PATHNAME},
      {"exists", [] { return Uxfiles::FileExists(Q(u"C:\\Swap\\victim.txt")) ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_FILE_NOT_FOUND); },
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    reset();
    {
      kes::testing::SwapAfterCheck swap(swapped, outside);
      EXPECT_EQ(c.run(), c.result) << c.what;
    }
    EXPECT_EQ(ReadAll(outside / "victim.txt"), "victim") << c.what;
    EXPECT_EQ(ReadAll(outside / "Folder/inner.txt"), "inner") << c.what;
    EXPECT_EQ(Names(outside), (std::set<std::string>{"Folder", "victim.txt"})) << c.what;
    EXPECT_EQ(Names(outside / "Folder"), std::set<std::string>{"inner.txt"}) << c.what;
    EXPECT_EQ(Names(Drive() / "Data"), std::set<std::string>{"a.txt"}) << c.what;
  }
}

TEST_F(UxfilesTest, SystemRootOfEachComputer) {
  QString root = Q(u"stale");
  EXPECT_EQ(Uxfiles::GetSystemRoot(QString(), root), ERROR_SUCCESS);
  EXPECT_EQ(root, Q(u"C:\\Windows"));
  EXPECT_EQ(Uxfiles::GetSystemRoot(Q(u"ws01"), root), ERROR_SUCCESS);
  EXPECT_EQ(root, Q(u"D:\\WINNT"));
  EXPECT_EQ(Uxfiles::GetSystemRoot(Q(u"\\\\PC01"), root), ERROR_SUCCESS);
  EXPECT_EQ(root, Q(u"C:\\Windows"));
  EXPECT_EQ(Uxfiles::GetSystemRoot(Q(u"NOSUCH"), root), ERROR_BAD_NETPATH);
  EXPECT_TRUE(root.isEmpty());
}

// Registered or not, quoted or with a variable, and registered but removed from the disk.
TEST_F(UxfilesTest, OfficeProgramFromThisComputersRegistry) {
  WriteAll(Drive() / "Program Files" / "Microsoft Office" / "Office11" / "EXCEL.EXE", "MZ");
  struct Case {
    DWORD type;  // 0: not registered yet
    const char16_t* registered;
    const char16_t* path;
  } cases[] = {
      {0, u"", u""},
      {REG_SZ, u"C:\\Program Files\\Microsoft Office\\Office11\\EXCEL.EXE",
       u"C:\\Program Files\\Microsoft Office\\Office11\\EXCEL.EXE"},
      {REG_SZ, u"\"C:\\Program Files\\Microsoft Office\\Office11\\EXCEL.EXE\"",
       u"C:\\Program Files\\Microsoft Office\\Office11\\EXCEL.EXE"},
      {REG_EXPAND_SZ, u"%ProgramFiles%\\Microsoft Office\\Office11\\EXCEL.EXE",
       u"C:\\Program Files\\Microsoft Office\\Office11\\EXCEL.EXE"},
      {REG_SZ, u"C:\\Program Files\\Microsoft Office\\Office12\\EXCEL.EXE", u""},
      {REG_SZ, u"", u""},
  };
  const std::u16string appPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\excel.exe";
  for (const Case& c : cases) {
    if (c.type != 0) {
      kes::registry::Key key;
      ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::LocalMachine, appPath, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
      ASSERT_EQ(kes::registry::RegWriteString(key, u"", c.registered, c.type), ERROR_SUCCESS);
    }
    EXPECT_EQ(Uxfiles::GetOfficeAppPath(1), Q(c.path)) << QString::fromUtf16(c.registered).toStdString();
  }
  EXPECT_EQ(Uxfiles::GetOfficeAppPath(0), QString());
  EXPECT_EQ(Uxfiles::GetOfficeAppPath(2), QString());
}

}  // namespace
