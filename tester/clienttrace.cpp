#include "tester/clienttrace.h"

#include <vector>

#include "agent/central/servicelog.h"
#include "core/product.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/clock.h"
#include "platform/text/qstring.h"

namespace kes::tester {

namespace {

// The general trace's files; the debug trace writes each line into two places.
bool IsGeneralTrace(const std::u16string& path) { return path.find(u"\\KesLog_") != std::u16string::npos; }

// The newest record's number (0 for an empty log); false when the log could not be read.
bool NewestRecord(const kes::machine::Machine& computer, std::vector<kes::eventlog::EventRecord>* records,
                  DWORD& newest) {
  std::vector<kes::eventlog::EventRecord> all;
  if (kes::eventlog::EventLogReader(computer).records(u"Application", all) != 0) return false;
  newest = all.empty() ? 0 : all.back().recordNumber;
  if (records) *records = std::move(all);
  return true;
}

}  // namespace

QString ClientTraceFeed::LineText(const QString& line) {
  QString text = line;
  const qsizetype mark = text.indexOf(QStringLiteral("#\t"));
  if (mark >= 0) text = text.mid(mark + 2);
  while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
  return text;
}

ClientTraceFeed::ClientTraceFeed(kes::machine::Machine computer, Sink sink)
    : computer_(std::move(computer)), sink_(std::move(sink)) {
  // A log not read now leaves no mark: until a read sets one, reports older than the feed are not new.
  marked_ = NewestRecord(computer_, nullptr, lastRecord_);
  if (!marked_) since_ = kes::machine::fileTimeNow();
  TraceHooks hooks;
  hooks.append = [this](const std::u16string& path, std::string_view bytes) { return Append(path, bytes); };
  hooks.readDebugSwitch = [] { return true; };
  // A line traced meanwhile waits until the hooks it passes on to are known.
  std::lock_guard hold(lock_);
  previous_ = SetTraceHooks(std::move(hooks));
  debugWasOn_ = previous_.readDebugSwitch && previous_.readDebugSwitch();
}

ClientTraceFeed::~ClientTraceFeed() { SetTraceHooks(previous_); }

DWORD ClientTraceFeed::Append(const std::u16string& path, std::string_view bytes) {
  bool show = false;
  std::function<DWORD(const std::u16string&, std::string_view)> write;
  {
    std::lock_guard hold(lock_);
    write = previous_.append;
    show = IsGeneralTrace(path) && bytes != lastForwarded_;
    if (show) lastForwarded_ = std::string(bytes);
  }
  if (show) sink_(LineText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))));
  // The debug trace's own files stay as the switch had them.
  if (!debugWasOn_ && !IsGeneralTrace(path)) return ERROR_SUCCESS;
  return write(path, bytes);
}

void ClientTraceFeed::CollectServiceReports() {
  std::vector<kes::eventlog::EventRecord> records;
  DWORD newest = 0;
  // A log that could not be read this time says nothing of where it ends: the mark stays, so the next
  // read does not take every older report for new.
  if (!NewestRecord(computer_, &records, newest)) return;
  DWORD seen = 0;
  ULONGLONG since = 0;
  {
    std::lock_guard hold(lock_);
    seen = lastRecord_;
    lastRecord_ = newest;
    if (!marked_) since = since_;
    marked_ = true;
  }
  // A log that wrapped or was cleared starts again from its oldest record.
  if (newest < seen) seen = 0;
  for (const auto& record : records) {
    if (record.recordNumber <= seen || record.timeGenerated < since || record.source != kes::product::kProductName ||
        record.eventId != kes::agent::central::kServiceEventId || record.strings.empty())
      continue;
    sink_(LineText(kes::text::toQString(record.strings.front())));
  }
}

}  // namespace kes::tester
