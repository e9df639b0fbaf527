#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dataobject.h"

using namespace CoreObjects;

namespace {

std::vector<std::uint8_t> SerializedBytes(const ODataObject& bag) {
  OMemObject m = bag.Serialize();
  return std::vector<std::uint8_t>(m.Bytes(), m.Bytes() + m.GetSize());
}

ODataObject FromBytes(const std::vector<std::uint8_t>& bytes) {
  OMemObject m;
  m.SetData(bytes.data(), bytes.size());
  ODataObject bag;
  bag.Deserialize(m);
  return bag;
}

}  // namespace

TEST(ODataObject, RecordLayout) {
  ODataObject bag;
  bag.AddBool("x", true);
  EXPECT_EQ(SerializedBytes(bag), (std::vector<std::uint8_t>{0x04, 0x01, 0x78, 0x01, 0, 0, 0, 0x01}));
  ODataObject s;
  s.SetStringW("n", u"ab");
  EXPECT_EQ(SerializedBytes(s), (std::vector<std::uint8_t>{17, 1, 'n', 6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(s.GetStringA("n"), "a");  // narrow read stops at the first zero byte
  EXPECT_EQ(s.GetStringW("n"), u"ab");
}

TEST(ODataObject, OccurrencesAreNumberedAcrossChunks) {
  ODataObject bag;
  bag.AddLong("a", 1);
  bag.AddLong("a", 2);
  EXPECT_EQ(bag.CountProperty("a"), 2);
  EXPECT_EQ(bag.GetInt32("a", 1), 2);
  bag.SetInt32("a", 5, 1);
  EXPECT_EQ(bag.GetInt32("a", 0), 1);
  EXPECT_EQ(bag.GetInt32("a", 1), 5);
  bag.SetInt32("a", 7, 2);
  EXPECT_EQ(bag.CountProperty("a"), 3);
  bag.RemoveProperty("a");
  EXPECT_EQ(bag.CountProperty("a"), 0);
  EXPECT_EQ(bag.GetInt32("a", 0), 0);
  EXPECT_FALSE(bag.IsEmpty());
  EXPECT_EQ(bag.GetSize(), 0u);
}

TEST(ODataObject, RemoveEveryOccurrenceInsideOneChunk) {
  ODataObject src;
  src.AddLong("a", 1);
  src.AddLong("b", 2);
  src.AddLong("a", 3);
  src.AddLong("a", 4);
  ODataObject bag = FromBytes(SerializedBytes(src));  // one chunk
  bag.RemoveProperty("a");
  EXPECT_EQ(bag.CountProperty("a"), 0);
  EXPECT_EQ(bag.GetInt32("b"), 2);
}

TEST(ODataObject, AdditionsGrowOnlyAChunkNoOtherHandleHolds) {
  ODataObject bag;
  bag.AddLong("a", 1);
  bag.SetStringW("s", u"x");
  bag.AddBool("b", true);
  const std::vector<std::uint8_t> records{9, 1, 'a', 4, 0, 0, 0, 1, 0, 0, 0, 17, 1, 's', 4, 0, 0, 0, 'x', 0, 0, 0,
                                          4, 1, 'b', 1, 0, 0, 0, 1};
  EXPECT_EQ(SerializedBytes(bag), records);

  // A buffer its giver still holds is not written to.
  OMemObject held;
  held.SetData(records.data(), records.size());
  ODataObject over;
  over.Deserialize(held);
  over.AddLong("c", 2);
  EXPECT_EQ(std::vector<std::uint8_t>(held.Bytes(), held.Bytes() + held.GetSize()), records);
  EXPECT_EQ(over.GetInt32("c"), 2);
  EXPECT_EQ(over.GetInt32("a"), 1);

  // A value that lies in the very chunk it is added to arrives whole, however that chunk moves.
  OMemObject given;
  given.SetData(records.data(), records.size());
  ODataObject own;
  own.Deserialize(given);
  const std::uint8_t* inside = given.Bytes();
  given = OMemObject();
  own.AddProperty("copy", inside, records.size(), DT_BYTES);
  OMemObject copy;
  ASSERT_TRUE(own.ReadBinary("copy", copy));
  EXPECT_EQ(std::vector<std::uint8_t>(copy.Bytes(), copy.Bytes() + copy.GetSize()), records);
}

TEST(ODataObject, NamesAreCaseSensitiveAndNeutralValuesWhenAbsent) {
  ODataObject bag;
  bag.SetInt32("Name", 1);
  bag.SetInt32("name", 2);
  EXPECT_EQ(bag.GetInt32("Name"), 1);
  EXPECT_EQ(bag.GetInt32("name"), 2);
  EXPECT_EQ(bag.GetStringW("missing"), u"");
  EXPECT_FALSE(bag.GetBool("missing"));
  EXPECT_TRUE(bag.GetObject("missing").IsEmpty());
  std::u16string out = u"stale";
  EXPECT_FALSE(bag.ReadStringW(out, "missing"));
  EXPECT_EQ(out, u"");
}

TEST(ODataObject, GetPropertySizeRules) {
  ODataObject bag;
  bag.SetInt32("v", 0x01020304);
  std::uint8_t small[2];
  std::uint64_t size = 2;
  EXPECT_FALSE(bag.GetProperty("v", small, size));
  EXPECT_EQ(size, 2u);
  bag.AddBool("b", true);
  EXPECT_EQ(bag.GetInt32("b"), 1);  // a shorter value fills the low bytes
  bag.SetUInt64("big", 1);
  EXPECT_EQ(bag.GetInt32("big"), 0);  // a longer value counts as absent
}

TEST(ODataObject, NestedBagsAreCopies) {
  ODataObject inner;
  inner.SetInt32("i", 1);
  ODataObject outer;
  outer.SetObject("o", inner);
  inner.SetInt32("i", 2);
  EXPECT_EQ(outer.GetObject("o").GetInt32("i"), 1);
  EXPECT_EQ(outer.GetPropertyType("o"), DT_OBJECT);
  std::vector<ODataObject> all;
  outer.AddObject("o", inner);
  EXPECT_EQ(outer.CollectObjects("o", all), 2);
  EXPECT_EQ(all[1].GetInt32("i"), 2);
}

// A record class that serialises itself otherwise: its own form is what an object record holds.
class Trimmed : public ODataObject {
 public:
  OMemObject Serialize() const override {
    ODataObject copy;
    copy.Deserialize(ODataObject::Serialize());
    copy.RemoveProperty("local");
    return copy.Serialize();
  }
};

TEST(ODataObject, AnObjectRecordHoldsTheBagAsItSerialises) {
  // A bag of several chunks: one it was given and still shares, and the records added after it.
  OMemObject given;
  ODataObject first;
  first.AddLong("a", 1);
  given = first.Serialize();
  ODataObject chunks;
  chunks.Deserialize(given);
  chunks.AddStringW("b", u"two");
  chunks.AddBool("c", true);
  Trimmed trimmed;
  trimmed.SetInt32("kept", 1);
  trimmed.SetInt32("local", 2);
  ODataObject self;
  self.AddLong("s", 3);
  const std::vector<std::uint8_t> selfBefore = SerializedBytes(self);

  ODataObject outer;
  outer.AddObject("chunks", chunks);
  outer.AddObject("trimmed", trimmed);
  self.AddObject("self", self);
  EXPECT_EQ(outer.GetObject("chunks").Serialize().ToHexStringA(), chunks.Serialize().ToHexStringA());
  EXPECT_EQ(outer.GetObject("trimmed").CountProperty("local"), 0);
  EXPECT_EQ(outer.GetObject("trimmed").GetInt32("kept"), 1);
  OMemObject inner;
  ASSERT_TRUE(self.ReadBinary("self", inner));
  EXPECT_EQ(std::vector<std::uint8_t>(inner.Bytes(), inner.Bytes() + inner.GetSize()), selfBefore);
}

TEST(ODataObject, SharingCloneAndCopyFrom) {
  ODataObject a;
  a.SetInt32("x", 1);
  ODataObject shared = a;
  shared.SetInt32("y", 2);
  EXPECT_EQ(a.GetInt32("y"), 2);

  ODataObject clone = a.Clone();
  clone.SetInt32("x", 9);
  EXPECT_EQ(a.GetInt32("x"), 1);

  // Sharing chunks: each bag's changes stay its own.
  ODataObject chunks;
  chunks.OList<OMemObject>::CopyFrom(a);
  chunks.SetInt32("x", 5);
  chunks.SetInt32("z", 3);
  EXPECT_EQ(a.GetInt32("x"), 1);
  EXPECT_EQ(a.CountProperty("z"), 0);
  EXPECT_EQ(chunks.GetInt32("x"), 5);

  ODataObject copy;
  copy.CopyFrom(a);
  copy.SetInt32("x", 6);
  EXPECT_EQ(a.GetInt32("x"), 1);
}

// A bag read from a buffer shares it; no change to the bag may reach the buffer's owner, nor another bag
// read from the same buffer.
TEST(ODataObject, ChangesNeverReachABufferOrBagThatSharesTheChunk) {
  ODataObject source;
  source.SetInt32("a", 1);
  source.SetStringW("s", u"xy");
  source.AddLong("a", 3);
  const std::vector<std::uint8_t> original = SerializedBytes(source);
  struct Change {
    const char* what;
    void (*apply)(ODataObject&);
    const char* name;  // a record the change leaves as before in the other holders
  } changes[] = {
      {"same-length replacement", [](ODataObject& b) { b.SetInt32("a", 2); }, "a"},
      {"same-length replacement of the second", [](ODataObject& b) { b.SetInt32("a", 2, 1); }, "a"},
      {"longer replacement", [](ODataObject& b) { b.SetStringW("s", u"longer"); }, "s"},
      {"shorter replacement", [](ODataObject& b) { b.SetStringW("s", u""); }, "s"},
      {"addition", [](ODataObject& b) { b.AddLong("n", 4); }, "a"},
      {"removal", [](ODataObject& b) { b.RemoveProperty("a"); }, "a"},
      {"removal of all",
       [](ODataObject& b) {
         b.RemoveProperty("a");
         b.RemoveProperty("s");
       },
       "s"},
      {"nested addition",
       [](ODataObject& b) {
         ODataObject inner;
         inner.AddLong("i", 1);
         b.AddObject("o", inner);
       },
       "a"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    OMemObject wire;
    wire.SetData(original.data(), original.size());
    ODataObject reader, other, chunkSharer;
    reader.Deserialize(wire);
    other.Deserialize(wire);
    chunkSharer.OList<OMemObject>::CopyFrom(other);
    c.apply(reader);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.Bytes(), wire.Bytes() + wire.GetSize()), original);
    for (const ODataObject* bag : {&other, &chunkSharer}) {
      EXPECT_EQ(SerializedBytes(*bag), original);
      EXPECT_EQ(bag->GetInt32(c.name), source.GetInt32(c.name));
    }
    EXPECT_NE(SerializedBytes(reader), original);
    // The reader's own changes keep working on its copy.
    reader.SetInt32("a", 7);
    EXPECT_EQ(reader.GetInt32("a"), 7);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.Bytes(), wire.Bytes() + wire.GetSize()), original);
  }
}

TEST(ODataObject, OStringValues) {
  ODataObject bag;
  bag.SetOString("w", OString(u"wide"));
  bag.SetOString("n", OString(std::string("narrow")));
  EXPECT_EQ(bag.GetPropertyType("w"), DT_OSTRINGW);
  EXPECT_EQ(bag.GetPropertyType("n"), DT_OSTRINGA);
  EXPECT_EQ(bag.GetOString("w").GetWString(), u"wide");
  EXPECT_EQ(bag.GetOString("n").GetWString(), u"narrow");
  bag.SetStringW("plain", u"text");  // not in the OString layout: even length, read as UTF-16
  EXPECT_EQ(bag.GetOString("plain").GetWString(), u"text");
  bag.SetStringA("ansi", "ab");  // three bytes, odd: narrow
  EXPECT_EQ(bag.GetOString("ansi").GetWString(), u"ab");
  // Text records are read by their type, even where the bytes would pass for another layout.
  bag.SetStringW("cjk", u"\u4E00\u0100x");
  EXPECT_EQ(bag.GetOString("cjk").GetWString(), u"\u4E00\u0100x");
  bag.SetStringW("latin", u"\u0100x");  // 00 01 ... would look like a narrow OString
  EXPECT_EQ(bag.GetOString("latin").GetWString(), u"\u0100x");
  bag.SetStringA("even", "abc");  // four bytes with its zero, still narrow
  EXPECT_EQ(bag.GetOString("even").GetWString(), u"abc");
}

TEST(ODataObject, MalformedBuffersNeverReadPastTheirEnd) {
  ODataObject good;
  good.SetInt32("a", 1);
  good.SetInt32("b", 2);
  std::vector<std::uint8_t> bytes = SerializedBytes(good);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    int a, b;
  };
  std::vector<std::uint8_t> oversized = bytes;
  oversized.at(bytes.size() - 4 - 4) = 0xFF;  // b's value length runs past the end
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 2);
  std::vector<std::uint8_t> longName = bytes;
  longName.at(bytes.size() / 2 + 1) = 200;  // b's name length runs past the end
  const Case cases[] = {
      {"intact", bytes, 1, 2},
      {"oversized value", oversized, 1, 0},
      {"truncated", truncated, 1, 0},
      {"name too long", longName, 1, 0},
      {"garbage", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},
      {"too short for a record", {0x09, 0x01, 'a', 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    ODataObject bag = FromBytes(c.data);
    EXPECT_EQ(bag.GetInt32("a"), c.a) << c.what;
    EXPECT_EQ(bag.GetInt32("b"), c.b) << c.what;
    bag.RemoveProperty("b");
    bag.SetInt32("a", 3);
    EXPECT_EQ(bag.GetInt32("a"), 3) << c.what;
  }
}

// The check that bytes from outside are a whole bag: every record whole and named, at the top and in each
// nested object or list, and nested no deeper than the cap.
TEST(WholeRecordsDeep, TakesWholeNamedRecordsNestedUpToTheCap) {
  ODataObject leaf;
  leaf.SetInt32("a", 1);
  const auto nested = [&](int depth) {
    ODataObject bag = leaf;
    for (int i = 0; i < depth; ++i) {
      ODataObject outer;
      outer.SetObject("o", bag);
      bag = outer;
    }
    return SerializedBytes(bag);
  };
  const std::vector<std::uint8_t> leafBytes = SerializedBytes(leaf);
  const auto withList = [&](const std::vector<ODataObject>& elements) {
    ODataObjectList list;
    for (const ODataObject& element : elements) list.AddTail(element);
    ODataObject bag;
    bag.AddList("l", list);
    return SerializedBytes(bag);
  };
  const ODataObject cutLeaf = FromBytes({leafBytes.begin(), leafBytes.end() - 1});
  const std::vector<std::uint8_t> whole = nested(1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool whole;
  } cases[] = {
      {"nothing", {}, true},
      {"flat", leafBytes, true},
      {"an object within", whole, true},
      {"a list within", withList({leaf, leaf}), true},
      {"nested to the cap", nested(kMaxRecordDepth), true},
      {"nested beyond the cap", nested(kMaxRecordDepth + 1), false},
      {"cut short", {whole.begin(), whole.end() - 1}, false},
      {"a trailing byte", [&] { auto b = whole; b.push_back(9); return b; }(), false},
      {"an element cut short in a list", withList({leaf, cutLeaf}), false},
      {"a record without a name", {0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeRecordsDeep(c.bytes.data(), c.bytes.size()), c.whole) << c.what;
}

// Texts read from records as they lie: up to their first zero, whatever their length.
TEST(ODataObject, TextsEndAtTheirFirstZero) {
  struct Case {
    const char* what;
    std::vector<char> bytes;
    std::string narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"terminated", {'a', 0, 'b', 0, 0, 0}, "a", u"ab"},
      {"without zero, odd", {'a', 0, 'b'}, "a", u"a"},
      {"one unit", {'x', 0}, "x", u""},
      {"one byte", {'x'}, "", u""},
      {"a zero inside", {'a', 'b', 0, 0, 'c', 0}, "ab", u"\u6261"},
      {"empty", {}, "", u""},
  };
  for (const Case& c : cases) {
    ODataObject bag;
    bag.AddProperty("t", c.bytes.data(), c.bytes.size(), DT_BYTES);
    std::string narrow = "old";
    std::u16string wide = u"old";
    EXPECT_TRUE(bag.ReadStringA("t", narrow)) << c.what;
    EXPECT_TRUE(bag.ReadStringW(wide, "t")) << c.what;
    EXPECT_EQ(narrow, c.narrow) << c.what;
    EXPECT_EQ(wide, c.wide) << c.what;
  }
  ODataObject bag;
  std::string narrow = "old";
  std::u16string wide = u"old";
  EXPECT_FALSE(bag.ReadStringA("t", narrow));
  EXPECT_FALSE(bag.ReadStringW(wide, "t"));
  EXPECT_TRUE(narrow.empty() && wide.empty());
}

// A bag read from one of its own records, and records read into a list, are copies of the values.
TEST(ODataObject, NestedReadsCopyTheValue) {
  ODataObject inner;
  inner.SetInt32("i", 7);
  ODataObject bag;
  bag.SetObject("o", inner);
  bag.AddObject("o", ODataObject());
  ASSERT_TRUE(bag.ReadObject("o", bag));
  EXPECT_EQ(bag.GetInt32("i"), 7);
  EXPECT_EQ(bag.CountProperty("o"), 0);

  ODataObject outer;
  outer.AddObject("o", inner);
  outer.AddProperty("o", nullptr, 0, DT_OBJECT);
  std::vector<ODataObject> all;
  ASSERT_EQ(outer.CollectObjects("o", all), 2);
  outer.Clear();
  EXPECT_EQ(all[0].GetInt32("i"), 7);
  EXPECT_TRUE(all[1].IsEmpty() || all[1].GetSize() == 0);
}

// SetObject writes the record SetBinary of the serialised bag writes, whether it adds or replaces one, for a
// bag of several chunks and for the bag itself.
TEST(ODataObject, SetObjectWritesTheSerialisedBag) {
  ODataObject chunked;
  chunked.SetInt32("a", 1);
  ODataObject shared;
  shared.CopyFrom(chunked);  // shares the chunk: the next record goes into a chunk of its own
  shared.SetStringW("b", u"two");
  struct Case {
    const char* what;
    int existing;  // records of that name already there
    int n;
  };
  const Case cases[] = {{"added", 0, 0}, {"replaced", 1, 0}, {"second replaced", 2, 1}, {"appended past", 1, 3}};
  for (const Case& c : cases) {
    for (bool self : {false, true}) {
      ODataObject bag, expected;
      bag.SetInt32("before", 7);
      for (int i = 0; i < c.existing; ++i) bag.AddLong("o", i);
      expected.CopyFrom(bag);
      const ODataObject& value = self ? bag : shared;
      expected.SetBinary("o", value.Serialize(), c.n, DT_OBJECT);
      bag.SetObject("o", value, c.n);
      EXPECT_EQ(SerializedBytes(bag), SerializedBytes(expected)) << c.what << (self ? " (itself)" : "");
    }
  }
}

TEST(ODataObject, UnrepresentableNamesAreNotStored) {
  ODataObject bag;
  const std::string longName(256, 'n');
  bag.SetInt32(longName.c_str(), 1);
  bag.SetInt32("", 1);
  EXPECT_TRUE(bag.IsEmpty());
}
