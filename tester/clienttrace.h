// What Probewright's log shows of the central-client library besides its change notices: the library's
// trace lines (its debug trace is switched on for this process: the general trace's lines it writes only
// then reach the trace file too, the debug trace's files stay as the stored switch has them) and the reports it wrote into this computer's Application log (source "Kestrava", event
// 6544), each as the text after the line's "#\t". The trace lines come on the library's threads;
// service reports are collected when asked. One feed per process.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/trace.h"
#include "platform/machine/machine.h"

namespace kes::tester {

class ClientTraceFeed {
 public:
  // Called on any thread with one line's text.
  using Sink = std::function<void(const QString& text)>;

  // Installs the trace hooks and marks the end of the Application log: older reports are not shown.
  ClientTraceFeed(kes::machine::Machine computer, Sink sink);
  // Restores the hooks and waits for the lines already on their way through the feed, so never from the
  // sink; a thread that took the hooks before they were restored passes its line on without the feed.
  ~ClientTraceFeed();
  ClientTraceFeed(const ClientTraceFeed&) = delete;
  ClientTraceFeed& operator=(const ClientTraceFeed&) = delete;

  // The library's reports written since the last call, oldest first, through the sink.
  void CollectServiceReports();

  // The text after the first "#\t" of a trace or report line, without its line end.
  static QString LineText(const QString& line);

 private:
  struct Gate;
  DWORD Append(const std::u16string& path, std::string_view bytes);

  kes::machine::Machine computer_;
  Sink sink_;
  TraceHooks previous_;
  std::mutex lock_;
  std::string lastForwarded_;  // a line written to its second place is not shown twice
  DWORD lastRecord_ = 0;
  bool marked_ = false;  // lastRecord_ was read from the log
  ULONGLONG since_ = 0;  // without a mark, when the feed began (FILETIME)
  bool debugWasOn_ = false;
  std::shared_ptr<Gate> gate_;  // shared with the installed hook, which may outlive the feed
};

}  // namespace kes::tester
