#include <gtest/gtest.h>

#include "agent/protocol/frame.h"
#include "agent/protocol/messagebudget.h"

using namespace kes::agent;

namespace {

KesCSFrame Frame(int id, int type, std::uint32_t code = 0, int session = -1) {
  KesCSFrame f;
  f.ID = id;
  f.frameType = type;
  f.resultCode = code;
  f.session = session;
  return f;
}

KesCSFrame RoundTrip(KesCSFrame& frame) {
  const auto wire = frame.ToWire();
  KesCSFrame back;
  EXPECT_TRUE(back.FromWire(wire.data(), wire.size()));
  return back;
}

}  // namespace

TEST(FrameText, BuildsTheSystemsTexts) {
  struct Case {
    KesCSFrame frame;
    std::u16string text;
  };
  std::vector<Case> cases;
  cases.push_back({Frame(40, 0), u"<V>2</V><ID>40</ID><FT>0</FT>"});
  cases.push_back({Frame(40, 0, 5), u"<V>2</V><ID>40</ID><FT>0</FT>"});
  cases.push_back({Frame(40, 1, 5), u"<V>2</V><ID>40</ID><FT>1</FT><FC>5</FC>"});
  cases.push_back({Frame(40, 1, 0, 3), u"<V>2</V><ID>40</ID><FT>1</FT><FS>3</FS>"});
  KesCSFrame named = Frame(40, 1);
  named.AddDataUInt(1, u"localPath");
  cases.push_back({named, u"<V>2</V><ID>40</ID><FT>1</FT><FD><N>localPath</N>1</FD>"});
  KesCSFrame v1 = Frame(3, 1);
  v1.AddDataUInt(1, u"localPath");
  cases.push_back({v1, u"<CKSF_CID>3</CKSF_CID><CKSF_FTYPE>1</CKSF_FTYPE><CKSF_RC>0</CKSF_RC><CKSF_DO>1</CKSF_DO>"});
  KesCSFrame two = Frame(2, 0);
  cases.push_back({two, u"<CKSF_CID>2</CKSF_CID><CKSF_FTYPE>0</CKSF_FTYPE><CKSF_RC>0</CKSF_RC>"});
  KesCSFrame empty = Frame(40, 1);
  empty.AddDataString(u"", u"localPath");
  cases.push_back({empty, u"<V>2</V><ID>40</ID><FT>1</FT><FD><N>localPath</N></FD>"});
  for (Case& c : cases) {
    EXPECT_EQ(c.frame.GetFrameText(), c.text);
    KesCSFrame back = RoundTrip(c.frame);
    EXPECT_EQ(back.GetFrameText(), c.text);
  }
}

TEST(FrameText, ParsesVersionOneAndKeepsIt) {
  KesCSFrame f;
  ASSERT_EQ(f.SetFrameText(u"<CKSF_CID>7</CKSF_CID><CKSF_FTYPE>1</CKSF_FTYPE><CKSF_RC>5</CKSF_RC>"
                           u"<CKSF_DO>a</CKSF_DO><CKSF_DO>b</CKSF_DO>"),
            1);
  EXPECT_EQ(f.version, 1);
  EXPECT_EQ(f.ID, 7);
  EXPECT_EQ(f.resultCode, 5u);
  ASSERT_EQ(f.Items().size(), 2u);
  EXPECT_EQ(f.Items()[1].name, u"");
  EXPECT_EQ(f.GetFrameText(),
            u"<CKSF_CID>7</CKSF_CID><CKSF_FTYPE>1</CKSF_FTYPE><CKSF_RC>5</CKSF_RC><CKSF_DO>a</CKSF_DO><CKSF_DO>b</CKSF_DO>");
}

TEST(FrameText, MalformedTextsParseAsTheSystemSays) {
  KesCSFrame f;
  EXPECT_EQ(f.SetFrameText(u""), 0);
  EXPECT_EQ(f.SetFrameText(u"hello"), 1);
  EXPECT_EQ(f.ID, 0);
  EXPECT_EQ(f.SetFrameText(u"<V>2</V><ID>9</ID><FD>a</FD><FD>unclosed"), 0);
  EXPECT_EQ(f.Items().size(), 1u);
  KesCSFrame odd;
  const std::uint8_t three[3] = {'<', 0, 'V'};
  EXPECT_FALSE(odd.FromWire(three, 3));
  // The text ends at its first zero character, wherever the message ends.
  std::vector<std::uint8_t> wire;
  for (char16_t c : std::u16string_view(u"<V>2</V><ID>9</ID>\0<FD>x</FD>", 29)) {
    wire.push_back(static_cast<std::uint8_t>(c));
    wire.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  KesCSFrame cut;
  ASSERT_TRUE(cut.FromWire(wire.data(), wire.size()));
  EXPECT_EQ(cut.ID, 9);
  EXPECT_TRUE(cut.Items().empty());
  // A character with a zero low byte is no end.
  const std::uint8_t high[] = {0, 0x4E, 0, 0};
  ASSERT_TRUE(cut.FromWire(high, sizeof high));
  EXPECT_EQ(cut.ID, 0);
}

TEST(FrameItems, ValuesHoldingTagTextRoundTrip) {
  const std::u16string values[] = {u"a</FD>b",       u"<FS>7</FS>",         u"<N>x</N>y",
                                   u"&KESX;plain",   u"&#60; stays",        u"</CKSF_DO>",
                                   u"Zoë Müller",    u"\U0001F600 smile",  u"<V>1</V><ID>5</ID>"};
  KesCSFrame f = Frame(40, 1);
  for (const auto& v : values) f.AddDataString(v, u"v");
  f.AddDataString(u"plain", u"na</N>me");
  KesCSFrame back = RoundTrip(f);
  EXPECT_EQ(back.ID, 40);
  EXPECT_EQ(back.session, -1);
  ASSERT_EQ(back.Items().size(), std::size(values) + 1);
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(back.GetDataString(i), values[i]);
  EXPECT_EQ(back.FindData(u"NA</N>ME"), static_cast<int>(std::size(values)));
  // Only values holding tag text are written differently.
  KesCSFrame plain = Frame(40, 1);
  plain.AddDataString(u"a<b>&c", u"Zoë");
  EXPECT_EQ(plain.GetFrameText(), u"<V>2</V><ID>40</ID><FT>1</FT><FD><N>Zoë</N>a<b>&c</FD>");
}

TEST(FrameItems, HeaderTagsAreReadBeforeTheFirstItemOnly) {
  KesCSFrame f;
  ASSERT_EQ(f.SetFrameText(u"<V>2</V><ID>40</ID><FT>1</FT><FD><FS>9</FS></FD>"), 1);
  EXPECT_EQ(f.session, -1);
  EXPECT_EQ(f.GetDataString(0), u"<FS>9</FS>");
}

TEST(FrameItems, NumbersHexAndObjects) {
  KesCSFrame f = Frame(40, 1);
  f.SetWin32Result(5);
  EXPECT_EQ(f.resultCode, 0x80070005u);
  f.AddDataString(u"12abc");
  f.AddDataString(u"-1");
  f.AddDataString(u"0A1B2");
  f.AddDataString(u"0G");
  f.AddDataString(u"1\t2\a3");
  const std::uint8_t bytes[] = {0xDE, 0xAD};
  f.AddDataBinary(bytes, 2, u"bin");
  CoreObjects::ODataObject object;
  object.SetInt32("n", 42);
  f.AddDataObject(object, u"obj");
  KesCSFrame back = RoundTrip(f);
  EXPECT_EQ(back.resultCode, 0x80070005u);
  EXPECT_EQ(back.GetDataInt(0), 12);
  EXPECT_EQ(back.GetDataInt(1), -1);
  EXPECT_EQ(back.GetDataInt(99), 0);
  std::uint8_t buffer[4] = {1, 1, 1, 1};
  // An unpaired last digit makes the value unreadable, not a byte shorter.
  EXPECT_EQ(back.GetDataBinary(2, nullptr, 0), 0u);
  EXPECT_EQ(back.GetDataBinary(2, buffer, 4), 0u);
  EXPECT_EQ(buffer[0] | buffer[1], 0);
  EXPECT_EQ(back.GetDataBinary(3, buffer, 4), 0u);
  EXPECT_EQ(back.GetDataString(4), u"1\t23");
  EXPECT_EQ(back.GetDataBinaryByName(u"BIN", buffer, 4), 2u);
  EXPECT_EQ(buffer[0], 0xDE);
  CoreObjects::ODataObject read;
  ASSERT_TRUE(back.GetDataObjectByName(u"obj", read));
  EXPECT_EQ(read.GetInt32("n"), 42);
  EXPECT_FALSE(back.GetDataObjectByName(u"bin", read) && read.GetInt32("n") == 42);
}

// The server answers request after request with one frame, whose item text blocks are used again: each
// answer's wire bytes are still those of a frame made for it alone.
TEST(FrameItems, AFrameAnsweringRequestAfterRequestWritesWhatAFreshOneWrites) {
  CoreObjects::ODataObject large, small;
  for (int i = 0; i < 40; ++i) large.AddLong("n", i);
  small.SetInt32("s", 7);
  const std::uint8_t bytes[] = {0x01, 0xFE};
  struct Answer {
    const CoreObjects::ODataObject* object;
    const std::uint8_t* binary;
    std::size_t count;
  };
  const Answer answers[] = {{&large, nullptr, 0}, {&small, nullptr, 0}, {nullptr, bytes, 2},
                            {nullptr, nullptr, 0}, {&small, bytes, 2}, {&large, nullptr, 0}};
  KesCSFrame served;
  KesCSFrame request = Frame(13, 0);
  const std::vector<std::uint8_t> asked = request.ToWire();
  for (const Answer& a : answers) {
    ASSERT_TRUE(served.FromWire(asked.data(), asked.size()));
    served.RemoveAllData();
    served.frameType = 1;
    KesCSFrame fresh = Frame(13, 1);
    for (KesCSFrame* f : {&served, &fresh}) {
      if (a.object) f->AddDataObject(*a.object, u"inf");
      f->AddDataBinary(a.binary, a.count, u"bin");
    }
    const std::span<const std::uint8_t> view = served.WireView();
    EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), fresh.ToWire());
    ASSERT_GE(view.size(), 2u);
    EXPECT_EQ(view[view.size() - 1] | view[view.size() - 2], 0);
  }
}

TEST(FrameItems, AnEmptyListIsAListAndOnlyAMissingOrBadItemIsNone) {
  KesCSFrame f;
  f.AddDataObjectList(CoreObjects::ODataObjectList(), u"events");
  f.AddDataString(u"not a list", u"text");
  KesCSFrame back = RoundTrip(f);
  CoreObjects::ODataObjectList list;
  list.AddTail(CoreObjects::ODataObject());
  ASSERT_TRUE(back.GetDataObjectListByName(u"events", list));
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(back.GetDataObjectListByName(u"missing", list));
  EXPECT_FALSE(back.GetDataObjectListByName(u"text", list));
}

TEST(FrameText, SanitizeKeepsPrintableUnicode) {
  using namespace std::string_literals;
  EXPECT_EQ(SanitizeText(u"a\u0007b\u0000c\u00e9\u4e2d\tx\r\n"s), u"abc\u00e9\u4e2d\tx\r\n");
  EXPECT_EQ(SanitizeText(u"\U0001F600"), u"\U0001F600");
  EXPECT_EQ(SanitizeText(std::u16string(1, char16_t(0xD800)) + u"z"), u"z");
}

// A frame that read a large request lets go of it: the message it came in before its text is parsed,
// the text once parsed, and the items at Reset, so a frame that goes on answering keep-alives holds
// little. Held says what it holds at each step.
TEST(FrameMemory, ALargeRequestGoesWithItsFrameAndHeldSaysSo) {
  constexpr std::size_t kChars = 4u << 20, kSmall = 256u << 10;
  KesCSFrame request;
  request.ID = 1;
  request.AddDataString(std::u16string(kChars, u'x'));
  const std::vector<std::uint8_t> wire = request.ToWire();
  struct Case {
    const char* name;
    bool fromMessage;
  } cases[] = {{"from bytes", false}, {"from a received message", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KesCSFrame frame;
    std::vector<std::uint8_t> message = wire;
    ASSERT_TRUE(c.fromMessage ? frame.FromWire(message, kSmall) : frame.FromWire(wire.data(), wire.size()));
    if (c.fromMessage) { EXPECT_EQ(message.capacity(), 0u); }
    ASSERT_EQ(frame.GetDataString(0).size(), kChars);
    // The item alone: the text it was parsed from is gone.
    EXPECT_GE(frame.Held(), 2 * kChars);
    EXPECT_LT(frame.Held(), 2 * kChars + kSmall);
    frame.Reset();
    EXPECT_LT(frame.Held(), kSmall);
    // Answering a keep-alive afterwards keeps it small.
    const std::vector<std::uint8_t> tick = [] {
      KesCSFrame keepAlive;
      keepAlive.ID = 1;
      keepAlive.AddDataString(std::u16string_view(u"tick"));
      return keepAlive.ToWire();
    }();
    ASSERT_TRUE(frame.FromWire(tick.data(), tick.size()));
    frame.frameType = 1;
    EXPECT_FALSE(frame.WireView().empty());
    EXPECT_LT(frame.Held(), kSmall);
  }
  // A request of many empty items: its item list goes at Reset as well.
  std::u16string many = u"<V>2</V><ID>1</ID><FT>0</FT>";
  for (int i = 0; i < 100000; ++i) many += u"<FD></FD>";
  KesCSFrame frame;
  ASSERT_EQ(frame.SetFrameText(many), 1);
  EXPECT_EQ(frame.Items().size(), 100000u);
  EXPECT_GE(frame.Held(), 100000 * sizeof(CSFrameData));
  frame.Reset();
  EXPECT_LT(frame.Held(), kSmall);
}

// A received message's frame fits in the share its reader took for it, unless its items are many tiny
// ones: those are counted before they are made, and not made when the budget has no room for them.
TEST(FrameMemory, AFrameFromACountedMessageIsCountedBeforeItsItemsAreMade) {
  const auto wire = [](const std::u16string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
    return std::vector<std::uint8_t>(bytes, bytes + 2 * (text.size() + 1));
  };
  const auto items = [](std::u16string_view item, std::size_t count) {
    std::u16string text = u"<V>2</V><ID>3</ID><FT>0</FT>";
    for (std::size_t i = 0; i < count; ++i) text += item;
    return text;
  };
  struct Case {
    const char* name;
    std::u16string text;
    bool room;  // beyond the share
    bool made, beyondShare;
  } cases[] = {
      {"empty items, no room beyond the share", items(u"<FD></FD>", 100000), false, false, true},
      {"empty items, with room", items(u"<FD></FD>", 100000), true, true, true},
      {"named empty items, no room", items(u"<FD><N></N></FD>", 60000), false, false, true},
      {"one item of the whole message", items(u"<FD>" + std::u16string(1u << 20, u'x') + u"</FD>", 1), false, true,
       false},
      // An item's entry in the list takes more than its tags in the text.
      {"escaped items of 32 characters, with room",
       items(u"<FD>&KESX;&#60;FD>" + std::u16string(32, u'z') + u"</FD>", 16000), true, true, true},
      {"a small message of empty items is the connection's own", items(u"<FD></FD>", 2000), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> message = wire(c.text);
    const std::size_t size = message.size(), share = MessageShare(size);
    std::size_t asked = 0;
    KesCSFrame frame;
    EXPECT_EQ(FrameFromMessage(frame, message, 0, [&](std::size_t bytes) { return (asked = bytes), c.room; }), c.made);
    EXPECT_EQ(asked > share, c.beyondShare);
    if (c.made) {
      EXPECT_FALSE(frame.Items().empty());
      // What was counted covers what the frame holds.
      if (size > kUncountedMessage) {
        EXPECT_LE(frame.Held(), std::max(asked, share) + KesCSFrame::kKeptItems * sizeof(CSFrameData));
      }
    } else {
      EXPECT_TRUE(frame.Items().empty());
    }
  }
}

// An admission that fails by throwing (no memory to count with) is the caller's alone: the frame's next
// parses, counted or not, never call it again.
TEST(FrameMemory, AnAdmissionThatThrowsIsNotCalledByTheNextParse) {
  std::u16string text = u"<V>2</V><ID>3</ID><FT>0</FT>";
  for (int i = 0; i < 2000; ++i) text += u"<FD>" + std::u16string(40, u'x') + u"</FD>";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
  int calls = 0;
  const std::function<bool(std::size_t)> throwing = [&](std::size_t) -> bool {
    ++calls;
    throw std::bad_alloc();
  };
  KesCSFrame frame;
  std::vector<std::uint8_t> message(bytes, bytes + 2 * (text.size() + 1));
  EXPECT_THROW(frame.FromWire(message, 0, throwing), std::bad_alloc);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(frame.SetFrameText(text), 1);
  EXPECT_EQ(frame.Items().size(), 2000u);
  std::vector<std::uint8_t> again(bytes, bytes + 2 * (text.size() + 1));
  EXPECT_TRUE(frame.FromWire(again, 0));
  EXPECT_EQ(calls, 1);
}

// An answer being made is counted as its items come, past the uncounted size: one that finds no room
// keeps none of them, and nothing after; a small one asks nothing.
TEST(FrameMemory, AnAnswerIsCountedWhileItIsMade) {
  for (const std::size_t room : {std::size_t(0), std::size_t(64) << 20}) {
    SCOPED_TRACE(room);
    KesCSFrame answer;
    std::size_t asked = 0;
    answer.CountAnswer([&](std::size_t bytes) { return (asked = bytes) <= room; });
    answer.AddDataString(u"small");
    EXPECT_EQ(asked, 0u);
    const std::vector<std::uint8_t> bytes(256u << 10, 0xAB);
    for (int i = 0; i < 4; ++i) answer.AddDataBinary(bytes.data(), bytes.size());
    EXPECT_EQ(answer.AnswerRefused(), room == 0);
    if (answer.AnswerRefused()) {
      answer.AddDataString(u"later");
      EXPECT_TRUE(answer.Items().empty());
    } else {
      EXPECT_EQ(answer.Items().size(), 5u);
      EXPECT_GE(asked, 2 * (1u << 20));
    }
    answer.CountAnswer({});
    EXPECT_FALSE(answer.AnswerRefused());
  }
}

// An answer is counted once its bound passes the uncounted size, however few characters it has: one of
// marks to escape is counted from a fifth of the length a plain one is.
TEST(FrameMemory, AnAnswerIsCountedOnceItsBoundPassesTheUncountedSize) {
  const struct {
    const char* name;
    std::u16string value;
    bool counted;
  } cases[] = {
      {"plain, small", std::u16string(8000, u'a'), false},
      {"marks, as many", std::u16string(8000, u'<'), true},
      {"marks, under a fifth", std::u16string(6000, u'&'), false},
      {"plain, large", std::u16string(40000, u'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesCSFrame frame = Frame(12, 1, 5, 3);
    frame.AddDataString(std::u16string_view(c.value), u"Name");
    EXPECT_EQ(frame.WireBound() > kUncountedMessage, c.counted);
    EXPECT_LE(frame.WireBound(), frame.WireCeiling());
    EXPECT_EQ(AnswerShare(frame) != 0, c.counted);
  }
}

// The wire form made in place is the one ToWire copies, within the bound known before it is made, and
// the items are let go once it is.
TEST(FrameMemory, TheWireMadeInPlaceIsTheCopiedOneWithinItsBound) {
  const struct {
    const char* name;
    std::u16string value, itemName;
  } cases[] = {
      {"plain", std::u16string(100000, u'a'), u"Name"},
      {"tag text, escaped", u"<FD>" + std::u16string(5000, u'&'), u"<N>"},
      {"unprintable, dropped", std::u16string(3000, char16_t(7)) + u"\u00e9\u4e2d", u""},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesCSFrame frame = Frame(12, 1, 5, 3);
    frame.AddDataString(std::u16string_view(c.value), c.itemName.c_str());
    frame.AddDataUInt(4000000000u);
    KesCSFrame copy = frame;
    const std::vector<std::uint8_t> copied = copy.ToWire();
    const std::size_t bound = frame.WireBound();
    const std::span<std::uint8_t> made = frame.BuildWire();
    EXPECT_EQ(std::vector<std::uint8_t>(made.begin(), made.end()), copied);
    EXPECT_LE(made.size(), bound);
    EXPECT_TRUE(frame.Items().empty());
  }
}

// A record cut short, at the top or in a nested object or list, would read its lost fields as 0 or empty:
// the getters read only items that are whole records all the way down.
TEST(FrameItems, AnObjectItemIsReadOnlyWhenItsRecordsAreWholeAllTheWayDown) {
  const auto bytesOf = [](const auto& value) {
    const CoreObjects::OMemObject image = value.Serialize();
    return std::string(reinterpret_cast<const char*>(image.Bytes()), image.GetSize());
  };
  const auto bagOf = [](const std::string& bytes) {
    CoreObjects::OMemObject image;
    image.SetData(bytes.data(), bytes.size());
    CoreObjects::ODataObject bag;
    bag.Deserialize(image);
    return bag;
  };
  CoreObjects::ODataObject inner;
  inner.SetStringW("user", u"helpdesk");
  inner.SetInt32("type", 3);
  const std::string innerBytes = bytesOf(inner);
  const std::string cutInner = innerBytes.substr(0, innerBytes.size() - 2);
  const auto outerWith = [&](const std::string& nested) {
    CoreObjects::ODataObject outer;
    outer.SetStringW("path", u"C:\\x");
    outer.SetObject("mode", bagOf(nested));
    return bytesOf(outer);
  };
  const auto withList = [&](const CoreObjects::ODataObjectList& list) {
    CoreObjects::ODataObject outer;
    outer.SetStringW("path", u"C:\\x");
    outer.AddList("items", list);
    return bytesOf(outer);
  };
  CoreObjects::ODataObjectList wholeList, cutList;
  wholeList.AddTail(inner);
  cutList.AddTail(inner);
  cutList.AddTail(bagOf(cutInner));
  const std::string whole = outerWith(innerBytes);
  const auto nested = [&](int depth) {
    CoreObjects::ODataObject bag = inner;
    for (int i = 0; i < depth; ++i) {
      CoreObjects::ODataObject outer;
      outer.SetObject("o", bag);
      bag = outer;
    }
    return bytesOf(bag);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"Whole", whole, true},
      {"WholeWithList", withList(wholeList), true},
      {"ListElementCut", withList(cutList), false},
      {"OuterCut", whole.substr(0, whole.size() - 1), false},
      {"OuterCutInItsHeader", whole.substr(0, 4), false},
      {"TrailingByte", whole + '\x09', false},
      {"NestedCut", outerWith(cutInner), false},
      {"NamelessRecord", std::string("\x09\x00\x04\x00\x00\x00\x01\x00\x00\x00", 10), false},
      {"NestedToTheCap", nested(CoreObjects::kMaxRecordDepth), true},
      {"NestedBeyondTheCap", nested(CoreObjects::kMaxRecordDepth + 1), false},
  };
  for (const Case& c : cases) {
    KesCSFrame f;
    f.AddDataBinary(c.bytes.data(), c.bytes.size(), u"obj");
    KesCSFrame back = RoundTrip(f);
    CoreObjects::ODataObject read;
    EXPECT_EQ(back.GetDataObjectByName(u"obj", read), c.read) << c.name;
    EXPECT_EQ(back.GetFirstDataObject(read), c.read) << c.name;
  }
  // Hex text of an odd length is no whole bytes, whatever its last digit would have made.
  {
    KesCSFrame f;
    f.AddDataString(BytesToHexString(whole.data(), whole.size()) + u"0", u"obj");
    KesCSFrame back = RoundTrip(f);
    CoreObjects::ODataObject read;
    EXPECT_FALSE(back.GetDataObjectByName(u"obj", read));
  }
  // A list whose element is cut short, within a length that still fits.
  CoreObjects::ODataObjectList list;
  list.AddTail(bagOf(cutInner));
  list.AddTail(inner);
  KesCSFrame f;
  f.AddDataObjectList(list, u"events");
  KesCSFrame back = RoundTrip(f);
  CoreObjects::ODataObjectList read;
  EXPECT_FALSE(back.GetDataObjectListByName(u"events", read));
}
