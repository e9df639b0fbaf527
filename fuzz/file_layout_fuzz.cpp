// Folder layouts from arbitrary bytes, walked by the file collectors: Linux names that may hold Windows
// paths, and links that lead anywhere, are listed, joined, copied, moved and deleted in a scratch folder of a
// computer of a scratch network, the way a scope action's listing and deletes reach them. First each entry
// of the folder is taken as a folder of its own (as a definition may name a link): through links, nothing
// off the drive may change, not the machine root nor a folder beside the network root. Then the folder is
// walked: nothing outside it (and the copies' destinations) may change, not even the drive's other files.
// Each line of the input makes one entry below the scratch folder:
//   f<path>            a file            d<path>            a folder
//   l<path>\t<target>  a link; in the target "@out", "@drive" and "@root" stand for the outside folder,
//                      the drive's folder and the network root
// where <path> is a Linux path whose "/" separates folders. A first byte "!" adds the link-following calls
// that read and count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/files.h"
#include "platform/fs/winpath.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxEntries = 48;

void Walk(const kes::machine::Machine& computer, bool reads);

// A parent folder holding the network root and, beside it, a folder no operation may reach.
struct ScratchNetwork {
  ScratchNetwork() {
    char pattern[] = "/tmp/kes-file-layout-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return;
    top = made;
    root = top / "network";
    outside = top / "outside";
    drive = root / "hosts" / "FUZZPC" / "drive_c";
    std::error_code ec;
    stdfs::create_directories(outside / "Deep", ec);
    std::ofstream(outside / "victim.txt") << "outside";
    std::ofstream(outside / "Deep" / "deep.txt") << "deep";
    ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "FUZZPC", 1);
    if (kes::machine::Machine::open(u"FUZZPC", computer) != 0) {
      top.clear();
      return;
    }
    // What a first walk makes once (the computer's own profile folders) is no change of an input's.
    Walk(computer, true);
    Reset();
    for (const auto& entry : stdfs::directory_iterator(drive, ec)) baseline.push_back(entry.path());
  }

  // The drive as an input starts on: what earlier inputs made through links gone, the files that stand for
  // the drive's others in place.
  void Reset() const {
    std::error_code ec;
    std::vector<stdfs::path> extra;
    for (const auto& entry : stdfs::directory_iterator(drive, ec))
      if (std::find(baseline.begin(), baseline.end(), entry.path()) == baseline.end()) extra.push_back(entry.path());
    for (const stdfs::path& path : extra) stdfs::remove_all(path, ec);
    stdfs::create_directories(drive / "Keep", ec);
    stdfs::create_directories(drive / "Users" / "Public", ec);
    std::ofstream(drive / "victim.txt") << "drive";
    std::ofstream(drive / "Keep" / "keep.txt") << "keep";
    std::ofstream(drive / "Users" / "Public" / "report.docx") << "report";
  }
  ~ScratchNetwork() {
    std::error_code ec;
    if (!top.empty()) stdfs::remove_all(top, ec);
  }
  stdfs::path top, root, outside, drive;
  std::vector<stdfs::path> baseline;  // the drive's first entries, made by the computer's first use
  kes::machine::Machine computer;
};

// Everything below the parent folder but the folders the operations may change and the machine's stores,
// which the operations' journal writes: each path with what it is and holds.
std::map<std::string, std::string> Snapshot(const ScratchNetwork& n, const std::vector<stdfs::path>& allowed) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(n.top, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (std::find(allowed.begin(), allowed.end(), path) != allowed.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = path.filename().string();
    if (name.starts_with("machine.db") || name.starts_with("registry.db")) continue;
    std::error_code statusError;
    const stdfs::file_status status = it->symlink_status(statusError);
    std::string what;
    if (stdfs::is_symlink(status)) {
      what = "link " + stdfs::read_symlink(path, statusError).string();
    } else if (stdfs::is_directory(status)) {
      what = "folder";
    } else {
      std::ifstream in(path, std::ios::binary);
      what = "file " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    state[path.string()] = what;
  }
  return state;
}

std::string Replace(std::string text, std::string_view token, const stdfs::path& by) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.string().size()))
    text.replace(at, token.size(), by.string());
  return text;
}

// The layout's path below the scratch folder: components that climb or are empty are dropped, and an
// entry whose way passes through a link or an existing entry is not made, so the layout itself stays inside.
bool Place(const stdfs::path& scratch, std::string_view text, stdfs::path& out) {
  out = scratch;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == "." || part == ".." || part.size() > 200) continue;
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(out, ec);
    if (stdfs::exists(status) && !stdfs::is_directory(status)) return false;
    out /= std::string(part);
  }
  std::error_code ec;
  return out != scratch && !stdfs::exists(stdfs::symlink_status(out, ec));
}

void Build(const ScratchNetwork& n, std::string_view input) {
  const stdfs::path scratch = n.drive / "Scratch";
  std::error_code ec;
  stdfs::create_directories(scratch, ec);
  std::size_t made = 0;
  std::size_t start = 0;
  while (start < input.size() && made < kMaxEntries) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.find('\0') != std::string_view::npos) continue;
    const char kind = line[0];
    std::string_view rest = line.substr(1), target;
    if (kind == 'l') {
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) continue;
      target = rest.substr(tab + 1);
      rest = rest.substr(0, tab);
    }
    stdfs::path path;
    if ((kind != 'f' && kind != 'd' && kind != 'l') || !Place(scratch, rest, path)) continue;
    stdfs::create_directories(path.parent_path(), ec);
    if (kind == 'f') {
      std::ofstream(path, std::ios::binary) << "scratch";
    } else if (kind == 'd') {
      stdfs::create_directory(path, ec);
    } else {
      std::string to(target);
      to = Replace(Replace(Replace(to, "@out", n.outside), "@drive", n.drive), "@root", n.root);
      if (!to.empty()) stdfs::create_symlink(to, path, ec);
    }
    ++made;
  }
}

// The listing a scope action's file objects come from, each entry deleted by its parent's path and its
// name as the delete methods join them; listed folders are listed in turn.
void ListAndDelete(const kes::machine::Machine& computer, const std::u16string& folder, int depth) {
  using namespace kes::collectors;
  CoreObjects::ODataObjectList list;
  if (ListFolderObjects(computer, folder, list) != 0) return;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OFileSystemObject item(list.GetAt(i));
    const std::u16string name = item.GetName().GetWString();
    if (!kes::fs::isFileName(name)) {
      std::fprintf(stderr, "listed a name that is no file name: %s\n", kes::text::toUtf8(name).c_str());
      std::abort();
    }
    const std::u16string path = folder + u"\\" + name;
    if (item.GetIsDir() && depth < 4) ListAndDelete(computer, path, depth + 1);
    if (item.GetIsDir())
      DeleteFolders(computer, path, depth % 2 == 0, false);
    else
      DeleteOneFile(computer, path);
  }
}

// Each entry of the scratch folder taken as a folder to list, empty, copy from and write into, as an
// operation that names it does; a link leads these into whatever it reaches.
void Through(const ScratchNetwork& n) {
  using namespace kes::collectors;
  std::error_code ec;
  std::vector<std::u16string> names;
  for (const auto& entry : stdfs::directory_iterator(n.drive / "Scratch", ec)) {
    const std::u16string name = kes::text::toUtf16(entry.path().filename().string());
    if (kes::fs::isFileName(name)) names.push_back(name);
  }
  for (const std::u16string& name : names) {
    const std::u16string folder = u"C:\\Scratch\\" + name;
    CopyFolder(n.computer, folder, u"C:\\ScratchCopy\\" + name, true, false, true, nullptr, true);
    WriteTextFile(n.computer, folder + u"\\new.txt", u"new", 1, true);
    ListAndDelete(n.computer, folder, 0);
    DeleteFolderTree(n.computer, folder, false, true, true, true);
  }
}

// Every operation over the scratch folder: listings, a copy and a move of the copy (into new folders, so
// that no link of the layout leads them), deletes of each listed entry, by pattern and of the whole tree.
void Walk(const kes::machine::Machine& computer, bool reads) {
  using namespace kes::collectors;
  std::vector<std::u16string> names;
  ListFolderEntries(computer, u"C:\\Scratch", names);
  if (reads) {
    (void)CountFiles(computer, u"C:\\Scratch", true);
    for (const std::u16string& name : names) {
      std::u16string text;
      (void)ReadTextFile(computer, u"C:\\Scratch\\" + name, text);
    }
  }
  CopyFolder(computer, u"C:\\Scratch", u"C:\\ScratchCopy", true, false, true, nullptr, true);
  CopyFolder(computer, u"C:\\ScratchCopy", u"C:\\ScratchMoved", true, true, true, nullptr, true);
  ListAndDelete(computer, u"C:\\Scratch", 0);
  DeleteFileSystemObjects(computer, u"C:\\Scratch\\*");
  DeleteFolderTree(computer, u"C:\\Scratch", true, true, true, false);
  DeleteFolderTree(computer, u"C:\\ScratchMoved", true, true, true, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchNetwork network;
  if (network.top.empty() || size > 8192) return 0;
  const kes::machine::Machine& computer = network.computer;
  network.Reset();
  std::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool reads = input.starts_with('!');
  Build(network, input);
  const std::vector<stdfs::path> drive = {network.drive};
  const std::vector<stdfs::path> scratch = {network.drive / "Scratch", network.drive / "ScratchCopy",
                                            network.drive / "ScratchMoved"};
  const auto check = [&](const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after, const char* phase) {
    if (after == before) return;
    for (const auto& [path, what] : before)
      if (!after.contains(path) || after.at(path) != what) std::fprintf(stderr, "%s changed: %s\n", phase, path.c_str());
    for (const auto& [path, what] : after)
      if (!before.contains(path)) std::fprintf(stderr, "%s made: %s\n", phase, path.c_str());
    std::abort();
  };
  std::map<std::string, std::string> before = Snapshot(network, drive);
  Through(network);
  check(before, Snapshot(network, drive), "through links");
  stdfs::remove_all(network.drive / "ScratchCopy", ec);
  before = Snapshot(network, scratch);
  Walk(computer, reads);
  check(before, Snapshot(network, scratch), "walk");
  return 0;
}
