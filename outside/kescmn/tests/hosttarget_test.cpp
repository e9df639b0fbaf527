#include "outside/kescmn/hosttarget.h"

#include <gtest/gtest.h>

#include "outside/kescmn/ddemessage.h"

namespace {

TEST(HostTargetTest, SplitsHostPortAndSecondPart) {
  const struct {
    const char* text;
    const char* host;
    const char* second;
    int port;
  } cases[] = {
      {"srv01", "srv01", "", -1},
      {"  srv01  ", "srv01", "", -1},
      {"srv01:8080", "srv01", "", 8080},
      {"srv01:1", "srv01", "", 1},
      {"srv01:65535", "srv01", "", 65535},
      {"srv01 c:\\temp dir", "srv01", "c:\\temp dir", -1},
      {"srv01:22\t  rest  ", "srv01", "rest", 22},
      {"[::1]:9", "::1", "", 9},
      {"[fe80::1%eth0]", "fe80::1%eth0", "", -1},
      {"[::1] x", "::1", "x", -1},
      {"pc01.corp.example", "pc01.corp.example", "", -1},
  };
  for (const auto& c : cases) {
    QString host = "old", second = "old";
    int port = 7;
    ASSERT_TRUE(parseHostTargetString(QString::fromUtf8(c.text), &host, &second, &port)) << c.text;
    EXPECT_EQ(host, QString::fromUtf8(c.host)) << c.text;
    EXPECT_EQ(second, QString::fromUtf8(c.second)) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(HostTargetTest, RefusesMalformedTargetsAndLeavesTheOutputs) {
  for (const char* text : {"", "   ", "host:", "h:0", "h:70000", "h:-1", "h:+5", "h:5x", "h:123456", "[::1",
                           "[::1]x", "[::1]:", "[]:5", "[host]:5", "::1", "a:b:c", ":80", "a/b", "a\\b", "a|b",
                           "a\"b", "<a>", "a\x01"}) {
    QString host = "old", second = "old";
    int port = 7;
    EXPECT_FALSE(parseHostTargetString(QString::fromUtf8(text), &host, &second, &port)) << text;
    EXPECT_EQ(host, "old");
    EXPECT_EQ(second, "old");
    EXPECT_EQ(port, 7);
  }
  EXPECT_FALSE(parseHostTargetString(QString(300, u'a'), nullptr, nullptr, nullptr));
}

TEST(HostTargetTest, FormatsTheTargetForTheTools) {
  EXPECT_EQ(FormatHostTarget("srv01", -1), "srv01");
  EXPECT_EQ(FormatHostTarget("srv01", 0), "srv01");
  EXPECT_EQ(FormatHostTarget("srv01", 8080), "srv01:8080");
  EXPECT_EQ(FormatHostTarget("::1", 9), "[::1]:9");
  EXPECT_EQ(FormatHostTarget("h%008c%1", 80), "h%008c%1:80");  // a host is never taken for a format
}

TEST(DdeMessageTest, RoundTripsAndRefusesMalformedBytes) {
  const DdeMessage message{DdeOperation::Poke, "toolsControl", "104", QString::fromUtf16(u"/taskman \u00e9srv")};
  QByteArray bytes = EncodeDdeMessage(message);
  DdeMessage back;
  qsizetype consumed = 0;
  ASSERT_EQ(DecodeDdeMessage(bytes + "tail", back, consumed), DdeDecode::Complete);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(back.text, message.text);
  EXPECT_EQ(back.topic, "toolsControl");
  for (qsizetype n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(DecodeDdeMessage(bytes.left(n), back, consumed), DdeDecode::NeedMore) << n;

  const auto raw = [](std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
  };
  // Operation 0 and 4, a count beyond the payload, a payload longer than its texts, a huge length.
  EXPECT_EQ(DecodeDdeMessage(raw({13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), back, consumed),
            DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeMessage(raw({13, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), back, consumed),
            DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeMessage(raw({13, 0, 0, 0, 3, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), back, consumed),
            DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeMessage(raw({14, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), back, consumed),
            DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeMessage(raw({0, 0, 0, 0x7f}), back, consumed), DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeMessage(raw({3, 0, 0, 0, 3, 0xff, 0xff}), back, consumed), DdeDecode::Malformed);

  DdeAnswer answer;
  ASSERT_EQ(DecodeDdeAnswer(EncodeDdeAnswer({false, -5, {}}), answer, consumed), DdeDecode::Complete);
  EXPECT_FALSE(answer.isText);
  EXPECT_EQ(answer.number, -5);
  ASSERT_EQ(DecodeDdeAnswer(EncodeDdeAnswer({true, 0, "1"}), answer, consumed), DdeDecode::Complete);
  EXPECT_EQ(answer.text, "1");
  EXPECT_EQ(DecodeDdeAnswer(raw({1, 0, 0, 0, 2}), answer, consumed), DdeDecode::Malformed);
  EXPECT_EQ(DecodeDdeAnswer(raw({3, 0, 0, 0, 0, 1, 0}), answer, consumed), DdeDecode::Malformed);
}

}  // namespace
