#include "tester/clienttrace.h"

#include <condition_variable>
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

using Writer = std::function<DWORD(const std::u16string&, std::string_view)>;

// The debug trace's own files stay as the switch had them.
DWORD PassOn(const Writer& write, bool debugWasOn, const std::u16string& path, std::string_view bytes) {
  if (!debugWasOn && !IsGeneralTrace(path)) return ERROR_SUCCESS;
  return write(path, bytes);
}

}  // namespace

// The trace writers copy the hooks and call them outside their lock, maybe after a pause between tries:
// the hook reaches the feed only through here, counted, until the feed goes.
struct ClientTraceFeed::Gate {
  std::mutex lock;
  std::condition_variable idle;
  ClientTraceFeed* feed = nullptr;
  int inFlight = 0;
  Writer passOn;  // once the feed is gone

  DWORD Append(const std::u16string& path, std::string_view bytes) {
    ClientTraceFeed* target = nullptr;
    Writer write;
    {
      std::lock_guard hold(lock);
      target = feed;
      if (target)
        ++inFlight;
      else
        write = passOn;
    }
    if (!target) return write(path, bytes);
    struct Done {
      Gate& gate;
      ~Done() {
        std::lock_guard hold(gate.lock);
        if (--gate.inFlight == 0) gate.idle.notify_all();
      }
    } done{*this};
    return target->Append(path, bytes);
  }
};

QString ClientTraceFeed::LineText(const QString& line) {
  QString text = line;
  const qsizetype mark = text.indexOf(QStringLiteral("#\t"));
  if (mark >= 0) text = text.mid(mark + 2);
  while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
  return text;
}

ClientTraceFeed::ClientTraceFeed(kes::machine::Machine computer, Sink sink)
    : computer_(std::move(computer)), sink_(std::move(sink)), gate_(std::make_shared<Gate>()) {
  // A log not read now leaves no mark: until a read sets one, reports older than the feed are not new.
  marked_ = NewestRecord(computer_, nullptr, lastRecord_);
  if (!marked_) since_ = kes::machine::fileTimeNow();
  gate_->feed = this;
  TraceHooks hooks;
  hooks.append = [gate = gate_](const std::u16string& path, std::string_view bytes) {
    return gate->Append(path, bytes);
  };
  hooks.readDebugSwitch = [] { return true; };
  // A line traced meanwhile waits until the hooks it passes on to are known.
  std::lock_guard hold(lock_);
  previous_ = SetTraceHooks(std::move(hooks));
  debugWasOn_ = previous_.readDebugSwitch && previous_.readDebugSwitch();
}

ClientTraceFeed::~ClientTraceFeed() {
  SetTraceHooks(previous_);
  std::unique_lock hold(gate_->lock);
  gate_->passOn = [write = previous_.append, debugWasOn = debugWasOn_](const std::u16string& path,
                                                                        std::string_view bytes) {
    return PassOn(write, debugWasOn, path, bytes);
  };
  gate_->feed = nullptr;
  gate_->idle.wait(hold, [this] { return gate_->inFlight == 0; });
}

DWORD ClientTraceFeed::Append(const std::u16string& path, std::string_view bytes) {
  bool show = false;
  Writer write;
  {
    std::lock_guard hold(lock_);
    write = previous_.append;
    show = IsGeneralTrace(path) && bytes != lastForwarded_;
    if (show) lastForwarded_ = std::string(bytes);
  }
  if (show) sink_(LineText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))));
  return PassOn(write, debugWasOn_, path, bytes);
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
