// A network from the demo's generator in a temporary root, removed when the bench ends, however it ends.
// With KESTRAVA_BENCH_NETWORKS naming a folder, networks are kept there instead (<folder>/<computers>-<delay>),
// made by the first bench that asks and reused by the next: ten thousand computers take minutes to make.
// A kept network is checked against the list of files made with it: what a job added is removed before
// and after each use, the admin's computer (seeded from this host's facts by a run) is put back as made,
// and a made file changed since refuses the network (its runs would differ). Benches using one kept network
// take turns: one that finds it in use waits (<network>.lock beside it), since its restoring would undo the
// other's run under it.
// Benches only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "demo/network.h"

namespace kes::bench {

namespace fs = std::filesystem;

class BenchNetwork {
 public:
  BenchNetwork(std::size_t computers, DWORD delayMs, const char* description) {
    const char* kept = std::getenv("KESTRAVA_BENCH_NETWORKS");
    if (kept && *kept) {
      root_ = fs::path(kept) / (std::to_string(computers) + "-" + std::to_string(delayMs));
      keep_ = true;
      std::error_code ec;
      fs::create_directories(kept, ec);
      lock_ = ::open((root_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "waiting for another bench using %s\n", root_.c_str());
        ::flock(lock_, LOCK_EX);
      }
    } else {
      std::string pattern = (fs::temp_directory_path() / "kes-bench-network-XXXXXX").string();
      root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
      if (!root_.empty()) janitor_ = std::make_unique<Janitor>(root_);
    }
    ::setenv("KESTRAVA_ROOT", root_.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    ::setenv("KESTRAVA_USER", "KESDEMO\\benchadmin", 1);
    kes::demo::NetworkOptions options;
    options.description = description;
    options.root = root_;
    options.computers = computers;
    options.adminComputer = "BENCHHOST";
    options.adminUser = "benchadmin";
    options.specials = false;
    options.delayMs = delayMs;
    options.tempFiles = false;
    if (!keep_) error_ = kes::demo::makeNetwork(options, network_, message_);
    else if (fs::exists(root_ / kList)) reuse();
    else makeKept(options);
  }
  ~BenchNetwork() {
    std::error_code ec;
    if (keep_) removeAdded();
    else if (!root_.empty()) fs::remove_all(root_, ec);
    if (lock_ >= 0) ::close(lock_);
  }
  bool ok() const { return error_ == 0 && !root_.empty(); }
  const fs::path& root() const { return root_; }
  const std::string& message() const { return message_; }
  const kes::demo::Network& network() const { return network_; }

 private:
  static constexpr char kList[] = "bench-network.list";
  static constexpr char kFacts[] = "bench-network.facts";
  static constexpr char kAdmin[] = "bench-network.admin";
  static constexpr auto kFolder = static_cast<std::uintmax_t>(-1);

  struct Made {
    std::uintmax_t size = kFolder;
    long long time = 0;
  };

  static long long modified(const fs::directory_entry& entry, std::error_code& ec) {
    return static_cast<long long>(entry.last_write_time(ec).time_since_epoch().count());
  }

  bool fail(const std::string& message) {
    error_ = 13;  // ERROR_INVALID_DATA
    message_ = message;
    return false;
  }

  // Made in a child, whose end closes every store it kept open: the files listed are those a run meets.
  void makeKept(const kes::demo::NetworkOptions& options) {
    std::error_code ec;
    fs::remove_all(root_, ec);  // a network whose making was cut off
    fs::create_directories(root_, ec);
    const pid_t child = ::fork();
    if (child == 0) {
      const DWORD err = kes::demo::makeNetwork(options, network_, message_);
      std::ofstream out(root_ / kFacts, std::ios::trunc);
      if (err) out << message_ << '\n';
      else writeFacts(out);
      std::exit(err == 0 && out.flush() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return (void)fail("cannot make the network in a child");
    std::ifstream in(root_ / kFacts);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string line;
      std::getline(in, line);
      return (void)fail("cannot make the network: " + line);
    }
    if (!readList(in)) return;
    in.close();
    fs::remove(root_ / kFacts, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      made_[relative(it->path())] =
          it->is_directory(ec) ? Made{} : Made{it->file_size(ec), modified(*it, ec)};
    fs::copy(admin(), root_ / kAdmin, fs::copy_options::recursive, ec);
    if (ec) return (void)fail("cannot keep the admin's computer: " + ec.message());
    std::ofstream out(root_ / kList, std::ios::trunc);
    writeFacts(out);
    for (const auto& [path, made] : made_) {
      if (made.size == kFolder) out << "D\t" << path << '\n';
      else out << "F\t" << path << '\t' << made.size << '\t' << made.time << '\n';
    }
    if (!out.flush()) fail("cannot write " + (root_ / kList).string());
  }

  void writeFacts(std::ostream& out) const {
    out << network_.domainDn << '\t' << network_.netbios << '\t' << network_.adminUser << '\t' << network_.adminComputer
        << '\n';
    for (const kes::demo::NetworkComputer& c : network_.computers)
      out << "C\t" << c.name << '\t' << c.dn << '\t' << c.set << '\t' << c.on << '\n';
  }

  bool readList(std::istream& in) {
    std::string line;
    std::getline(in, line);
    std::istringstream head(line);
    std::getline(head, network_.domainDn, '\t');
    std::getline(head, network_.netbios, '\t');
    std::getline(head, network_.adminUser, '\t');
    std::getline(head, network_.adminComputer, '\t');
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string kind, path;
      std::getline(fields, kind, '\t');
      if (kind == "C") {
        kes::demo::NetworkComputer c;
        std::string on;
        std::getline(fields, c.name, '\t');
        std::getline(fields, c.dn, '\t');
        std::getline(fields, c.set, '\t');
        std::getline(fields, on, '\t');
        c.on = on == "1";
        network_.computers.push_back(std::move(c));
        continue;
      }
      std::getline(fields, path, '\t');
      Made made;
      if (kind == "F") fields >> made.size >> made.time;
      made_[path] = made;
    }
    return !network_.computers.empty() || fail("the kept network's list is unreadable: remove " + root_.string());
  }

  void reuse() {
    std::ifstream in(root_ / kList);
    if (!readList(in)) return;
    if (made_.empty()) return (void)fail("the kept network's list is unreadable: remove " + root_.string());
    removeAdded();
  }

  // Paths met walking the root start with it: fs::relative would resolve links on every call.
  std::string relative(const fs::path& path) const { return path.string().substr(root_.string().size() + 1); }

  fs::path admin() const { return root_ / "hosts" / network_.adminComputer; }

  // Removes what a job added and puts the admin's computer back; a made file changed refuses the network.
  void removeAdded() {
    std::error_code ec;
    fs::remove_all(admin(), ec);
    fs::copy(root_ / kAdmin, admin(), fs::copy_options::recursive, ec);
    if (ec) return (void)fail("cannot put back the admin's computer: " + ec.message());
    std::vector<fs::path> added;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = relative(it->path());
      if (path == kList || path == kAdmin || it->path() == admin()) {
        it.disable_recursion_pending();
        continue;
      }
      // A store's shared-memory index and its emptied log come and go with its connections, its content
      // stays in the store.
      if (path.ends_with("-shm") || (path.ends_with("-wal") && it->file_size(ec) == 0)) continue;
      const auto made = made_.find(path);
      if (made == made_.end()) {
        added.push_back(it->path());
        if (it->is_directory(ec)) it.disable_recursion_pending();
      } else if (made->second.size != kFolder && error_ == 0 &&
                 (it->file_size(ec) != made->second.size || modified(*it, ec) != made->second.time)) {
        fail("the kept network's " + path + " changed since it was made: remove " + root_.string());
      }
    }
    for (const fs::path& path : added) fs::remove_all(path, ec);
  }

  fs::path root_;
  bool keep_ = false;
  int lock_ = -1;
  std::unique_ptr<Janitor> janitor_;
  std::map<std::string, Made> made_;
  kes::demo::Network network_;
  DWORD error_ = 0;
  std::string message_;
};

}  // namespace kes::bench
