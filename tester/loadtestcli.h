// probewright --load-test: the engine run headless against one server for a number of seconds, one line
// a second on the output: "second N: processed P failed F rate R". With --baseline the raw client
// (tester/rawclient.h) then runs as long with the same threads and requests, and both rates and their
// ratio close the output.
#pragma once

#include <QStringList>
#include <cstdio>
#include <vector>

#include "tester/loadtest.h"

namespace kes::tester {

struct LoadTestOptions {
  LoadTestTarget target;
  unsigned threads = kDefaultLoad;
  std::vector<KCS_LOADTEST_TYPE> types;  // besides type 0
  unsigned seconds = 10;
  bool baseline = false;
};

struct LoadTestTotals {
  LoadTestCounters engine;
  double engineRate = 0;
  unsigned rawAnswered = 0;
  unsigned rawFailed = 0;
  double rawRate = 0;  // 0 without --baseline
};

// Reads "HOST[:PORT]" and the options after it; false with a message for a bad command line.
bool ParseLoadTestArguments(const QStringList& args, LoadTestOptions& out, QString* message);
// Runs the test (and the baseline when asked) and prints its lines; the totals.
LoadTestTotals RunLoadTest(const LoadTestOptions& options, TestRequestSender& sender, std::FILE* out);

}  // namespace kes::tester
