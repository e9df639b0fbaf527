// Test helpers: a private folder with its own DBScripts, captured trace lines, and settings for an
// SQLite file in that folder.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <mutex>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/connection.h"
#include "database/trace.h"
#include "platform/text/utf.h"

namespace KestravaDL::testing {

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    previous_ = SetTraceSink([this](const std::u16string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(kes::text::toUtf8(line));
    });
  }
  ~TraceCapture() { SetTraceSink(previous_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

 private:
  TraceSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A temporary folder that the connections take as the folder of DBScripts.
class TempScripts {
 public:
  TempScripts() : saved_(ScriptFolder()) { SetScriptFolder(dir_.path()); }
  ~TempScripts() { SetScriptFolder(saved_); }
  TempScripts(const TempScripts&) = delete;
  TempScripts& operator=(const TempScripts&) = delete;

  // Writes a script under DBScripts, by its path from there (e.g. "SQLITE/RootSchema_Sqlite.sql").
  void Write(const QString& relative, const QByteArray& text) const {
    const QString path = dir_.path() + "/DBScripts/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text);
  }
  void Remove(const QString& relative) const { QFile::remove(dir_.path() + "/DBScripts/" + relative); }
  // Uses the scripts installed with the programs instead.
  static void UseInstalled() { SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER)); }

  QString Path(const QString& name) const { return dir_.path() + "/" + name; }
  std::u16string WidePath(const QString& name) const { return Path(name).toStdU16String(); }

 private:
  QTemporaryDir dir_;
  QString saved_;
};

inline DBConnectionSettings SqliteSettings(const std::u16string& path) {
  return DBConnectionSettings(path, u"", u"", u"", static_cast<std::int32_t>(DBProvider::Sqlite3));
}

}  // namespace KestravaDL::testing
