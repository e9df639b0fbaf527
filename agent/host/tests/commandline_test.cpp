#include <gtest/gtest.h>

#include "agent/host/commandline.h"
#include "platform/text/utf.h"

using namespace kes::agent::host;

TEST(AgentCommandLine, SwitchesWithoutCase) {
  struct Case {
    const char16_t* line;
    int standAlone;
    int port;
  } cases[] = {
      {u"/standalone /port:5000", 1, 5000},
      {u"/STANDALONE /PORT:7", 1, 7},
      {u"/StandAlone", 1, -1},
      {u"/port:", 0, -1},            // empty: the port comes from setting 41
      {u"/port:   ", 0, -1},
      {u"/port:0", 0, 0},            // 0 is no override either
      {u"/port:12ab", 0, 12},        // the leading number
      {u"/port:5 /standalone", 1, 5},
      {u"/port: 6 :x", 0, 6},
      {u"/port:abc", 0, 0},
      {u"/port:-5", 0, -5},
      {u"/port:65535", 0, 65535},
      {u"/port:65536", 0, -1},       // would wrap to port 0
      {u"/port:99999999999999999999", 0, -1},
      {u"", 0, -1},
      {u"standalone port:5", 0, -1},
  };
  for (const Case& c : cases) {
    AgentOptions options;
    ParseAgentCommandLine(c.line, options);
    EXPECT_EQ(options.standAlone, c.standAlone) << kes::text::toUtf8(c.line);
    EXPECT_EQ(options.port, c.port) << kes::text::toUtf8(c.line);
  }
  AgentOptions untouched;
  ParseAgentCommandLine(nullptr, untouched);
  EXPECT_EQ(untouched.standAlone, 0);
  EXPECT_EQ(untouched.port, -1);
  const char* argv[] = {"agentwright", "/standalone", "/port:41000"};
  EXPECT_EQ(JoinArguments(3, argv), u"/standalone /port:41000");
}

// What is no port is told apart from no "/port:" at all, which takes setting 41: the start refuses it.
TEST(AgentCommandLine, WhatIsNoPortIsBad) {
  struct Case {
    const char16_t* line;
    bool bad;
  } cases[] = {
      {u"/port:5000", false},      {u"/port:5 /standalone", false}, {u"/port: 6 :x", false},
      {u"/port:", false},          {u"/port:0", false},             {u"/standalone", false},
      {u"/port:65535", false},     {u"/port:abc", true},            {u"/port:70000", true},
      {u"/port:65536", true},      {u"/port:-5", true},             {u"/port:+5", true},
      {u"/port:12ab", true},       {u"/port:99999999999999999999", true},
  };
  for (const Case& c : cases) {
    AgentOptions options;
    ParseAgentCommandLine(c.line, options);
    EXPECT_EQ(options.badPort, c.bad) << kes::text::toUtf8(c.line);
  }
}
