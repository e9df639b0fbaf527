// A network from the demo's generator in a temporary root, removed when the bench ends, however it ends.
// Benches only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "demo/network.h"

namespace kes::bench {

namespace fs = std::filesystem;

// A generated network root, the process pointed at it, removed at the end (by the janitor when the bench
// is killed or crashes).
class BenchNetwork {
 public:
  BenchNetwork(std::size_t computers, DWORD delayMs, const char* description) {
    std::string pattern = (fs::temp_directory_path() / "kes-bench-network-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    if (!root_.empty()) janitor_ = std::make_unique<Janitor>(root_);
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
    error_ = kes::demo::makeNetwork(options, network_, message_);
  }
  ~BenchNetwork() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool ok() const { return error_ == 0 && !root_.empty(); }
  const fs::path& root() const { return root_; }
  const std::string& message() const { return message_; }
  const kes::demo::Network& network() const { return network_; }

 private:
  fs::path root_;
  std::unique_ptr<Janitor> janitor_;
  kes::demo::Network network_;
  DWORD error_ = 0;
  std::string message_;
};

}  // namespace kes::bench
