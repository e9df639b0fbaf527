// What the SQLite stores of a machine root (machine.db, registry.db) do alike when a process opens one: one
// store per file and process, the last few kept open after their last holder lets go; connections that wait
// out other writers; and a new file made once, by whichever process comes first. Thread-safe.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/fs/fileid.h"
#include "platform/sync/sharedbykey.h"
#include "platform/win32/types.h"

struct sqlite3;

namespace kes::sync {

inline constexpr int kStoreBusyTimeoutMs = 10000;

// From here on, closeStoreConnection takes the files away: the process ends.
void processEnding();

// The calling process's id, asked of the system once: a child made by fork() asks again. Stores tell the
// connections of their own process by it at every use.
pid_t processId();

template <typename Store, typename... Extra>
class KeptStores;

// The file a store was opened on, and which file its path named then.
class StoreFile {
 public:
  const std::filesystem::path& file() const { return file_; }

 protected:
  std::filesystem::path file_;

 private:
  template <typename Store, typename... Extra>
  friend class KeptStores;
  std::optional<fs::FileIdentity> identity_;
  pid_t openedBy_ = 0;
};

// The stores of one kind (a Store derived from StoreFile), shared per file, `extra` and process: a child made by
// fork() must not use its parent's connections. The stores of the last few files stay open after their last
// holder lets go, so the many short uses a computer's stores get in a row share one connection; they are let go
// when the process ends, so that their logs are folded into their files as the last connection closes.
template <typename Store, typename... Extra>
class KeptStores {
 public:
  static constexpr std::size_t kKeptOpen = 32;

  // The store this process has open on the file while its path still names that file (a root removed and made
  // again gets a store of its new file); else one made by make(std::shared_ptr<Store>&), which sets its file_.
  template <typename Make>
  static DWORD open(const std::filesystem::path& file, const Extra&... extra, std::shared_ptr<Store>& out,
                    Make&& make) {
    return openAs(file, fs::fileIdentity(file), extra..., out, std::forward<Make>(make));
  }

  // Lets go of the stores kept open on the file: a caller done with the file for a long while closes them
  // now, in its own thread, where their memory was last touched, rather than leaving them to whichever
  // thread's open pushes them out later. Closed while the process runs, they leave the file's emptied log
  // and index for the next connection, as any store closed then does. Those still held elsewhere stay open
  // for their holders. The file is named as it was when opened; a child made by fork() lets go of none of
  // its parent's.
  static void letGo(const std::filesystem::path& file) {
    const pid_t self = processId();
    cache().letGoOf([&](const Store& kept) { return kept.openedBy_ == self && kept.file() == file; });
  }

  // The same for a caller that has just looked at which file the path names (`now`, nothing when none yet).
  // Taken before the file is opened, a store's identity can only be older than its file, so a file made anew
  // in between costs a store made again, never a store of the old file handed out for the new one.
  template <typename Make>
  static DWORD openAs(const std::filesystem::path& file, const std::optional<fs::FileIdentity>& now,
                      const Extra&... extra, std::shared_ptr<Store>& out, Make&& make) {
    return cache().open(
        std::make_tuple(file.lexically_normal().string(), extra..., processId()), out,
        [&](std::shared_ptr<Store>& made) -> DWORD {
          if (const DWORD err = make(made)) return err;
          made->identity_ = now ? now : fs::fileIdentity(file);
          made->openedBy_ = processId();
          return ERROR_SUCCESS;
        },
        [&](const Store& kept) { return kept.identity_ && now == kept.identity_; });
  }

 private:
  using Cache = SharedByKey<std::tuple<std::string, Extra..., pid_t>, Store>;

  // Outlives every handle, even those in other statics.
  static Cache& cache() {
    static Cache* c = [] {
      auto* made = new Cache(kKeptOpen);
      std::atexit([] {
        processEnding();
        cache().dropKept();
      });
      return made;
    }();
    return *c;
  }
};

// How a store's file is made and what each writing connection sets.
struct StoreSchema {
  int version;                    // what a made file records as its user_version
  const char* connectionPragmas;  // run by every writing connection
  const char* newFilePragmas;     // run on a file not made yet, before its switch to WAL
  DWORD (*error)(int rc);         // the store's Win32 code for an SQLite result
};

// A connection that waits out other writers, to a file made when missing unless read-only; an SQLite result.
int openStoreConnection(const std::filesystem::path& file, bool readOnly, sqlite3*& db);

// Closes a connection openStoreConnection opened. While the process runs, the last connection to a file leaves
// its emptied log and index files for the next one (this process's again, another's, the agent's), which would
// make them anew; once the process ends, that connection takes them away.
void closeStoreConnection(sqlite3* db);

// What the file's log index says of its last commit, as a connection to the file reads it from the memory it
// shares with every other connection, of this process or another, without a system call: any commit changes
// it. Unknown (never equal to another) before the connection has read the file, or on a file without a log.
class CommitMark {
 public:
  static CommitMark of(sqlite3* db);
  bool operator==(const CommitMark& other) const { return known_ && other.known_ && header_ == other.header_; }

 private:
  bool known_ = false;
  std::array<std::uint32_t, 12> header_{};
};

// The version the file records, 0 for one not made; ERROR_REVISION_MISMATCH for one of a later version.
DWORD storedVersion(sqlite3* db, const StoreSchema& schema, int& version);

// Readies the file at `stored` on a writing connection: its pragmas, and on a file not made yet the new file's,
// the switch to WAL and then make() in an immediate transaction, unless another process made it meanwhile.
// ERROR_NOT_SUPPORTED, the file left unmade, where it cannot be switched to WAL.
DWORD readyStoreFile(sqlite3* db, const StoreSchema& schema, int stored, const std::function<DWORD()>& make);

}  // namespace kes::sync
