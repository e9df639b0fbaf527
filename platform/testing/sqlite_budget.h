// Test support: a full disk for SQLite. Its files go through a file system of its own, made SQLite's
// default for every database opened from then on, that passes everything to the usual one and keeps the
// size of every file it has met: a write that would grow them past the disk's room fails with SQLITE_FULL,
// as on a full disk, and a file truncated or deleted gives its room back.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace kes::testing {

class SqliteWriteBudget {
 public:
  static constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

  // Registered once for the process and never taken back: connections opened while it was the default
  // keep using it. Unlimited until a test limits it.
  static SqliteWriteBudget& Installed() {
    static SqliteWriteBudget* const budget = new SqliteWriteBudget();
    return *budget;
  }

  // Room for that many more bytes than the files hold now.
  void Limit(std::int64_t bytes) {
    const std::lock_guard hold(lock_);
    room_ = used_ + bytes;
    refused_ = 0;
  }
  void Unlimit() {
    const std::lock_guard hold(lock_);
    room_ = kUnlimited;
  }
  // The writes refused since the room was last limited.
  std::int64_t Refused() {
    const std::lock_guard hold(lock_);
    return refused_;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the usual file system's, right behind this one
    char name[1024];     // empty for a file without a name, whose size is not kept
  };

  SqliteWriteBudget() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "kes-write-budget";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync) {
      auto* self = static_cast<SqliteWriteBudget*>(vfs->pAppData);
      const int rc = self->real_->xDelete(self->real_, name, sync);
      if (rc == SQLITE_OK) self->Resized(name, 0, true);
      return rc;
    };
    methods_ = sqlite3_io_methods{};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = Real(f)->pMethods->xClose(Real(f));
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* to, int n, sqlite3_int64 at) {
      return Real(f)->pMethods->xRead(Real(f), to, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* from, int n, sqlite3_int64 at) {
      return Installed().Write(reinterpret_cast<File*>(f), from, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      const int rc = Real(f)->pMethods->xTruncate(Real(f), size);
      if (rc == SQLITE_OK) Installed().Resized(reinterpret_cast<File*>(f)->name, size, false);
      return rc;
    };
    methods_.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return Real(f)->pMethods->xFileSize(Real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); };
    methods_.xUnlock = [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** at) {
      return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, at);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); };
    // Nothing is mapped: every page is read through the file.
    methods_.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** at) {
      *at = nullptr;
      return SQLITE_OK;
    };
    methods_.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    sqlite3_vfs_register(&vfs_, 1);
  }

  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<SqliteWriteBudget*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->name[0] = 0;
    if (name && std::strlen(name) < sizeof file->name) std::strcpy(file->name, name);
    const int rc = self->real_->xOpen(self->real_, name, file->real, flags, outFlags);
    file->base.pMethods = file->real->pMethods ? &self->methods_ : nullptr;
    sqlite3_int64 size = 0;
    if (rc == SQLITE_OK && file->name[0] && file->real->pMethods->xFileSize(file->real, &size) == SQLITE_OK) {
      const std::lock_guard hold(self->lock_);
      if (self->sizes_.emplace(file->name, size).second) self->used_ += size;
    }
    return rc;
  }

  int Write(File* file, const void* from, int n, sqlite3_int64 at) {
    const std::lock_guard hold(lock_);
    std::int64_t* size = nullptr;
    if (file->name[0]) size = &sizes_[file->name];
    const std::int64_t growth = size ? std::max<std::int64_t>(0, at + n - *size) : 0;
    if (room_ != kUnlimited && used_ + growth > room_) {
      ++refused_;
      return SQLITE_FULL;
    }
    const int rc = file->real->pMethods->xWrite(file->real, from, n, at);
    if (rc == SQLITE_OK && size) {
      *size += growth;
      used_ += growth;
    }
    return rc;
  }

  void Resized(const char* name, std::int64_t size, bool gone) {
    if (!name || !*name) return;
    const std::lock_guard hold(lock_);
    const auto found = sizes_.find(name);
    if (found == sizes_.end()) return;
    const std::int64_t now = std::min(found->second, size);
    used_ -= found->second - now;
    if (gone) sizes_.erase(found);
    else found->second = now;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex lock_;
  std::map<std::string, std::int64_t> sizes_;  // by path
  std::int64_t used_ = 0;
  std::int64_t room_ = kUnlimited;
  std::int64_t refused_ = 0;
};

}  // namespace kes::testing
