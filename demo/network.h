// The demo network's generator: turns the readable description (demo/network.json) into a network root,
// each computer's seed files, faults and drive folders in the machine roots' formats, and the domain's
// directory through the directory writer. Every varied fact comes from the description's seed (or the
// caller's), drawn in a fixed order, so one seed always gives the same bytes. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::demo {

struct NetworkOptions {
  std::filesystem::path description;
  std::filesystem::path root;  // made when missing; it must hold no hosts/ yet
  // 0 for the described sets as they are; otherwise the computers in all, the sets' members shared out in
  // the sets' proportions after the controller and the admin's computer.
  std::size_t computers = 0;
  std::uint64_t seed = 0;  // 0: the description's
  std::string adminComputer;  // empty: this computer's name (the Linux host unless KESTRAVA_COMPUTERNAME)
  std::string adminUser;      // empty: this process's user; made a domain administrator
  // The administrator's password, kept as the directory keeps passwords (a salted hash, so a network with
  // one is no longer the same bytes for the same seed); empty: none, and no logon through an agent.
  std::string adminPassword;
  // Every computer's lock-out policy: failed logons in a row that lock an account out (0: never), how long
  // a lock-out lasts (0: until lifted) and after how long a row of failures starts again, in seconds.
  DWORD lockoutThreshold = 0;
  DWORD lockoutDurationSeconds = 600;
  DWORD lockoutWindowSeconds = 600;
  bool specials = true;       // false leaves out the description's special computers (the bench)
  DWORD delayMs = 0;          // every computer but the admin's answers each operation this much later
  // false leaves the files out of the drives' temporary folders (the bench, whose action never reaches them,
  // and whose ten thousand computers would hold tens of thousands of them); the facts drawn stay the same
  bool tempFiles = true;
  // Every computer's stores made and seeded (all but a root answering from the host's live facts), so
  // that a first run reads them instead of seeding them.
  bool prepare = true;
};

struct NetworkComputer {
  std::string name;
  std::string dn;
  std::string set;  // the set's prefix; "controller" or "admin" for those two
  bool on = true;
  bool lowDisk = false;
  bool spoolerStopped = false;
  bool refusesStartOnce = false;
  DWORD slowMs = 0;
  std::vector<std::string> tempFiles;  // Windows paths of the files in the drives' temporary folders
};

struct Network {
  std::string domainDn;     // "DC=kesdemo,DC=test"
  std::string netbios;      // "KESDEMO"
  std::string adminUser;    // the account name, without domain
  std::string adminComputer;
  std::size_t users = 0;
  std::size_t groups = 0;
  DWORD hangLimitSeconds = 0;
  std::vector<NetworkComputer> computers;  // in the order made
};

// Reads a description from its text without making anything: ERROR_SUCCESS, or ERROR_BAD_FORMAT with `error`
// saying what is wrong. The groups' members are checked only when a network is made.
DWORD readDescriptionText(std::string_view text, std::string& error);

// ERROR_SUCCESS, or a Win32 code with `error` saying what is wrong (a malformed description, a root that
// already holds computers, a file that could not be written).
DWORD makeNetwork(const NetworkOptions& options, Network& out, std::string& error);

}  // namespace kes::demo
