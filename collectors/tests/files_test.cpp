// The file collector over the fixture network: folder listings with the kept facts, copies and moves
// with their existing-file rules, protected deletes, scripted sharing violations, the acting account in
// the journal, text-file decoding, path expansion, safe replacement and creation probes, file times,
// program search and the Windows folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "collectors/files.h"
#include "collectors/paths.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/files/files.h"
#include "platform/machine/faults.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

class FileCollectorTest : public kes::testing::CollectorTest {
 protected:
  // `act` runs once, right after the computer's next `op` of the files facility on `key` (any when empty).
  void ActAfter(const Machine& computer, std::u16string_view op, std::u16string_view key, std::function<void()> act) {
    ASSERT_EQ(computer.faults().add({u"files", std::u16string(op), std::u16string(key), 0, 1, 1}), 0u);
    kes::machine::setClock(std::make_shared<kes::testing::ActingClock>(clock_, std::move(act)));
  }
  std::filesystem::path Drive(const Machine& computer) { return computer.folder() / "drive_c"; }
  void Put(const Machine& computer, const std::string& relative, const std::string& content) {
    const std::filesystem::path path = Drive(computer) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Content(const Machine& computer, const std::string& relative) {
    std::ifstream file(Drive(computer) / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  bool Exists(const Machine& computer, const std::string& relative) {
    return std::filesystem::exists(Drive(computer) / relative);
  }
  // Kept facts giving a path these attributes.
  void Mark(const Machine& computer, std::u16string_view path, DWORD attributes) {
    kes::files::FileFacts facts;
    facts.attributes = attributes;
    ASSERT_EQ(computer.write(kes::files::filesFacility(), "seed", path, {},
                             [&](kes::machine::Transaction& tx) { return kes::files::writeFileFacts(tx, path, facts); }),
              0u);
  }
  // The owner a path's kept facts name; "-" for none.
  std::u16string OwnerOf(const Machine& computer, std::u16string_view path) {
    std::u16string owner;
    return GetFileOwner(computer, path, owner) ? owner : u"-";
  }
};

TEST_F(FileCollectorTest, ListsAFolderWithItsKeptFacts) {
  const Machine pc = Open(u"PC01");
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListFolderObjects(pc, u"%ProgramFiles%\\Kestrel", list), 0u);
  ASSERT_EQ(list.GetCount(), 3);  // the two programs and the tray's icon
  const OFileSystemObject agent(list.GetAt(1)), tray(list.GetAt(2));
  EXPECT_EQ(agent.GetName().GetWString(), u"kesagent.exe");
  EXPECT_EQ(agent.GetAtr(), 0x21);
  EXPECT_EQ(agent.GetOwner().GetWString(), u"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(tray.GetFileVers().GetWString(), u"8.5.4.120");
  EXPECT_EQ(tray.GetProdVers().GetWString(), u"8.5.4.0");
  EXPECT_EQ(tray.GetDateC(), 1352107800u);
  EXPECT_EQ(tray.GetSize(), 16u);
  EXPECT_FALSE(tray.GetIsDir());

  ASSERT_EQ(ListFolderObjects(pc, u"C:\\Docs", list), 0u);
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_TRUE(OFileSystemObject(list.GetAt(2)).GetIsDir());
  EXPECT_EQ(OFileSystemObject(list.GetAt(2)).GetAtr(), 0x10);

  std::filesystem::create_directories(Drive(pc) / "Empty");
  EXPECT_EQ(ListFolderObjects(pc, u"C:\\Empty", list), 0u);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(ListFolderObjects(pc, u"C:\\Nowhere", list), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CountFiles(pc, u"C:\\Docs", true), 2);
  EXPECT_EQ(CountFiles(pc, u"C:\\Docs", false, u"*.txt"), 1);
}

TEST_F(FileCollectorTest, ReadsVersionStringsAndOwners) {
  const Machine pc = Open(u"PC01");
  FileVersionStrings strings;
  ASSERT_EQ(ReadFileVersionStrings(pc, u" \"C:\\Program Files\\Kestrel\\kestrel.exe\" ", strings), 0u);
  EXPECT_EQ(strings.company, u"Halbrook Systems");
  EXPECT_EQ(strings.product, u"Kestrel");
  EXPECT_EQ(strings.description, u"Kestrel tray");
  EXPECT_EQ(strings.fileVersion, u"8.5.4.120");
  EXPECT_EQ(ReadFileVersionStrings(pc, u"C:\\Docs\\Plans\\agenda.txt", strings), 1812u);
  EXPECT_EQ(ReadFileVersionStrings(pc, u"C:\\Docs\\none.exe", strings), ERROR_FILE_NOT_FOUND);
  std::u16string owner;
  EXPECT_TRUE(GetFileOwner(pc, u"C:\\Docs\\a.txt", owner));
  EXPECT_EQ(owner, u"PC01\\pat");
  EXPECT_FALSE(GetFileOwner(pc, u"C:\\Docs\\Plans\\agenda.txt", owner));
  std::uint64_t free = 0;
  EXPECT_EQ(GetDiskFreeSpace(pc, u"relative\\path", free), ERROR_BAD_PATHNAME);
}

TEST_F(FileCollectorTest, CopiesAndMovesByTheExistingFileRules) {
  const Machine pc = Open(u"PC01");
  Put(pc, "In/one.txt", "one");
  Put(pc, "In/two.txt", "two");
  Put(pc, "Out/two.txt", "old two");
  // A file onto an existing one without overwrite: 80, both kept.
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In\\two.txt", u"C:\\Out\\two.txt", false, false, false), ERROR_FILE_EXISTS);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In\\one.txt", u"C:\\Missing\\one.txt", false, false, false),
            ERROR_PATH_NOT_FOUND);
  // A move of the folder skips the existing file and so keeps it and its folder.
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In", u"C:\\Out", false, true, true), 0u);
  EXPECT_EQ(Content(pc, "Out/one.txt"), "one");
  EXPECT_EQ(Content(pc, "Out/two.txt"), "old two");
  EXPECT_FALSE(Exists(pc, "In/one.txt"));
  EXPECT_EQ(Content(pc, "In/two.txt"), "two");
  // With overwrite the move completes and the source folder goes.
  EXPECT_EQ(CopyFolder(pc, u"C:\\In", u"C:\\Out", true, true, true), 0u);
  EXPECT_EQ(Content(pc, "Out/two.txt"), "two");
  EXPECT_FALSE(Exists(pc, "In"));
  // Onto its own path nothing happens; another name in the same folder is a rename, facts and all.
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Docs\\a.txt", u"c:\\docs\\a.txt", false, false, true), 0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Docs\\a.txt", u"C:\\Docs\\b.txt", false, false, true), 0u);
  EXPECT_FALSE(Exists(pc, "Docs/a.txt"));
  std::u16string owner;
  EXPECT_TRUE(GetFileOwner(pc, u"C:\\Docs\\b.txt", owner));
  EXPECT_EQ(owner, u"PC01\\pat");
  EXPECT_FALSE(GetFileOwner(pc, u"C:\\Docs\\a.txt", owner));
  // A copy keeps the version but is a new file.
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Program Files\\Kestrel\\kestrel.exe", u"C:\\Tools\\k.exe", false, true,
                                 false),
            0u);
  std::u16string fileVersion, productVersion;
  EXPECT_TRUE(GetFileVersions(pc, u"C:\\Tools\\k.exe", fileVersion, productVersion));
  EXPECT_EQ(fileVersion, u"8.5.4.120");
  EXPECT_TRUE(Exists(pc, "Program Files/Kestrel/kestrel.exe"));
  // A copy into a folder of its own source ends: the destination is not copied into itself.
  Put(pc, "Self/a.txt", "a");
  Put(pc, "Self/Sub/b.txt", "b");
  EXPECT_EQ(CopyFolder(pc, u"C:\\Self", u"C:\\Self\\Copy", false, false, true), 0u);
  EXPECT_EQ(Content(pc, "Self/Copy/Sub/b.txt"), "b");
  EXPECT_FALSE(Exists(pc, "Self/Copy/Copy"));
  EXPECT_EQ(CopyFolder(pc, u"C:\\Self", u"C:\\Self\\Sub\\Moved", true, true, true), 0u);
  EXPECT_EQ(Content(pc, "Self/Sub/Moved/a.txt"), "a");
  EXPECT_EQ(Content(pc, "Self/Sub/Moved/Sub/b.txt"), "b");
  EXPECT_FALSE(Exists(pc, "Self/Sub/Moved/Sub/Moved"));
  EXPECT_TRUE(Exists(pc, "Self/Sub/Moved"));
}

// A copy onto the file it copies would empty it before reading it: refused as the open source refuses it. A
// move onto itself changes nothing.
TEST_F(FileCollectorTest, ACopyOrMoveOntoItselfKeepsTheFiles) {
  const Machine pc = Open(u"PC01");
  Put(pc, "Data/a.txt", "alpha");
  Put(pc, "Data/Sub/b.txt", "beta");
  const struct {
    const char16_t* destination;
  } cases[] = {{u"C:\\Data\\a.txt"}, {u"c:\\DATA\\A.TXT"}, {u"C:\\Data\\.\\a.txt"}, {u"C:\\Data\\Sub\\..\\a.txt"}};
  for (const auto& c : cases)
    EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Data\\a.txt", c.destination, true, true, false), ERROR_SHARING_VIOLATION)
        << kes::text::toUtf8(c.destination);
  EXPECT_EQ(CopyFolder(pc, u"C:\\Data", u"C:\\data", true, false, true), ERROR_SHARING_VIOLATION);
  // Moved onto itself, a file or a folder stays where it is, with its facts.
  kes::files::FileFacts facts;
  facts.owner = u"PC01\\pat";
  ASSERT_EQ(pc.write(kes::files::filesFacility(), "seed", u"C:\\Data\\a.txt", {},
                     [&](kes::machine::Transaction& tx) { return kes::files::writeFileFacts(tx, u"C:\\Data\\a.txt", facts); }),
            0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Data\\a.txt", u"C:\\Data\\Sub\\..\\a.txt", true, true, true), 0u);
  for (const char16_t* destination : {u"C:\\data", u"C:\\Data\\.", u"C:\\Data\\Sub\\.."})
    EXPECT_EQ(CopyFolder(pc, u"C:\\Data", destination, true, true, true), 0u) << kes::text::toUtf8(destination);
  EXPECT_EQ(Content(pc, "Data/a.txt"), "alpha");
  EXPECT_EQ(Content(pc, "Data/Sub/b.txt"), "beta");
  std::u16string owner;
  EXPECT_TRUE(GetFileOwner(pc, u"C:\\Data\\a.txt", owner));
}

// A link and what it leads to are two entries: a file moved onto a link to it replaces the link, as a link
// moved onto its file replaces the file; a folder is already where a link to it (or from it) would take it.
TEST_F(FileCollectorTest, AMoveBetweenALinkAndItsTargetMovesTheEntry) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  Put(pc, "Data/a.txt", "alpha");
  Put(pc, "Data/b.txt", "beta");
  Put(pc, "Dir/f.txt", "folder");
  stdfs::create_symlink("a.txt", Drive(pc) / "Data/a.lnk");
  stdfs::create_symlink("b.txt", Drive(pc) / "Data/b.lnk");
  stdfs::create_directory_symlink("Dir", Drive(pc) / "DirLink");
  const struct {
    const char16_t *from, *to;
    DWORD expected;
    const char *gone, *moved;  // the entry moved away, and the one now at the destination
  } cases[] = {
      {u"C:\\Data\\a.txt", u"C:\\Data\\a.lnk", 0, "Data/a.txt", "Data/a.lnk"},
      {u"C:\\Data\\b.lnk", u"C:\\Data\\b.txt", 0, "Data/b.lnk", "Data/b.txt"},
      {u"C:\\Dir", u"C:\\DirLink", ERROR_ALREADY_EXISTS, nullptr, nullptr},
      {u"C:\\DirLink", u"C:\\Dir", ERROR_ALREADY_EXISTS, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = kes::text::toUtf8(c.from) + " to " + kes::text::toUtf8(c.to);
    EXPECT_EQ(CopyFileSystemObject(pc, c.from, c.to, true, true, true), c.expected) << label;
    if (!c.gone) continue;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / c.gone))) << label;
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(Drive(pc) / c.moved))) << label;
  }
  EXPECT_FALSE(stdfs::is_symlink(Drive(pc) / "Data/a.lnk"));
  EXPECT_EQ(Content(pc, "Data/a.lnk"), "alpha");
  EXPECT_TRUE(stdfs::is_symlink(Drive(pc) / "Data/b.txt"));
  EXPECT_EQ(Content(pc, "Dir/f.txt"), "folder");
  EXPECT_TRUE(stdfs::is_symlink(Drive(pc) / "DirLink"));
}

TEST_F(FileCollectorTest, AScriptedSharingViolationKeepsTheSource) {
  const Machine pc = Open(u"PC01");
  Put(pc, "In/locked.doc", "locked");
  ASSERT_EQ(pc.faults().add({u"files", u"move", u"C:\\In\\locked.doc", ERROR_SHARING_VIOLATION, 1, 0}), 0u);
  EXPECT_EQ(CopyFolder(pc, u"C:\\In", u"C:\\Out", false, true, true), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Content(pc, "In/locked.doc"), "locked");
  EXPECT_FALSE(Exists(pc, "Out/locked.doc"));
  ASSERT_EQ(pc.faults().add({u"files", u"copy", u"C:\\In\\locked.doc", ERROR_SHARING_VIOLATION, 1, 0}), 0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In\\locked.doc", u"C:\\Out\\locked.doc", true, true, false),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Content(pc, "In/locked.doc"), "locked");
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In\\locked.doc", u"C:\\Out\\locked.doc", true, true, false), 0u);
}

// A file that appears at the destination after it was found free stays: the copy or move without overwrite
// answers as if it had been there from the start.
TEST_F(FileCollectorTest, AFileMadeAtTheDestinationMeanwhileIsNotOverwritten) {
  const Machine pc = Open(u"PC01");
  for (const bool move : {false, true}) {
    const std::string folder = move ? "LateMove" : "LateCopy";
    Put(pc, "In/a.txt", "ours");
    // The destination's folder is made between the check and the copy; the file comes with it.
    ActAfter(pc, u"mkdir", {}, [&] { Put(pc, folder + "/a.txt", "theirs"); });
    EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\In\\a.txt", kes::text::toUtf16("C:\\" + folder + "\\a.txt"), false,
                                   true, move),
              ERROR_FILE_EXISTS)
        << folder;
    EXPECT_EQ(Content(pc, folder + "/a.txt"), "theirs") << folder;
    EXPECT_EQ(Content(pc, "In/a.txt"), "ours") << folder;
  }
}

// A folder moved keeps in its source what was put there after its listing, instead of deleting it with the
// emptied folder; a sub-folder that kept some still lets the rest of its parent move.
TEST_F(FileCollectorTest, AFolderMoveKeepsWhatArrivedAfterItsListing) {
  const struct {
    const char16_t* listedThen;  // the folder made at the destination right after the source's listing
    const char* arrives;
    bool continueOnError;
  } cases[] = {
      {u"C:\\Moved", "In/late.txt", false},
      {u"C:\\Moved\\Sub", "In/Sub/late.txt", false},
      {u"C:\\Moved\\Sub", "In/Sub/late.txt", true},
  };
  const Machine pc = Open(u"PC01");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arrives) + (c.continueOnError ? " going on past errors" : ""));
    Put(pc, "In/a.txt", "a");
    Put(pc, "In/Sub/b.txt", "b");
    Put(pc, "In/z.txt", "z");  // listed after the sub-folder
    ActAfter(pc, u"mkdir", c.listedThen, [&] { Put(pc, c.arrives, "late"); });
    bool hadErrors = false;
    EXPECT_EQ(CopyFolder(pc, u"C:\\In", u"C:\\Moved", false, true, true, nullptr, c.continueOnError, &hadErrors),
              ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(hadErrors);
    EXPECT_EQ(Content(pc, c.arrives), "late");
    EXPECT_EQ(Content(pc, "Moved/a.txt"), "a");
    EXPECT_EQ(Content(pc, "Moved/Sub/b.txt"), "b");
    EXPECT_EQ(Content(pc, "Moved/z.txt"), "z");
    EXPECT_FALSE(Exists(pc, "In/z.txt"));
    std::filesystem::remove_all(Drive(pc) / "In");
    std::filesystem::remove_all(Drive(pc) / "Moved");
  }
}

TEST_F(FileCollectorTest, DeletesProtectSystemFoldersAndDriveRoots) {
  const Machine pc = Open(u"PC01");
  std::filesystem::create_directories(Drive(pc) / "Windows" / "System32");
  Put(pc, "Old/Sub/x.log", "x");
  Put(pc, "Old/y.log", "y");
  std::filesystem::create_directory_symlink(".", Drive(pc) / "Top");
  const struct {
    const char16_t* path;
    bool allowSystem;
    DWORD expected;
  } cases[] = {
      {u"C:\\Windows\\SYSTEM32", false, ERROR_CURRENT_DIRECTORY},
      {u"%windir%\\system32\\", false, ERROR_CURRENT_DIRECTORY},
      {u"C:", true, ERROR_CURRENT_DIRECTORY},
      {u"C:\\", true, ERROR_CURRENT_DIRECTORY},
      // Other spellings of the same folders.
      {u"C:\\.", true, ERROR_CURRENT_DIRECTORY},
      {u"C:\\\\", true, ERROR_CURRENT_DIRECTORY},
      {u"C:/Old/..", true, ERROR_CURRENT_DIRECTORY},
      {u"C:\\Windows\\..", true, ERROR_CURRENT_DIRECTORY},
      {u"\\\\PC01\\C$", true, ERROR_CURRENT_DIRECTORY},
      {u"C:\\Top", true, ERROR_CURRENT_DIRECTORY},
      {u"C:\\Windows\\System32\\.", false, ERROR_CURRENT_DIRECTORY},
      {u"C:\\Old\\..\\Windows", false, ERROR_CURRENT_DIRECTORY},
      {u"C:\\Nowhere", false, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteFolders(pc, c.path, false, c.allowSystem), c.expected) << kes::text::toUtf8(c.path);
    EXPECT_EQ(DeleteFolderTree(pc, c.path, true, true, true, c.allowSystem), c.expected) << kes::text::toUtf8(c.path);
  }
  EXPECT_TRUE(Exists(pc, "Windows/System32"));
  EXPECT_TRUE(Exists(pc, "Old/Sub/x.log"));
  EXPECT_EQ(DeleteFolders(pc, u"C:\\Old", true, false), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(DeleteFolders(pc, u"C:\\Old", false, false), 0u);
  EXPECT_FALSE(Exists(pc, "Old"));
  // Inside a tree, a system folder stays unless allowed, and the rest goes.
  Put(pc, "Tree/Keep/k.txt", "k");
  Put(pc, "Tree/Go/g.txt", "g");
  Mark(pc, u"C:\\Tree\\Keep", kes::files::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(DeleteFolders(pc, u"C:\\Tree", false, false), ERROR_CURRENT_DIRECTORY);
  EXPECT_EQ(Content(pc, "Tree/Keep/k.txt"), "k");
  EXPECT_FALSE(Exists(pc, "Tree/Go"));
  EXPECT_EQ(DeleteFolders(pc, u"C:\\Tree", false, true), 0u);
  EXPECT_FALSE(Exists(pc, "Tree"));
  // DeleteFile refuses a read-only file; deleting by pattern drops the mark first.
  for (const char16_t* path : {u"C:\\Docs\\a.txt", u"C:\\Docs\\.\\a.txt", u"C:\\Old\\..\\Docs\\a.txt", u"C:/Docs//a.txt"})
    EXPECT_EQ(DeleteOneFile(pc, path), ERROR_ACCESS_DENIED) << kes::text::toUtf8(path);
  EXPECT_EQ(DeleteFileSystemObjects(pc, u"C:\\Docs\\*.txt"), 0u);
  EXPECT_FALSE(Exists(pc, "Docs/a.txt"));
  EXPECT_EQ(DeleteFileSystemObjects(pc, u"C:\\Docs\\*.none"), ERROR_FILE_NOT_FOUND);
}

// A match is a name on the disk, taken as it is: a folder named like a variable goes itself, never the
// folder its name would expand to.
TEST_F(FileCollectorTest, AMatchIsNotExpandedAgain) {
  const Machine pc = Open(u"PC01");
  Put(pc, "Tree/%OS%/a.txt", "matched");
  Put(pc, "Tree/Windows_NT/b.txt", "not matched");
  for (const char16_t* pattern : {u"C:\\Tree\\%*", u"C:\\Tree\\?OS?"}) {
    SCOPED_TRACE(kes::text::toUtf8(pattern));
    Put(pc, "Tree/%OS%/a.txt", "matched");
    EXPECT_EQ(DeleteFileSystemObjects(pc, pattern), 0u);
    EXPECT_FALSE(Exists(pc, "Tree/%OS%"));
    EXPECT_EQ(Content(pc, "Tree/Windows_NT/b.txt"), "not matched");
  }
}

// A tree copied or moved takes its names as they are: "%OS%" inside it is that folder, not "Windows_NT"
// beside it, which the copy leaves alone and the move never deletes.
TEST_F(FileCollectorTest, ATreeCopiedOrMovedIsNotExpandedAgain) {
  const Machine pc = Open(u"PC01");
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    Put(pc, "Src/%OS%/a.txt", "in %OS%");
    Put(pc, "Src/%OS%.txt", "file %OS%");
    Put(pc, "Src/Windows_NT/b.txt", "in Windows_NT");
    Put(pc, "Src/Windows_NT.txt", "file Windows_NT");
    const std::string out = move ? "Moved" : "Copied";
    ASSERT_EQ(CopyFolder(pc, u"C:\\Src", kes::text::toUtf16("C:\\" + out), false, move, true), 0u);
    EXPECT_EQ(Content(pc, out + "/%OS%/a.txt"), "in %OS%");
    EXPECT_EQ(Content(pc, out + "/%OS%.txt"), "file %OS%");
    EXPECT_EQ(Content(pc, out + "/Windows_NT/b.txt"), "in Windows_NT");
    EXPECT_EQ(Content(pc, out + "/Windows_NT.txt"), "file Windows_NT");
    EXPECT_FALSE(Exists(pc, out + "/Windows_NT/a.txt"));
    EXPECT_EQ(Exists(pc, "Src/%OS%"), !move);
    EXPECT_EQ(Exists(pc, "Src"), !move);
    EXPECT_EQ(CountFiles(pc, u"C:\\" + kes::text::toUtf16(out), true), 4);
  }
}

// A file deleted, moved or copied by another spelling of its path takes its kept facts along: a new file
// at the old path is not read-only nor owned by the old file's owner.
TEST_F(FileCollectorTest, KeptFactsFollowAFileNamedByAnotherSpelling) {
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(OwnerOf(pc, u"C:\\Docs\\a.txt"), u"PC01\\pat");
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Docs\\.\\a.txt", u"C:\\Kept\\x\\..\\a.txt", false, true, false), 0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\Docs\\.\\a.txt", u"C:\\Moved\\.\\a.txt", false, true, true), 0u);
  for (const char16_t* path : {u"C:\\Kept\\a.txt", u"C:\\Moved\\a.txt"})
    EXPECT_EQ(OwnerOf(pc, path), u"PC01\\pat") << kes::text::toUtf8(path);
  ASSERT_EQ(DeleteFileSystemObjects(pc, u"C:\\Moved\\.\\a.txt"), 0u);
  Put(pc, "Docs/a.txt", "new");
  Put(pc, "Moved/a.txt", "new");
  for (const char16_t* path : {u"C:\\Docs\\a.txt", u"C:\\Moved\\a.txt"}) {
    EXPECT_EQ(OwnerOf(pc, path), u"-") << kes::text::toUtf8(path);
    EXPECT_EQ(DeleteOneFile(pc, path), 0u) << kes::text::toUtf8(path);
  }
}

// A link to a folder on the way is one more spelling of the paths below it: the read-only mark and the kept
// facts hold through it, a link to a system folder is one too, and a link deleted as a tree goes itself.
TEST_F(FileCollectorTest, ALinkToAFolderOnThePathIsAnotherSpellingOfIt) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  Put(pc, "Data/x.txt", "x");
  stdfs::create_directories(Drive(pc) / "Sys");
  stdfs::create_directories(Drive(pc) / "Moved");
  for (const char* link : {"Docs", "Moved", "Sys", "Data"})
    stdfs::create_directory_symlink(link, Drive(pc) / (std::string(link) + "Link"));
  Mark(pc, u"C:\\Sys", kes::files::FILE_ATTRIBUTE_SYSTEM);

  EXPECT_EQ(DeleteOneFile(pc, u"C:\\DocsLink\\a.txt"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(pc, "Docs/a.txt"));
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\DocsLink\\a.txt", u"C:\\Kept\\a.txt", false, true, false), 0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\DocsLink\\a.txt", u"C:\\MovedLink\\a.txt", false, true, true), 0u);
  EXPECT_EQ(OwnerOf(pc, u"C:\\Kept\\a.txt"), u"PC01\\pat");
  EXPECT_EQ(OwnerOf(pc, u"C:\\Moved\\a.txt"), u"PC01\\pat");
  ASSERT_EQ(DeleteFileSystemObjects(pc, u"C:\\MovedLink\\a.txt"), 0u);
  Put(pc, "Docs/a.txt", "new");
  Put(pc, "Moved/a.txt", "new");
  EXPECT_EQ(OwnerOf(pc, u"C:\\Docs\\a.txt"), u"-");
  EXPECT_EQ(OwnerOf(pc, u"C:\\Moved\\a.txt"), u"-");

  EXPECT_TRUE(IsSystemFolder(pc, u"C:\\SysLink"));
  EXPECT_EQ(DeleteFolders(pc, u"C:\\SysLink", false, false), ERROR_CURRENT_DIRECTORY);
  EXPECT_EQ(DeleteFolderTree(pc, u"C:\\DataLink", false, true, true, true), ERROR_DIRECTORY);
  EXPECT_EQ(DeleteFolderTree(pc, u"C:\\DataLink", true, true, true, true), 0u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / "DataLink")));
  stdfs::create_directory_symlink("Data", Drive(pc) / "DataLink");
  EXPECT_EQ(DeleteFolders(pc, u"C:\\DataLink", false, true), 0u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / "DataLink")));
  EXPECT_EQ(Content(pc, "Data/x.txt"), "x");
  EXPECT_TRUE(Exists(pc, "Sys"));
}

// Linux names that hold a Windows path: listed, they would be joined into paths of other files of the drive.
TEST_F(FileCollectorTest, NamesHoldingPathsAreNeitherListedNorJoined) {
  const Machine pc = Open(u"PC01");
  const char* const planted[] = {"..\\victim.txt", "..\\Users\\Public\\report.docx", "C:\\victim.txt", "x:y", "*"};
  for (const char* name : planted) Put(pc, std::string("Temp/") + name, "planted");
  Put(pc, "Temp/Sub/..\\..\\victim.txt", "planted");
  Put(pc, "Temp/old.tmp", "old");
  Put(pc, "victim.txt", "victim");
  Put(pc, "Users/Public/report.docx", "report");

  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListFolderObjects(pc, u"C:\\Temp", list), 0u);
  std::u16string names;
  for (int i = 1; i <= list.GetCount(); ++i) names += OFileSystemObject(list.GetAt(i)).GetName().GetWString() + u' ';
  EXPECT_EQ(names, u"old.tmp Sub ");
  std::vector<std::u16string> entries;
  ASSERT_EQ(ListFolderEntries(pc, u"C:\\Temp", entries), 0u);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(CountFiles(pc, u"C:\\Temp", true), 1);
  EXPECT_FALSE(FileSystemObjectExists(pc, u"C:\\Temp\\*victim*"));

  EXPECT_EQ(CopyFolder(pc, u"C:\\Temp", u"C:\\Temp2", true, false, true), 0u);
  // Sub keeps its planted file, so it cannot go.
  EXPECT_EQ(DeleteFileSystemObjects(pc, u"C:\\Temp\\*.*"), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(DeleteFolderTree(pc, u"C:\\Temp2", true, true, true, false), 0u);
  EXPECT_EQ(CopyFileSystemObject(pc, u"C:\\victim.txt", u"a:b", true, true, false), ERROR_INVALID_NAME);

  EXPECT_EQ(Content(pc, "victim.txt"), "victim");
  EXPECT_EQ(Content(pc, "Users/Public/report.docx"), "report");
  EXPECT_FALSE(Exists(pc, "Temp/old.tmp"));
  EXPECT_FALSE(Exists(pc, "Temp2"));
  // What was never listed is never touched: the planted files stay where they are.
  for (const char* name : planted) EXPECT_EQ(Content(pc, std::string("Temp/") + name), "planted") << name;
  EXPECT_EQ(Content(pc, "Temp/Sub/..\\..\\victim.txt"), "planted");
}

// A link in a drive leads only to places inside it: one that leads elsewhere, nowhere or in a circle stops
// every operation on a path through it, and a walk never descends into a link.
TEST_F(FileCollectorTest, LinksNeverLeadAnOperationOffTheDrive) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  const stdfs::path outside = root_ / "outside";
  stdfs::create_directories(outside / "Deep");
  std::ofstream(outside / "victim.txt") << "victim";
  std::ofstream(outside / "Deep/deep.txt") << "deep";
  stdfs::create_directories(Drive(pc));
  stdfs::create_directory_symlink(outside, Drive(pc) / "Temp");
  Put(pc, "Loop/real.tmp", "real");
  stdfs::create_directory_symlink(".", Drive(pc) / "Loop/Here");
  stdfs::create_directory_symlink(".", Drive(pc) / "Loop/There");
  Put(pc, "Away/real.txt", "real");
  stdfs::create_symlink(outside / "victim.txt", Drive(pc) / "Away/away.lnk");
  Put(pc, "Docs/keep.txt", "keep");
  const std::u16string text = u"text";
  std::u16string read;
  CoreObjects::ODataObjectList list;

  const struct {
    const char* what;
    std::function<DWORD()> operation;
    DWORD expected;
  } cases[] = {
      {"list", [&] { return ListFolderObjects(pc, u"C:\\Temp", list); }, ERROR_BAD_PATHNAME},
      {"delete tree", [&] { return DeleteFolderTree(pc, u"C:\\Temp", false, true, true, true); }, ERROR_BAD_PATHNAME},
      {"delete by pattern", [&] { return DeleteFileSystemObjects(pc, u"C:\\Temp\\*.txt"); }, ERROR_FILE_NOT_FOUND},
      {"delete file", [&] { return DeleteOneFile(pc, u"C:\\temp\\victim.txt"); }, ERROR_BAD_PATHNAME},
      {"delete folder", [&] { return DeleteFolders(pc, u"C:\\Temp\\Deep", false, true); }, ERROR_BAD_PATHNAME},
      {"write", [&] { return WriteTextFile(pc, u"C:\\Temp\\victim.txt", text, 1, true); }, ERROR_BAD_PATHNAME},
      {"copy into", [&] { return CopyFileSystemObject(pc, u"C:\\Docs\\keep.txt", u"C:\\Temp\\victim.txt", true, true, false); },
       ERROR_BAD_PATHNAME},
      {"move out", [&] { return CopyFileSystemObject(pc, u"C:\\Temp\\victim.txt", u"C:\\Got.txt", true, true, true); },
       ERROR_BAD_PATHNAME},
      {"read through a file link", [&] { return ReadTextFile(pc, u"C:\\Away\\away.lnk", read); }, ERROR_BAD_PATHNAME},
      {"make folder", [&] { return CreateDirectoryPath(pc, u"C:\\Temp\\New"); }, ERROR_BAD_PATHNAME},
      // Two links to "." are entries, not folders, so walks end.
      {"copy a looping folder", [&] { return CopyFolder(pc, u"C:\\Loop", u"C:\\LoopCopy", true, false, true); }, 0},
      {"count a looping folder", [&] { return static_cast<DWORD>(CountFiles(pc, u"C:\\Loop", true)); }, 3},
      {"delete a looping folder", [&] { return DeleteFolders(pc, u"C:\\Loop", false, false); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.operation(), c.expected) << c.what;

  EXPECT_EQ(Content(pc, "LoopCopy/real.tmp"), "real");
  EXPECT_FALSE(Exists(pc, "LoopCopy/Here"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / "Loop")));
  EXPECT_EQ(Content(pc, "Docs/keep.txt"), "keep");
  std::ifstream victim(outside / "victim.txt"), deep(outside / "Deep/deep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(deep), {}), "deep");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 2);
}

TEST_F(FileCollectorTest, ALinkIsListedAsALinkAndDeletedItself) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  Put(pc, "Data/real.txt", "real");
  Put(pc, "Links/file.txt", "file");
  stdfs::create_directory_symlink("../Data", Drive(pc) / "Links/ToData");
  stdfs::create_directory_symlink(root_, Drive(pc) / "Links/Away");
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListFolderObjects(pc, u"C:\\Links", list), 0u);
  ASSERT_EQ(list.GetCount(), 3);
  for (int i : {1, 3}) {
    const OFileSystemObject link(list.GetAt(i));
    EXPECT_FALSE(link.GetIsDir()) << kes::text::toUtf8(link.GetName().GetWString());
    EXPECT_EQ(link.GetAtr() & 0x410, 0x400) << kes::text::toUtf8(link.GetName().GetWString());
    EXPECT_EQ(link.GetSize(), 0u);
  }
  EXPECT_EQ(DeleteOneFile(pc, u"C:\\Links\\Away"), 0u);
  EXPECT_EQ(DeleteFileSystemObjects(pc, u"C:\\Links\\ToData"), 0u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / "Links/Away")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Drive(pc) / "Links/ToData")));
  EXPECT_EQ(Content(pc, "Data/real.txt"), "real");
  EXPECT_TRUE(stdfs::exists(root_ / "hosts"));
}

TEST_F(FileCollectorTest, ChangesActAsTheCallersToken) {
  using namespace kes::accounts;
  const Machine pc = Open(u"PC01");
  Put(pc, "In/one.txt", "one");
  ASSERT_EQ(CopyFileSystemObject(pc, u"C:\\In\\one.txt", u"C:\\In\\copy.txt", false, false, false), 0u);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc.journal().entries(0, entries), 0u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().facility, u"files");
  EXPECT_EQ(entries.back().op, u"copy");
  EXPECT_EQ(entries.back().actor, currentToken()->user().text());

  TokenPtr pat;
  ASSERT_EQ(logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
            0u);
  ScopedImpersonation asPat(pat);
  EXPECT_EQ(DeleteFileSystemObjects(pc, u"C:\\In\\one.txt"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WriteTextFile(pc, u"C:\\In\\new.txt", u"x", 1, true), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(pc, "In/one.txt"));
  EXPECT_FALSE(Exists(pc, "In/new.txt"));
}

TEST_F(FileCollectorTest, TextFilesByTheirByteOrderMark) {
  const struct {
    std::string bytes;
    DWORD expected;
    std::u16string text;
  } cases[] = {
      {std::string("\xFF\xFE" "a\0\r\0\n\0b\0\r\0\n\0", 14), 0, u"a\nb"},
      {std::string("\xFE\xFF\0a\0\n\0b", 8), 0, u"a\nb"},
      {std::string("\xFF\xFE" "a\0\n\0\n\0b\0", 10), 0, u"a\n\nb"},
      {std::string("\xFF\xFE" "a\0b", 5), 0, u"a"},
      {"\xEF\xBB\xBFtext", ERROR_INVALID_DATA, u""},
      {"one\r\ntwo\n", 0, u"one\r\ntwo\n"},
      {"", 0, u""},
  };
  for (const auto& c : cases) {
    std::u16string text = u"stale";
    const auto* data = reinterpret_cast<const BYTE*>(c.bytes.data());
    EXPECT_EQ(DecodeTextFile({data, c.bytes.size()}, text), c.expected) << c.bytes;
    EXPECT_EQ(text, c.text) << c.bytes;
  }
  const Machine pc = Open(u"PC01");
  ASSERT_EQ(WriteTextFile(pc, u"C:\\Docs\\w.txt", u"first\r\nsecond", 2, false), 0u);
  EXPECT_EQ(WriteTextFile(pc, u"C:\\Docs\\w.txt", u"again", 2, false), ERROR_FILE_EXISTS);
  std::u16string text;
  ASSERT_EQ(ReadTextFile(pc, u"C:\\Docs\\w.txt", text), 0u);
  EXPECT_EQ(text, u"first\nsecond");
  EXPECT_EQ(ReadTextFile(pc, u"C:\\Docs\\none.txt", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileCollectorTest, ExpandsVariablesAndSpecialFolders) {
  const Machine pc = Open(u"PC01");
  const struct {
    const char16_t* text;
    const char16_t* expanded;
  } cases[] = {
      {u"%CSIDL_APPDATA%\\kes.ini", u"C:\\Documents and Settings\\pat\\Application Data\\kes.ini"},
      {u"%csidl_common_startup%", u"C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup"},
      {u"%CSIDL_NOSUCH%\\x", u"%CSIDL_NOSUCH%\\x"},
      {u"%SystemRoot%\\system32", u"C:\\Windows\\system32"},
      {u"%NoSuchName%\\%windir%", u"%NoSuchName%\\C:\\Windows"},
      {u"100%", u"100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPathVariables(pc, c.text), c.expanded) << kes::text::toUtf8(c.text);
  std::u16string value;
  EXPECT_EQ(GetSystemEnvironmentVariable(pc, u"%NoSuchName%", value), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(GetSystemEnvironmentVariable(pc, u"", value), 0u);
}

// A short request naming a long variable many times over would multiply into far more than any path:
// past the longest one the expansion is empty, and no operation acts on part of it.
TEST_F(FileCollectorTest, APathExpandingPastTheLongestIsEmpty) {
  const Machine pc = Open(u"PC01");
  SetSystemVariable(pc, u"LONG", std::u16string(1000, u'x'));
  const auto path = [](int times, std::u16string_view tail) {
    std::u16string out = u"C:\\";
    for (int i = 0; i < times; ++i) out += u"%LONG%";
    return out + std::u16string(tail);
  };
  const struct {
    std::u16string text;
    std::size_t expanded;  // 0: empty
  } cases[] = {
      {path(32, u""), 32003},
      {path(32, std::u16string(764, u'y')), 32767},
      {path(32, std::u16string(765, u'y')), 0},
      {path(33, u""), 0},
      {path(20000, u""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPathVariables(pc, c.text).size(), c.expanded) << c.text.size();
}

// The session user writes their own variables, which the profile's path names: values naming each other
// many times over, or one that makes the path too long, leave the special folder unresolved rather than
// multiplying the agent's work and memory at each level.
TEST_F(FileCollectorTest, ASpecialFolderWhoseVariablesExpandPastAPathIsNotResolved) {
  const Machine pc = Open(u"PC01");
  const std::u16string sid = u"S-1-5-21-1004336348-1177238915-682003330-1000";
  kes::registry::Registry store;
  ASSERT_EQ(pc.registry(store), 0u);
  const std::u16string profileKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
  kes::registry::Key profile, environment;
  ASSERT_EQ(store.createKey(kes::registry::Hive::LocalMachine, profileKey, KEY_WRITE, profile), 0u);
  ASSERT_EQ(profile.setExpandString(u"ProfileImagePath", u"%SystemDrive%\\Documents and Settings\\pat"), 0u);
  ASSERT_EQ(store.createKey(kes::registry::Hive::Users, sid + u"\\Environment", KEY_WRITE, environment), 0u);
  const auto times = [](std::u16string_view text, std::size_t n) {
    std::u16string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  const struct {
    const char* what;
    std::vector<std::pair<std::u16string, std::u16string>> variables;
  } cases[] = {
      {"names each other ten times a level",
       {{u"SystemDrive", times(u"%FAN1%", 10)},
        {u"FAN1", times(u"%FAN2%", 10)},
        {u"FAN2", times(u"%FAN3%", 10)},
        {u"FAN3", times(u"%FAN4%", 10)}}},
      {"longer than a path", {{u"SystemDrive", u"%LONG%%LONG%"}, {u"LONG", times(u"x", 20000)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : c.variables) ASSERT_EQ(environment.setExpandString(name, value), 0u);
    std::u16string path = u"stale";
    EXPECT_FALSE(GetCsidlFolderPath(pc, u"CSIDL_APPDATA", path));
    EXPECT_EQ(path, u"");
    EXPECT_EQ(ExpandPathVariables(pc, u"%CSIDL_APPDATA%\\kes.ini"), u"%CSIDL_APPDATA%\\kes.ini");
    for (const auto& [name, value] : c.variables) ASSERT_EQ(environment.deleteValue(name), 0u);
  }
  EXPECT_EQ(ExpandPathVariables(pc, u"%CSIDL_APPDATA%\\kes.ini"),
            u"C:\\Documents and Settings\\pat\\Application Data\\kes.ini");
}

TEST_F(FileCollectorTest, ASafeWriteLeavesTheOldFileUntilTheNewOneIsCompleteAndKeepsItsAttributes) {
  const Machine pc = Open(u"PC01");
  // Files of the user's own under the names older versions set aside are never touched.
  Put(pc, "Docs/a.txt.tmp", "the user's own");
  const std::string original = Content(pc, "Docs/a.txt");
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(Drive(pc) / "Docs"))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = names();
  FileWriteHandle handle;
  std::u16string tmpName;
  ASSERT_EQ(OpenFileForSafeWrite(pc, u"C:\\Docs\\a.txt", handle, tmpName), 0u);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(tmpName.starts_with(u"C:\\Docs\\a.txt.kes")) << kes::text::toUtf8(tmpName);
  EXPECT_TRUE(IsSafeWriteTemporary(tmpName.substr(8))) << kes::text::toUtf8(tmpName);
  const std::string fresh = "new content";
  ASSERT_EQ(handle.Write({reinterpret_cast<const BYTE*>(fresh.data()), fresh.size()}), 0u);
  // Until the commit the target is the old file, and nothing beside it takes a name.
  EXPECT_EQ(Content(pc, "Docs/a.txt"), original);
  EXPECT_EQ(names(), before);
  ASSERT_EQ(handle.Commit(), 0u);
  EXPECT_FALSE(handle);
  EXPECT_EQ(handle.Write({}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Content(pc, "Docs/a.txt"), fresh);
  EXPECT_EQ(Content(pc, "Docs/a.txt.tmp"), "the user's own");
  EXPECT_EQ(names(), before);
  // The new file keeps the old one's attributes, not its other facts.
  std::u16string owner;
  EXPECT_FALSE(GetFileOwner(pc, u"C:\\Docs\\a.txt", owner));
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListFolderObjects(pc, u"C:\\Docs", list), 0u);
  std::int32_t attributes = 0;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OFileSystemObject entry(list.GetAt(i));
    if (entry.GetName().GetWString() == u"a.txt") attributes = entry.GetAtr();
  }
  EXPECT_EQ(attributes, 0x21);

  // Dropped without a commit, nothing changes.
  ASSERT_EQ(OpenFileForSafeWrite(pc, u"C:\\Docs\\a.txt", handle, tmpName), 0u);
  ASSERT_EQ(handle.Write({reinterpret_cast<const BYTE*>("x"), 1}), 0u);
  handle.Discard();
  EXPECT_EQ(Content(pc, "Docs/a.txt"), fresh);
  EXPECT_EQ(names(), before);

  // A new file appears only with its commit; a missing folder, a folder at the path and a relative path are
  // errors.
  ASSERT_EQ(OpenFileForSafeWrite(pc, u"C:\\Docs\\new.txt", handle, tmpName), 0u);
  EXPECT_FALSE(Exists(pc, "Docs/new.txt"));
  ASSERT_EQ(handle.Commit(), 0u);
  EXPECT_TRUE(Exists(pc, "Docs/new.txt"));
  EXPECT_EQ(OpenFileForSafeWrite(pc, u"C:\\Nowhere\\x.txt", handle, tmpName), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(handle);
  EXPECT_EQ(OpenFileForSafeWrite(pc, u"C:\\Docs", handle, tmpName), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenFileForSafeWrite(pc, u"relative.txt", handle, tmpName), ERROR_BAD_PATHNAME);

  // When the new file cannot be made, the old one is all there is.
  Put(pc, "Docs/keep.txt", "keep");
  ASSERT_EQ(pc.faults().add({u"files", u"create", u"C:\\Docs\\keep.txt", ERROR_DISK_FULL, 1, 0}), 0u);
  EXPECT_EQ(OpenFileForSafeWrite(pc, u"C:\\Docs\\keep.txt", handle, tmpName), ERROR_DISK_FULL);
  EXPECT_TRUE(tmpName.empty());
  EXPECT_EQ(Content(pc, "Docs/keep.txt"), "keep");
  // Nor when putting it in place fails.
  ASSERT_EQ(pc.faults().add({u"files", u"replace", u"C:\\Docs\\keep.txt", ERROR_DISK_FULL, 1, 0}), 0u);
  EXPECT_EQ(WriteFileSafely(pc, u"C:\\Docs\\keep.txt", {reinterpret_cast<const BYTE*>("lost"), 4}), ERROR_DISK_FULL);
  EXPECT_EQ(Content(pc, "Docs/keep.txt"), "keep");
  EXPECT_EQ(WriteFileSafely(pc, u"C:\\Docs\\keep.txt", {reinterpret_cast<const BYTE*>("kept?"), 5}, false),
            ERROR_FILE_EXISTS);
  EXPECT_EQ(Content(pc, "Docs/keep.txt"), "keep");
}

// Once the new file has taken the target's name, the write is done however its journal entry then fares: an
// error would tell the caller the old file is still there.
TEST_F(FileCollectorTest, AReplacementInPlaceIsDoneThoughItsJournalEntryFails) {
  const Machine pc = Open(u"PC01");
  Put(pc, "Docs/keep.txt", "old");
  ASSERT_NE(kes::testing::changeOutside(pc.folder() / "machine.db",
                                        "CREATE TRIGGER NoRoom BEFORE INSERT ON journal WHEN NEW.op = 'replace' "
                                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            -1);
  EXPECT_EQ(WriteFileSafely(pc, u"C:\\Docs\\keep.txt", {reinterpret_cast<const BYTE*>("new"), 3}), 0u);
  EXPECT_EQ(Content(pc, "Docs/keep.txt"), "new");
  for (const auto& entry : std::filesystem::directory_iterator(Drive(pc) / "Docs"))
    EXPECT_FALSE(IsSafeWriteTemporary(entry.path().filename().u16string())) << entry.path();
}

TEST_F(FileCollectorTest, ASafeWriteSweepsOnlyTheTemporariesNobodyWrites) {
  const Machine pc = Open(u"PC01");
  // What a crash between naming a temporary and renaming it leaves, and look-alikes that are no temporaries.
  Put(pc, "Docs/a.txt.kes0badf00d.part", "stray");
  Put(pc, "Docs/a.txt.kes0BADF00D.part", "not ours: capitals");
  Put(pc, "Docs/a.txt.kes0badf00.part", "not ours: seven digits");
  Put(pc, "Docs/b.txt.part", "the user's own");
  // One being written, locked by its writer.
  Put(pc, "Docs/c.txt.kes12345678.part", "being written");
  const int writer = ::open((Drive(pc) / "Docs/c.txt.kes12345678.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  ASSERT_EQ(WriteFileSafely(pc, u"C:\\Docs\\a.txt", {reinterpret_cast<const BYTE*>("new"), 3}), 0u);
  ::close(writer);
  EXPECT_EQ(Content(pc, "Docs/a.txt"), "new");
  EXPECT_FALSE(Exists(pc, "Docs/a.txt.kes0badf00d.part"));
  for (const char* kept : {"Docs/a.txt.kes0BADF00D.part", "Docs/a.txt.kes0badf00.part", "Docs/b.txt.part",
                           "Docs/c.txt.kes12345678.part"})
    EXPECT_TRUE(Exists(pc, kept)) << kept;
  // The same write for a user's own file, outside the journalled files.
  Put(pc, "Own/a.dat.kes0badf00d.part", "stray");
  ASSERT_EQ(ReplaceFileContent(Drive(pc) / "Own" / "a.dat", {reinterpret_cast<const BYTE*>("mine"), 4}), 0u);
  EXPECT_EQ(Content(pc, "Own/a.dat"), "mine");
  EXPECT_FALSE(Exists(pc, "Own/a.dat.kes0badf00d.part"));
  EXPECT_EQ(ReplaceFileContent(Drive(pc) / "Nowhere" / "a.dat", {}), ERROR_PATH_NOT_FOUND);
  const struct {
    const char16_t* name;
    bool temporary;
  } names[] = {{u"a.txt.kes0badf00d.part", true}, {u".kes00000000.part", false},  {u"x.kesabcdef01.part", true},
               {u"x.kesabcdefg1.part", false},    {u"x.kesabcdef01.partx", false}, {u"x.part", false}};
  for (const auto& n : names) EXPECT_EQ(IsSafeWriteTemporary(n.name), n.temporary) << kes::text::toUtf8(n.name);
}

TEST_F(FileCollectorTest, CanCreateFileProbesAndLeavesEverythingAsItWas) {
  const Machine pc = Open(u"PC01");
  std::filesystem::create_directories(Drive(pc) / "Folder");
  const std::string original = Content(pc, "Docs/a.txt");
  const struct {
    const char16_t* path;
    DWORD rc;
  } cases[] = {
      {u"C:\\Docs\\a.txt", 0},
      {u"C:\\Docs\\probe.txt", 0},
      {u"C:\\Made\\On\\Demand\\probe.txt", 0},
      {u"C:\\Folder", ERROR_ACCESS_DENIED},
      {u"probe.txt", ERROR_BAD_PATHNAME},
  };
  for (const auto& c : cases) EXPECT_EQ(CanCreateFile(pc, c.path), c.rc) << kes::text::toUtf8(c.path);
  EXPECT_EQ(Content(pc, "Docs/a.txt"), original);
  std::u16string owner;
  EXPECT_TRUE(GetFileOwner(pc, u"C:\\Docs\\a.txt", owner));
  EXPECT_FALSE(Exists(pc, "Docs/a.txt.tmp"));
  EXPECT_FALSE(Exists(pc, "Docs/probe.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(Drive(pc) / "Made" / "On" / "Demand"));
  EXPECT_FALSE(Exists(pc, "Made/On/Demand/probe.txt"));

  // A failed probe still puts the file back.
  ASSERT_EQ(pc.faults().add({u"files", u"create", u"C:\\Docs\\a.txt", ERROR_DISK_FULL, 1, 0}), 0u);
  EXPECT_EQ(CanCreateFile(pc, u"C:\\Docs\\a.txt"), ERROR_DISK_FULL);
  EXPECT_TRUE(Exists(pc, "Docs/a.txt"));
  EXPECT_FALSE(Exists(pc, "Docs/a.txt.tmp"));
  EXPECT_TRUE(GetFileOwner(pc, u"C:\\Docs\\a.txt", owner));

  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  kes::accounts::ScopedImpersonation asPat(pat);
  EXPECT_EQ(CanCreateFile(pc, u"C:\\Docs\\a.txt"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(pc, "Docs/a.txt"));
}

TEST_F(FileCollectorTest, FileTimesComeFromTheFileAndTheKeptCreationTime) {
  const Machine pc = Open(u"PC01");
  const std::filesystem::path file = Drive(pc) / "Docs" / "a.txt";
  // 2013-01-02 03:04:05.5 UTC.
  const timespec times[2] = {{1357095845, 500000000}, {1357095845, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto ticks = [](const FILETIME& t) { return ULONGLONG(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  FILETIME written{}, accessed{}, created{};
  ASSERT_EQ(GetFileTimes(pc, u"C:\\Docs\\a.txt", written, &accessed, &created), 0u);
  EXPECT_EQ(ticks(written), 130015694455000000ULL);
  EXPECT_EQ(ticks(accessed), 130015694455000000ULL);
  EXPECT_EQ(ticks(created), 129988224000000000ULL);  // 2012-12-01 08:00 UTC, as kept
  // Without a kept creation time the last write stands in.
  Put(pc, "Docs/plain.txt", "plain");
  ASSERT_EQ(GetFileTimes(pc, u"C:\\Docs\\plain.txt", written, nullptr, &created), 0u);
  EXPECT_EQ(ticks(created), ticks(written));
  EXPECT_EQ(GetFileTimes(pc, u"C:\\Docs\\none.txt", written), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileTimes(pc, u"C:\\None\\none.txt", written), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ticks(written), 0u);
}

// A received file's path is expanded once: a variable whose value holds "%OS%" names the folder "%OS%" for
// every check before the file comes and for the file itself, never "Windows_NT" beside it.
TEST_F(FileCollectorTest, AReceivedFileIsCheckedAndWrittenWhereItsPathExpandsOnce) {
  const Machine pc = Open(u"PC01");
  SetSystemVariable(pc, u"DROP", u"In\\%OS%");
  Put(pc, "In/%OS%/a.dat", "12345");
  Put(pc, "In/Windows_NT/a.dat", "another file");
  // 2013-01-02 03:04:05.5 UTC on both.
  const timespec times[2] = {{1357095845, 500000000}, {1357095845, 500000000}};
  for (const char* file : {"In/%OS%/a.dat", "In/Windows_NT/a.dat"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (Drive(pc) / file).c_str(), times, 0), 0);
  constexpr std::uint64_t kWritten = 130015694455000000ULL;

  EXPECT_EQ(CheckFileReceivable(pc, u"C:\\%DROP%\\a.dat", true, 5, kWritten), ERROR_FILE_EXISTS);
  EXPECT_EQ(CheckFileReceivable(pc, u"C:\\%DROP%\\New\\b.dat", true, 5, kWritten), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(Drive(pc) / "In" / "%OS%" / "New"));
  EXPECT_FALSE(Exists(pc, "In/Windows_NT/New"));

  ReceivedFileTimes received;
  received.written = {static_cast<DWORD>(kWritten & 0xFFFFFFFFu), static_cast<DWORD>(kWritten >> 32)};
  received.accessed = received.created = received.written;
  EXPECT_EQ(ReceiveFileSafely(pc, u"C:\\%DROP%\\c.dat", &received,
                              [](int fd) -> DWORD { return ::write(fd, "new", 3) == 3 ? 0 : ERROR_WRITE_FAULT; }),
            0u);
  EXPECT_EQ(Content(pc, "In/%OS%/c.dat"), "new");
  EXPECT_FALSE(Exists(pc, "In/Windows_NT/c.dat"));
  struct stat st {};
  ASSERT_EQ(::stat((Drive(pc) / "In" / "%OS%" / "c.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
}

// A file written safely by another spelling of its path ("." or "..", a link to its folder) replaces the file
// the drive holds under its own path: the old file's version, company and owner go with it, its attributes
// stay, and a received file's creation time is read back under the file's own path.
TEST_F(FileCollectorTest, ASafeWriteByAnotherSpellingReplacesTheFactsOfTheFileItWrites) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  stdfs::create_directories(Drive(pc) / "Other");
  stdfs::create_directories(Drive(pc) / "Dir");
  stdfs::create_directory_symlink("Dir", Drive(pc) / "DirLink");
  constexpr char16_t kFile[] = u"C:\\Dir\\app.exe";
  constexpr ULONGLONG kCreated = 130015694455000000ULL;
  const auto fileTime = [](ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  };
  ReceivedFileTimes received;
  received.created = fileTime(kCreated);
  received.accessed = received.written = fileTime(kCreated + 36000000000ULL);  // an hour later
  const std::function<DWORD(const char16_t*)> writers[] = {
      [&](const char16_t* path) { return WriteFileSafely(pc, path, {reinterpret_cast<const BYTE*>("new"), 3}); },
      [&](const char16_t* path) {
        return ReceiveFileSafely(pc, path, &received,
                                 [](int fd) -> DWORD { return ::write(fd, "new", 3) == 3 ? 0 : ERROR_WRITE_FAULT; });
      },
  };
  for (const char16_t* spelling : {u"C:\\Dir\\.\\app.exe", u"C:\\Other\\..\\Dir\\app.exe", u"C:\\DirLink\\app.exe"})
    for (std::size_t w = 0; w < std::size(writers); ++w) {
      SCOPED_TRACE(kes::text::toUtf8(spelling) + (w ? " received" : " written"));
      Put(pc, "Dir/app.exe", "old");
      kes::files::FileFacts old;
      old.attributes = kes::files::FILE_ATTRIBUTE_ARCHIVE;
      old.fileVersion = old.productVersion = u"1.0";
      old.company = u"Old Company";
      old.owner = u"PC01\\pat";
      ASSERT_EQ(pc.write(kes::files::filesFacility(), "seed", kFile, {},
                         [&](kes::machine::Transaction& tx) { return kes::files::writeFileFacts(tx, kFile, old); }),
                0u);
      ASSERT_EQ(writers[w](spelling), 0u);
      EXPECT_EQ(Content(pc, "Dir/app.exe"), "new");
      std::u16string fileVersion, productVersion;
      EXPECT_FALSE(GetFileVersions(pc, kFile, fileVersion, productVersion)) << kes::text::toUtf8(fileVersion);
      EXPECT_EQ(OwnerOf(pc, kFile), u"-");
      kes::files::FileFacts now;
      bool found = false;
      ASSERT_EQ(kes::files::readFileFacts(pc, kFile, now, found), 0u);
      EXPECT_TRUE(found);
      EXPECT_EQ(now.attributes, kes::files::FILE_ATTRIBUTE_ARCHIVE);
      EXPECT_EQ(now.company, u"");
      if (w) {
        FILETIME written{}, created{};
        ASSERT_EQ(GetFileTimes(pc, kFile, written, nullptr, &created), 0u);
        EXPECT_EQ(ULONGLONG(created.dwHighDateTime) << 32 | created.dwLowDateTime, kCreated);
      }
    }
}

// The facts kept for a file are read back however its path is spelled: with "." or "..", through the
// drive's share or through a link to its folder.
TEST_F(FileCollectorTest, KeptFactsAreReadByEverySpellingOfTheFile) {
  namespace stdfs = std::filesystem;
  const Machine pc = Open(u"PC01");
  Put(pc, "Dir/app.exe", "app");
  stdfs::create_directories(Drive(pc) / "X");
  stdfs::create_directory_symlink("Dir", Drive(pc) / "DirLink");
  constexpr char16_t kFile[] = u"C:\\Dir\\app.exe";
  kes::files::FileFacts kept;
  kept.attributes = kes::files::FILE_ATTRIBUTE_HIDDEN;
  kept.created = 130015694455000000ULL;
  kept.owner = u"PC01\\pat";
  kept.fileVersion = u"2.1.0.7";
  kept.productVersion = u"2.1";
  kept.company = u"Dir Company";
  ASSERT_EQ(pc.write(kes::files::filesFacility(), "seed", kFile, {},
                     [&](kes::machine::Transaction& tx) { return kes::files::writeFileFacts(tx, kFile, kept); }),
            0u);
  struct Reader {
    const char* name;
    std::function<std::u16string(const std::u16string& folder)> read;
    std::u16string expected;
  };
  const Reader readers[] = {
      {"versions",
       [&](const std::u16string& folder) {
         std::u16string file, product;
         return GetFileVersions(pc, folder + u"\\app.exe", file, product) ? file + u"/" + product : u"-";
       },
       u"2.1.0.7/2.1"},
      {"owner", [&](const std::u16string& folder) { return OwnerOf(pc, folder + u"\\app.exe"); }, u"PC01\\pat"},
      {"version strings",
       [&](const std::u16string& folder) {
         FileVersionStrings strings;
         return ReadFileVersionStrings(pc, folder + u"\\app.exe", strings) == 0 ? strings.company : u"-";
       },
       u"Dir Company"},
      {"creation time",
       [&](const std::u16string& folder) {
         FILETIME written{}, created{};
         if (GetFileTimes(pc, folder + u"\\app.exe", written, nullptr, &created) != 0) return std::u16string(u"-");
         return kes::text::toUtf16(std::to_string(ULONGLONG(created.dwHighDateTime) << 32 | created.dwLowDateTime));
       },
       u"130015694455000000"},
      {"listing",
       [&](const std::u16string& folder) {
         CoreObjects::ODataObjectList list;
         if (ListFolderObjects(pc, folder, list) != 0 || list.GetCount() != 1) return std::u16string(u"-");
         const OFileSystemObject app(list.GetAt(1));
         return app.GetFileVers().GetWString() + u" " + app.GetOwner().GetWString() + u" " +
                kes::text::toUtf16(std::to_string(app.GetAtr()));
       },
       u"2.1.0.7 PC01\\pat 2"},
  };
  for (const char16_t* folder : {u"C:\\Dir", u"C:\\Dir\\.", u"C:\\X\\..\\Dir", u"\\\\PC01\\C$\\Dir", u"C:\\DirLink"})
    for (const Reader& reader : readers)
      EXPECT_EQ(reader.read(folder), reader.expected) << kes::text::toUtf8(folder) << " " << reader.name;
}

TEST_F(FileCollectorTest, BareProgramNamesAreFoundOnTheSearchPath) {
  const Machine pc = Open(u"PC01");
  Put(pc, "Windows/System32/kesprobe.exe", "MZ");
  const struct {
    const char16_t* name;
    const char16_t* resolved;
  } cases[] = {
      {u"kesprobe.exe", u"C:\\Windows\\System32\\kesprobe.exe"},
      {u"KESPROBE.EXE", u"C:\\Windows\\System32\\KESPROBE.EXE"},
      {u"missing.exe", u"missing.exe"},
      {u"C:\\Tools\\kesprobe.exe", u"C:\\Tools\\kesprobe.exe"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string program = c.name;
    ResolveExecutablePath(pc, program);
    EXPECT_EQ(program, c.resolved) << kes::text::toUtf8(c.name);
  }
}

TEST_F(FileCollectorTest, TheWindowsFolderIsWindirElseSystemRoot) {
  const Machine pc = Open(u"PC01");
  std::u16string folder;
  ASSERT_TRUE(GetWindowsFolder(pc, folder));
  EXPECT_EQ(folder, u"C:\\Windows");
  SetSystemVariable(pc, u"windir", u"D:\\WinNT");
  ASSERT_TRUE(GetWindowsFolder(pc, folder));
  EXPECT_EQ(folder, u"D:\\WinNT");
  EXPECT_TRUE(IsSystemFolder(pc, u"D:\\WinNT\\System32\\"));
}

}  // namespace
