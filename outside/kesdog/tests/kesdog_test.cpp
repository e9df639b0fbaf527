#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "core/cryptor.h"
#include "outside/kesdog/kesdog.h"
#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/swap_after_check.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace {

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// Exactly these code units: QString::fromUtf16 would act on a leading byte-order mark.
QString Q(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

KESDOG_INIT WriteInit(const std::u16string& path, const QString& name = "Daily check") {
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = QString::fromStdU16String(path);
  init.prologName = name;
  return init;
}

class KesDOGTest : public kes::testing::TempRootTest {
 protected:
  // A Windows path in a folder that exists, and the Linux file behind it.
  std::u16string Path(const std::u16string& name) {
    const std::u16string path = u"C:\\Documents\\" + name;
    std::filesystem::create_directories(File(path).parent_path());
    return path;
  }
  static std::filesystem::path File(const std::u16string& path) { return kes::fs::fromWindowsPath(path).path; }
  static std::string Bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A file's bytes in UTF-16 with its byte-order mark.
  static std::string Utf16File(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes;
  }
};

// Values that must come back exactly, as property text and as attribute value.
const QString kValues[] = {
    "",
    "plain",
    "  leading and trailing  ",
    "   ",
    "\t",
    "a\r\nb",
    "\r",
    "\n\n",
    "tab\tin\tthe middle",
    "<&>\"'",
    "]]>",
    Q(u"\U0001F600 and \u00E9 and \u4E2D"),
    Q(u"\xFEFF" u"starts with a byte-order mark"),
    QString(10000, u'x'),
    "abc\x7F~ \x20 printable ASCII across blocks of four",
};

// A tight copy lives wholly in the memory it is given: none of it is left on the heap of the thread that
// made it.
TEST(KesDOGElementsTest, ATightCopyIsMadeInTheMemoryGivenOnly) {
  // Counts what is taken from it, passing the work on to the heap.
  struct Counting : std::pmr::memory_resource {
    std::size_t taken = 0;
    void* do_allocate(std::size_t bytes, std::size_t align) override {
      taken += bytes;
      return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  };
  KesDOGElements elements;
  const KesDOGElements::Index computer = elements.Append(u"Computer");
  elements.AddAttribute(computer, u"Name", QString(4096, u'x'));
  Counting given, heap;
  std::pmr::memory_resource* const before = std::pmr::set_default_resource(&heap);
  const KesDOGElements tight = elements.Tight(&given);
  std::pmr::set_default_resource(before);
  EXPECT_GE(given.taken, 4096u);
  EXPECT_EQ(heap.taken, 0u);
}

TEST_F(KesDOGTest, ValuesRoundTripThroughAFileAndThroughAString) {
  const std::u16string path = Path(u"values.xml");
  KesDOG doc;
  KESDOG_INIT init = WriteInit(path, "  name\twith\r\nbreaks ");
  init.prologDescription = "\r\n";
  ASSERT_EQ(doc.InitializeWrite(init), ERROR_SUCCESS);
  const LONG table = doc.InsertObject(u"Values", 0);
  ASSERT_NE(table, 0);
  for (const QString& value : kValues) {
    const LONG row = doc.InsertObject(u"Row", table);
    ASSERT_EQ(doc.AddAttribute(row, u"Value", W(value)), ERROR_SUCCESS);
    ASSERT_EQ(doc.AddProperty(row, u"Text", W(value)), ERROR_SUCCESS);
  }
  const QString indented = doc.GetXMLstring(0, 1), raw = doc.GetXMLstring(0, 0);
  ASSERT_EQ(doc.Close(), ERROR_SUCCESS);

  KesDOG fromFile, fromIndented, fromRaw;
  ASSERT_EQ(fromFile.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  ASSERT_EQ(fromIndented.InitializeReadXMLstring(W(indented)), ERROR_SUCCESS);
  ASSERT_EQ(fromRaw.InitializeReadXMLstring(W(raw)), ERROR_SUCCESS);
  for (KesDOG* back : {&fromFile, &fromIndented, &fromRaw}) {
    QString name, description;
    ASSERT_TRUE(back->GetPrologName(&name));
    ASSERT_TRUE(back->GetPrologDescription(&description));
    EXPECT_EQ(name, "  name\twith\r\nbreaks ");
    EXPECT_EQ(description, "\r\n");
    LONG values = 0;
    ASSERT_TRUE(back->GetObjectW(&values, u"Values", 0, 1));
    std::vector<LONG> rows;
    ASSERT_TRUE(back->GetObjects(&rows, u"Row", values, 0));
    ASSERT_EQ(rows.size(), std::size(kValues));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      QString attribute, text;
      EXPECT_TRUE(back->GetAttribute(rows[i], u"Value", &attribute));
      EXPECT_TRUE(back->GetProperty(rows[i], u"Text", &text));
      EXPECT_EQ(attribute, kValues[i]);
      EXPECT_EQ(text, kValues[i]);
    }
  }
}

TEST_F(KesDOGTest, CharactersXmlCannotCarryAreRefusedAndNothingUnreadableIsWritten) {
  const std::u16string path = Path(u"refused.xml");
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(path)), ERROR_SUCCESS);
  const LONG node = doc.InsertObject(u"Node", 0);
  for (const char16_t* value :
       {u"a\x01" u"b", u"\x1F", u"abcd\x1F", u"abcdefgh\x01", u"abcd\xD800" u"efgh", u"lone \xD800 high",
        u"lone \xDC00 low", u"\xFFFE", u"\xFFFF"}) {
    SCOPED_TRACE(Q(value).toStdString());
    EXPECT_EQ(doc.AddProperty(node, u"P", value), ERROR_INVALID_DATA);
    EXPECT_EQ(doc.AddAttribute(node, u"A", value), ERROR_INVALID_DATA);
    EXPECT_EQ(doc.SetProperty(node, u"S", value), ERROR_INVALID_DATA);
    const KesDOGAttributes attributes{{"ok", "fine"}, {"bad", Q(value)}};
    EXPECT_EQ(doc.AddProperty(node, u"WithAttributes", u"x", &attributes), ERROR_INVALID_DATA);
    EXPECT_EQ(doc.AddProperty(node, u"Carriable", KesDOG::CarriableText(value).c_str()), ERROR_SUCCESS);
  }
  KESDOG_INIT badProlog = WriteInit(Path(u"other.xml"), Q(u"x\x02"));
  KesDOG other;
  EXPECT_EQ(other.InitializeWrite(badProlog), ERROR_INVALID_DATA);

  EXPECT_EQ(doc.AddProperty(node, u"Kept", u"yes"), ERROR_SUCCESS);
  ASSERT_EQ(doc.Close(), ERROR_SUCCESS);
  KesDOG back;
  ASSERT_EQ(back.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  std::vector<LONG> nodes;
  ASSERT_TRUE(back.GetObjects(&nodes, u"Node", 0, 0));
  QString kept;
  EXPECT_TRUE(back.GetProperty(nodes[0], u"Kept", &kept));
  EXPECT_EQ(kept, "yes");
  EXPECT_FALSE(back.GetProperty(nodes[0], u"WithAttributes", &kept));
  EXPECT_FALSE(back.GetProperty(nodes[0], u"S", &kept));
  EXPECT_FALSE(back.GetProperty(nodes[0], u"P", &kept));
}

// A document written elsewhere may hold what XML cannot carry; the parser lets it through, so each such
// character reads as U+FFFD, and whatever is read can be written again instead of being refused there.
TEST_F(KesDOGTest, ValuesReadHoldOnlyWhatADocumentCanBeGivenAgain) {
  const std::u16string path = Path(u"foreign.xml");
  Put(File(path),
      "<?xml version=\"1.0\"?>\n<Root><Node A=\"x&#2;y\">10.0.0.\x19</Node>"
      "<Other>lone &#xD800; and \xF0\x9F\x98\x80 kept</Other></Root>");
  KesDOG read;
  ASSERT_EQ(read.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  QString text, attribute, other, name;
  EXPECT_TRUE(read.GetProperty(0, u"Node", &text));
  EXPECT_TRUE(read.GetProperty(0, u"Other", &other));
  LONG node = 0;
  ASSERT_TRUE(read.GetObjectW(&node, u"Node", 0, 0));
  EXPECT_TRUE(read.GetAttribute(node, u"A", &attribute));
  KesDOGAttributes attributes;
  QString whole;
  EXPECT_EQ(read.GetObjectValues(node, &name, &whole, &attributes, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(text, Q(u"10.0.0.\uFFFD"));
  EXPECT_EQ(whole, text);
  EXPECT_EQ(attribute, Q(u"x\uFFFDy"));
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].second, attribute);
  // The parser spells a surrogate's reference in three bytes that UTF-8 has no reading for.
  EXPECT_EQ(other, Q(u"lone \uFFFD\uFFFD\uFFFD and \xD83D\xDE00 kept"));

  KesDOG written;
  ASSERT_EQ(written.InitializeWrite(WriteInit(Path(u"again.xml"))), ERROR_SUCCESS);
  const LONG again = written.InsertObject(u"Node", 0);
  const KesDOGAttributes carried{{"A", attribute}};
  EXPECT_EQ(written.AddProperty(again, u"Text", W(text), &carried), ERROR_SUCCESS);
  EXPECT_EQ(written.AddProperty(again, u"Other", W(other)), ERROR_SUCCESS);
  EXPECT_EQ(written.Close(), ERROR_SUCCESS);
}

// What a read document holds goes on into a written one, copied or written back, as text XML can carry
// in valid UTF-8: nothing there may make the written file one no reader takes.
TEST_F(KesDOGTest, ACopyOfWhatWasReadIsWrittenAsValidXml) {
  KesDOG read;
  ASSERT_EQ(read.InitializeReadXMLstring(u"<r><a x=\"&#1;\">p&#xD800;q&#xFFFE;z<![CDATA[c\x02d]]></a></r>"),
            ERROR_SUCCESS);
  LONG a = 0;
  ASSERT_TRUE(read.GetObjectW(&a, u"a", 0, 0));
  const std::u16string path = Path(u"copied.xml");
  KesDOG written;
  ASSERT_EQ(written.InitializeWrite(WriteInit(path)), ERROR_SUCCESS);
  EXPECT_NE(written.InsertObjectCopy(&read, a, 0), 0);
  ASSERT_EQ(written.Close(), ERROR_SUCCESS);
  const std::string bytes = Bytes(File(path));
  EXPECT_EQ(kes::text::toUtf8(kes::text::toUtf16(bytes)), bytes);  // valid UTF-8
  EXPECT_EQ(bytes.find("&#0"), std::string::npos);
  EXPECT_NE(bytes.find("<a x=\"\xEF\xBF\xBD\">p\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDq\xEF\xBF\xBDz"), std::string::npos)
      << bytes;
  KesDOG again;
  ASSERT_EQ(again.InitializeReadXML(path.c_str(), 0), ERROR_SUCCESS);
  EXPECT_EQ(again.GetXMLstring(0, 0), read.GetXMLstring(0, 0).replace("<r>", "<KesDOG Name=\"Daily check\" Description=\"\">")
                                          .replace("</r>", "</KesDOG>"));
}

// A reference to no character would read as a NUL that ends its value there, losing what follows without
// a word: such a text is refused, and only a reference is, not the same letters in a CDATA section.
TEST_F(KesDOGTest, AReferenceToNoCharacterIsAParseError) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc Name=\"kept\"/>"), ERROR_SUCCESS);
  const char16_t* refused[] = {
      u"<r><a>q&#0;z</a></r>",         u"<r><a x=\"q&#0;z\"/></r>",  u"<r>&#x0000;</r>",
      u"<r>&#x110000;</r>",            u"<r>&#4294967296;</r>",       u"<r>&#x100000041;</r>",
  };
  for (const char16_t* text : refused) {
    SCOPED_TRACE(Q(text).toStdString());
    EXPECT_EQ(doc.InitializeReadXMLstring(text), ERROR_XML_PARSE_ERROR);
    EXPECT_FALSE(doc.ParseError().empty());
  }
  QString name;
  EXPECT_TRUE(doc.GetPrologName(&name));
  EXPECT_EQ(name, "kept");

  const struct {
    const char16_t* text;
    const char* value;
  } kept[] = {
      {u"<r><a><![CDATA[q&#0;z]]></a></r>", "q&#0;z"},
      {u"<r><a>&amp;#0;</a></r>", "&#0;"},
      {u"<r><a>&#X0;</a></r>", "&#X0;"},
      {u"<r><a>&#10;&#x10FFFF;</a></r>", "\n\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(Q(c.text).toStdString());
    ASSERT_EQ(doc.InitializeReadXMLstring(c.text), ERROR_SUCCESS);
    QString value;
    EXPECT_TRUE(doc.GetProperty(0, u"a", &value));
    EXPECT_EQ(value, QString::fromUtf8(c.value));
  }

  const std::u16string path = Path(u"utf16.xml");
  const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><a>q&#0;z</a></r>";
  Put(File(path), Utf16File(text));
  EXPECT_EQ(doc.InitializeReadXML(path.c_str(), 0), ERROR_XML_PARSE_ERROR);
}

// A value a comment, a processing instruction or a CDATA section cuts into pieces is read whole, in
// every call that reads an element's text, not as its first piece.
TEST_F(KesDOGTest, AValueCutIntoPiecesIsReadWhole) {
  const struct {
    const char16_t* text;
    const char16_t* value;
    LONG number;
  } cases[] = {
      {u"<R><P>12</P></R>", u"12", 12},
      {u"<R><P>1<!--x-->2</P></R>", u"12", 12},
      {u"<R><P>1<?pi x?>2</P></R>", u"12", 12},
      {u"<R><P>1<![CDATA[2]]></P></R>", u"12", 12},
      {u"<R><P><![CDATA[-]]>4<!--x-->2</P></R>", u"-42", -42},
      // Text among elements is no value: its first piece, as it always read.
      {u"<R><P>1<X/>2</P></R>", u"1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.text));
    KesDOG doc;
    ASSERT_EQ(doc.InitializeReadXMLstring(c.text), ERROR_SUCCESS);
    QString value, text;
    LONG number = 0, node = 0;
    EXPECT_TRUE(doc.GetProperty(0, u"P", &value));
    EXPECT_TRUE(doc.GetProperty(0, u"P", &number));
    ASSERT_TRUE(doc.GetObjectW(&node, u"P", 0, 0));
    EXPECT_EQ(doc.GetObjectValues(node, nullptr, &text, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(value, Q(c.value));
    EXPECT_EQ(text, Q(c.value));
    EXPECT_EQ(number, c.number);
    EXPECT_TRUE(KesDOG::XMLtoText(&doc, node, u"", 0, 0, u":", nullptr, nullptr).contains(Q(c.value)));
  }
}

TEST(KesDOGCarriableText, ReplacesEachCharacterXmlCannotCarryAndKeepsTheRest) {
  using namespace std::string_view_literals;
  const struct {
    std::u16string_view in, out;
  } cases[] = {
      {u""sv, u""sv},
      {u"plain \u00E9\t\n\r"sv, u"plain \u00E9\t\n\r"sv},
      {u"CPU\x01X"sv, u"CPU\uFFFDX"sv},
      {u"\x1F\x00\x08"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {u"\xFFFE\xFFFF\xFFFD"sv, u"\uFFFD\uFFFD\uFFFD"sv},
      {u"pair \xD83D\xDE00 kept"sv, u"pair \xD83D\xDE00 kept"sv},
      {u"lone \xD800 high, \xDC00 low, \xD800"sv, u"lone \uFFFD high, \uFFFD low, \uFFFD"sv},
      {u"high \xD800\xD800\xDC00"sv, u"high \uFFFD\xD800\xDC00"sv},
  };
  for (const auto& c : cases) {
    const std::u16string in(c.in);
    SCOPED_TRACE(Q(in.c_str()).toStdString());
    EXPECT_EQ(KesDOG::CarriableText(c.in), c.out);
  }
}

TEST_F(KesDOGTest, EightThreadsInsertIntoOneDocumentAndEveryElementComesBackInOrder) {
  const std::u16string path = Path(u"threads.xml");
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(path)), ERROR_SUCCESS);
  const LONG nodes = doc.InsertObject(u"Nodes", 0);
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::vector<std::pair<LONG, QString>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const QString name = QString("t%1-%2").arg(t).arg(i);
        const LONG node = doc.InsertObject(u"Computer", nodes);
        if (node == 0 || doc.AddAttribute(node, u"Name", W(name)) || doc.AddAttribute(node, u"Source", u"KESTRAVA") ||
            doc.AddProperty(node, u"Operating System", W(name + " OS")) || doc.AddProperty(node, u"Index", LONG{i}) ||
            doc.CloseHandle(node))
          return;
        made[t].emplace_back(node, name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::pair<LONG, QString>> all;
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    all.insert(all.end(), list.begin(), list.end());
  }
  // A handle is issued with its element, under the same lock: handle order is insertion order.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(doc.Close(), ERROR_SUCCESS);

  KesDOG back;
  ASSERT_EQ(back.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  LONG top = 0;
  ASSERT_TRUE(back.GetObjectW(&top, u"Nodes", 0, 1));
  std::vector<LONG> children;
  ASSERT_TRUE(back.GetObjects(&children, nullptr, top, 0));
  ASSERT_EQ(children.size(), all.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    QString name, system;
    LONG index = -1;
    ASSERT_TRUE(back.GetAttribute(children[i], u"Name", &name));
    ASSERT_EQ(name, all[i].second) << "at " << i;
    ASSERT_TRUE(back.GetProperty(children[i], u"Operating_System", &system));
    ASSERT_EQ(system, name + " OS");
    ASSERT_TRUE(back.GetProperty(children[i], u"Index", &index));
    ASSERT_EQ(index, name.section('-', 1).toInt());
  }
}

// Node threads handing one shared set of literal attributes: the writer only reads the callers' texts, and
// a literal's must not be copied into behind its owner's back while other threads read it.
TEST_F(KesDOGTest, ThreadsSharingOneLiteralAttributeSetWriteEveryPropertyWithIt) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", QStringLiteral("Shared"))), ERROR_SUCCESS);
  const KesDOGAttributes attributes{{QStringLiteral("Category"), QStringLiteral("Disk")},
                                    {QStringLiteral("Historical"), QStringLiteral("1")}};
  constexpr int kThreads = 8, kEach = 200;
  std::vector<LONG> nodes(kThreads);
  for (LONG& node : nodes) node = doc.InsertObject(u"Computer", 0);
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i)
        if (doc.AddProperty(nodes[t], u"Volume", LONG{i}, &attributes) != ERROR_SUCCESS) ++failed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  for (const auto& [name, value] : attributes) {
    EXPECT_FALSE(name.data_ptr().isMutable()) << name.toStdString();
    EXPECT_FALSE(value.data_ptr().isMutable()) << value.toStdString();
  }
  for (const LONG node : nodes) {
    std::vector<LONG> volumes;
    ASSERT_TRUE(doc.GetObjects(&volumes, u"Volume", node, 0));
    ASSERT_EQ(volumes.size(), static_cast<std::size_t>(kEach));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      KesDOGAttributes back;
      QString text;
      ASSERT_EQ(doc.GetObjectValues(volumes[i], nullptr, &text, &back, nullptr), ERROR_SUCCESS);
      ASSERT_EQ(text, QString::number(i));
      ASSERT_EQ(back, attributes);
    }
  }
}

TEST_F(KesDOGTest, CopiesInOppositeDirectionsDoNotDeadlock) {
  KesDOG a, b;
  KESDOG_INIT init = WriteInit(u"");
  ASSERT_EQ(a.InitializeWrite(init), ERROR_SUCCESS);
  ASSERT_EQ(b.InitializeWrite(init), ERROR_SUCCESS);
  const LONG fromA = a.InsertObject(u"FromA", 0), fromB = b.InsertObject(u"FromB", 0);
  ASSERT_EQ(a.AddProperty(fromA, u"Deep", u"a"), ERROR_SUCCESS);
  ASSERT_EQ(b.AddProperty(fromB, u"Deep", u"b"), ERROR_SUCCESS);
  constexpr int kCopies = 2000;
  auto copier = [](KesDOG* to, KesDOG* from, LONG handle) {
    int done = 0;
    for (int i = 0; i < kCopies; ++i) {
      const LONG copy = to->InsertObjectCopy(from, handle, 0);
      done += copy != 0 && to->CloseHandle(copy) == ERROR_SUCCESS;
    }
    return done;
  };
  auto one = std::async(std::launch::async, copier, &a, &b, fromB);
  auto two = std::async(std::launch::async, copier, &b, &a, fromA);
  ASSERT_EQ(one.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  ASSERT_EQ(two.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  EXPECT_EQ(one.get(), kCopies);
  EXPECT_EQ(two.get(), kCopies);
  std::vector<LONG> copies;
  ASSERT_TRUE(a.GetObjects(&copies, u"FromB", 0, 0));
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kCopies));
  QString deep;
  EXPECT_TRUE(a.GetProperty(copies.back(), u"Deep", &deep));
  EXPECT_EQ(deep, "b");
}

TEST_F(KesDOGTest, CopyingAnElementIntoItsOwnSubtreeCopiesItOnce) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"")), ERROR_SUCCESS);
  const LONG outer = doc.InsertObject(u"Outer", 0);
  const LONG inner = doc.InsertObject(u"Inner", outer);
  ASSERT_EQ(doc.AddProperty(inner, u"Leaf", u"1"), ERROR_SUCCESS);
  const LONG copy = doc.InsertObjectCopy(&doc, outer, inner);
  ASSERT_NE(copy, 0);
  EXPECT_EQ(doc.GetXMLstring(outer, 0),
            "<Outer><Inner><Leaf>1</Leaf><Outer><Inner><Leaf>1</Leaf></Inner></Outer></Inner></Outer>");
  EXPECT_EQ(doc.WriteError(), DWORD{ERROR_SUCCESS});
  EXPECT_EQ(doc.InsertObjectCopy(&doc, 999999, 0), 0);
  EXPECT_EQ(kes::win32::getLastError(), ERROR_INVALID_HANDLE);
  // A writer that checks the document once before closing it sees the copy that was not made.
  EXPECT_EQ(doc.WriteError(), DWORD{ERROR_INVALID_HANDLE});
  EXPECT_EQ(doc.InsertObjectCopy(nullptr, outer, 0), 0);
  EXPECT_EQ(doc.WriteError(), DWORD{ERROR_INVALID_HANDLE});
}

// The layout other code relies on: renaming a scope action replaces these very substrings in its file.
TEST_F(KesDOGTest, TheFileLayoutMatchesTheGoldenFile) {
  const std::u16string path = Path(u"Daily check.ksa");
  KesDOG doc;
  KESDOG_INIT init = WriteInit(path);
  init.prologDescription = "Checks every morning";
  ASSERT_EQ(doc.InitializeWrite(init), ERROR_SUCCESS);
  const LONG version = doc.InsertObject(u"saoVersion", 0);
  ASSERT_EQ(doc.AddAttribute(version, u"fileFormat", u"3.00"), ERROR_SUCCESS);
  const LONG output = doc.InsertObject(u"Output", 0);
  ASSERT_EQ(doc.AddProperty(output, u"OutputFolder", u"C:\\Reports\\Daily check"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(output, u"ConvertType", LONG{2}), ERROR_SUCCESS);
  const LONG history = doc.InsertObject(u"History", 0);
  ASSERT_EQ(doc.AddProperty(history, u"ConsoleLog", u"C:\\Reports\\Daily check\\Console - Daily check.txt"),
            ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(history, u"TextReport", u"C:\\Reports\\Daily check\\Text_Format\\Daily check.txt"),
            ERROR_SUCCESS);
  const KesDOGAttributes attributes{{"Category", "Schedule"}, {"Enabled", "1"}};
  ASSERT_EQ(doc.AddProperty(history, u"TaskTitle", u"Kestrava Scope Action - Daily check", &attributes),
            ERROR_SUCCESS);
  const LONG empty = doc.InsertObject(u"Schedule", 0);
  ASSERT_EQ(doc.AddProperty(empty, u"Blank", u""), ERROR_SUCCESS);
  ASSERT_EQ(doc.Close(), ERROR_SUCCESS);

  const std::string written = Bytes(File(path));
  EXPECT_EQ(written, Bytes(KES_KESDOG_GOLDEN));
  for (const char* piece : {"Name=\"Daily check\"", "\\Daily check<", "\\Daily check\\Console - Daily check.txt<",
                            "\\Daily check\\Text_Format\\Daily check.txt<", ">Kestrava Scope Action - Daily check<"})
    EXPECT_NE(written.find(piece), std::string::npos) << piece;
}

TEST_F(KesDOGTest, EncryptedFileOpensWithItsPassPhraseOnly) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", "Batch")), ERROR_SUCCESS);
  const LONG package = doc.InsertObject(u"bPackage", 0);
  ASSERT_EQ(doc.AddProperty(package, u"scriptPath", u"C:\\Scripts\\cleanup.cmd"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(package, u"padding", W(QString(6000, u'p'))), ERROR_SUCCESS);  // several blocks
  const std::string plain = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doc.GetXMLstring(0, 1).toStdString();

  // The whole-file cipher: every 4064 plain bytes encrypted on their own.
  CCryptorHandle cipher;
  ASSERT_TRUE(cipher.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(u"7B2D9C40A8F6E5D")).IsSuccess());
  std::string sealed;
  for (std::size_t at = 0; at < plain.size(); at += 4064) {
    const std::string block = plain.substr(at, 4064);
    CoreObjects::OMemObject buffer;
    buffer.SetData(block.data(), block.size());
    ASSERT_TRUE(cipher.Encrypt(buffer).IsSuccess());
    sealed.append(reinterpret_cast<const char*>(buffer.Bytes()), buffer.GetSize());
  }
  ASSERT_GT(sealed.size(), 4080u);
  const std::u16string path = Path(u"template.kbt");
  Put(File(path), sealed);

  KesDOG back;
  ASSERT_EQ(back.InitializeReadXMLCrypt(path.c_str(), u"7B2D9C40A8F6E5D", CRYPT_KEY_MD5, 1), ERROR_SUCCESS);
  LONG found = 0;
  ASSERT_TRUE(back.GetObjectW(&found, u"bPackage", 0, 1));
  QString script;
  EXPECT_TRUE(back.GetProperty(found, u"scriptPath", &script));
  EXPECT_EQ(script, "C:\\Scripts\\cleanup.cmd");

  KesDOG wrong;
  EXPECT_NE(wrong.InitializeReadXMLCrypt(path.c_str(), u"not the phrase", CRYPT_KEY_MD5, 0), ERROR_SUCCESS);
  EXPECT_FALSE(wrong.GetObjectW(&found, u"bPackage", 0, 1));
  EXPECT_EQ(wrong.InitializeReadXMLCrypt(u"C:\\Documents\\missing.kbt", u"x", CRYPT_KEY_MD5, 0), ERROR_FILE_NOT_FOUND);
}

TEST_F(KesDOGTest, WithoutCloseTheOldFileStays) {
  const std::u16string path = Path(u"kept.xml");
  {
    KesDOG first;
    ASSERT_EQ(first.InitializeWrite(WriteInit(path, "first")), ERROR_SUCCESS);
    ASSERT_EQ(first.Close(), ERROR_SUCCESS);
  }
  const std::string old = Bytes(File(path));
  {
    KesDOG second;
    ASSERT_EQ(second.InitializeWrite(WriteInit(path, "second")), ERROR_SUCCESS);
    second.InsertObject(u"Lost", 0);
    EXPECT_EQ(Bytes(File(path)), old);  // nothing is written before Close
  }
  EXPECT_EQ(Bytes(File(path)), old);

  // A failed Close keeps the document and the old file; the next Close writes.
  KesDOG third;
  const std::u16string moved = Path(u"sub\\later.xml");
  ASSERT_EQ(third.InitializeWrite(WriteInit(moved, "third")), ERROR_SUCCESS);
  ASSERT_NE(third.InsertObject(u"Kept", 0), 0);
  std::filesystem::remove_all(File(moved).parent_path());
  EXPECT_EQ(third.Close(), ERROR_PATH_NOT_FOUND);
  std::filesystem::create_directories(File(moved).parent_path());
  ASSERT_EQ(third.Close(), ERROR_SUCCESS);
  KesDOG back;
  ASSERT_EQ(back.InitializeReadXML(moved.c_str(), 1), ERROR_SUCCESS);
  LONG kept = 0;
  EXPECT_TRUE(back.GetObjectW(&kept, u"Kept", 0, 1));
  const auto files = std::distance(std::filesystem::directory_iterator(File(moved).parent_path()), {});
  EXPECT_EQ(files, 1);  // no temporary file left behind

  KesDOG nowhere;
  EXPECT_EQ(nowhere.InitializeWrite(WriteInit(u"C:\\No such folder\\x.xml")), ERROR_PATH_NOT_FOUND);
  KESDOG_INIT unset;
  EXPECT_EQ(nowhere.InitializeWrite(unset), ERROR_INVALID_PARAMETER);  // mode 2 as constructed
}

TEST_F(KesDOGTest, ADocumentIsNeverWrittenThroughALinkSwappedInAfterItsCheck) {
  const std::u16string path = Path(u"Swap\\out.xml");
  const std::filesystem::path folder = File(path).parent_path();
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directories(outside);
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(path)), ERROR_SUCCESS);
  ASSERT_NE(doc.InsertObject(u"Kept", 0), 0);
  {
    // Only swapped by hand, once the path was checked.
    kes::testing::SwapAfterCheck swap(folder, outside, root_ / "never checked");
    swap.swap();
    EXPECT_EQ(doc.Close(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
  // The document waits for a Close that can write it where it was checked.
  ASSERT_EQ(doc.Close(), ERROR_SUCCESS);
  KesDOG back;
  ASSERT_EQ(back.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  LONG kept = 0;
  EXPECT_TRUE(back.GetObjectW(&kept, u"Kept", 0, 1));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(KesDOGTest, MalformedInputGivesAParseErrorAndKeepsTheOpenDocument) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc Name=\"kept\"><A/></Doc>"), ERROR_SUCCESS);
  LONG a = 0;
  ASSERT_TRUE(doc.GetObjectW(&a, u"A", 0, 1));
  const char16_t* malformed[] = {
      u"", u"not xml", u"<a>", u"<a></b>", u"<?xml version=\"1.0\"?>", u"<a><!-- open comment</a>",
      u"<a attr=novalue/>", u"</a>", u"<a><![CDATA[open</a>", u"<a b=\"unterminated/>",
  };
  for (const char16_t* text : malformed) {
    SCOPED_TRACE(Q(text).toStdString());
    EXPECT_EQ(doc.InitializeReadXMLstring(text), ERROR_XML_PARSE_ERROR);
  }
  QString name;
  EXPECT_TRUE(doc.GetPrologName(&name));
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(doc.GetObjectHasChild(0));
  EXPECT_EQ(doc.InitializeReadXMLstring(nullptr), ERROR_INVALID_PARAMETER);

  const std::u16string path = Path(u"utf16.xml");
  const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Doc Name=\"\u00E9t\u00E9 \U0001F600\"/>";
  Put(File(path), Utf16File(text));
  ASSERT_EQ(doc.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  EXPECT_TRUE(doc.GetPrologName(&name));
  EXPECT_EQ(name, Q(u"\u00E9t\u00E9 \U0001F600"));
  EXPECT_FALSE(doc.GetPrologDescription(&name));
  Put(File(path), "<unclosed>");
  EXPECT_EQ(doc.InitializeReadXML(path.c_str(), 1), ERROR_XML_PARSE_ERROR);
  EXPECT_EQ(doc.InitializeReadXML(u"C:\\Documents\\missing.xml", 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(doc.InitializeReadXML(u"C:\\Documents", 1), ERROR_ACCESS_DENIED);
  // A pipe in a document's place is refused at once, not read until a writer comes.
  const std::u16string pipe = Path(u"pipe.xml");
  ASSERT_EQ(::mkfifo(File(pipe).c_str(), 0600), 0);
  EXPECT_EQ(doc.InitializeReadXML(pipe.c_str(), 1), ERROR_ACCESS_DENIED);
  std::filesystem::remove(File(pipe));
  EXPECT_TRUE(doc.GetPrologName(&name));
  EXPECT_EQ(name, Q(u"\u00E9t\u00E9 \U0001F600"));
}

TEST_F(KesDOGTest, ARefusedTextSaysWhereAndWhy) {
  const struct {
    const char16_t* text;
    const char* error;
  } cases[] = {
      {u"<Doc>\n\t<A>1</A>\n\t<B>", "line 3, column 4: Start-end tags mismatch"},
      {u"<Doc>\n\t<A>1</B>\n</Doc>", "line 2, column 8: Start-end tags mismatch"},
      {u"<Doc>\n  <\u00E9t\u00E9 a=1/>", "line 2, column 10: Error parsing element attribute"},
      {u"<Doc>\n<!-- open", "line 2, column 9: Error parsing comment"},
      {u"", "line 1, column 1: No document element found"},
  };
  KesDOG doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(Q(c.text).toStdString());
    EXPECT_EQ(doc.InitializeReadXMLstring(c.text), ERROR_XML_PARSE_ERROR);
    EXPECT_EQ(doc.ParseError(), c.error);
  }
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc/>"), ERROR_SUCCESS);
  EXPECT_EQ(doc.ParseError(), "");

  // A file in UTF-16 is parsed from a converted copy, whose offsets are not the file's: the cause alone.
  const std::u16string path = Path(u"cut16.xml");
  std::string bytes = "\xFF\xFE";
  for (char16_t c : std::u16string(u"<Doc>\n<A>")) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  Put(File(path), bytes);
  EXPECT_EQ(doc.InitializeReadXML(path.c_str(), 1), ERROR_XML_PARSE_ERROR);
  EXPECT_EQ(doc.ParseError(), "Start-end tags mismatch");
}

// A name that is no UTF-8 could not be looked up by what it reads as, and made readable it could become
// another's: the document is refused and the one open before stays.
TEST_F(KesDOGTest, ANameThatIsNoUtf8IsRefused) {
  const std::string cases[] = {
      "<Root><Obj\xFF a\xFE=\"1\"/></Root>",
      "<Root><Obj\xFF/></Root>",
      "<Root><Obj a\xC0\x80=\"1\"/></Root>",
      "<Root a\xED\xA0\x80=\"1\"/>",
  };
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Root Name=\"kept\"/>"), ERROR_SUCCESS);
  const std::u16string path = Path(u"names.xml");
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    Put(File(path), bytes);
    EXPECT_EQ(doc.InitializeReadXML(path.c_str(), 1), ERROR_XML_PARSE_ERROR);
    EXPECT_EQ(doc.ParseError(), "a name that is no UTF-8");
    QString name;
    EXPECT_TRUE(doc.GetPrologName(&name));
    EXPECT_EQ(name, "kept");
  }
  Put(File(path), "<Root Name=\"\xC3\xA9t\xC3\xA9\"><\xC3\x89l\xC3\xA9ment \xC3\xA0=\"1\"/></Root>");
  ASSERT_EQ(doc.InitializeReadXML(path.c_str(), 1), ERROR_SUCCESS);
  EXPECT_EQ(doc.ParseError(), "");
}

// Loads on one thread while another reads why the last one was refused.
// The first fault found in a tree is the one answered: a text that then finds no memory to be made
// readable does not turn a refused name into a memory failure still explained by the name.
TEST_F(KesDOGTest, ANameRefusedBeforeATextFindsNoMemoryStaysTheError) {
  // Each 0xFF becomes a three-byte replacement: the text made readable needs more than the cap below,
  // the file as read less.
  const std::string bytes = "<Root><Obj\xFF/><T>" + std::string(200000, '\xFF') + "</T></Root>";
  const std::u16string path = Path(u"names.xml");
  Put(File(path), bytes);
  KesDOG doc;
  pugi::set_memory_management_functions([](std::size_t size) { return size > (1u << 19) ? nullptr : std::malloc(size); },
                                        std::free);
  const DWORD answer = doc.InitializeReadXML(path.c_str(), 1);
  pugi::set_memory_management_functions(std::malloc, std::free);
  EXPECT_EQ(answer, ERROR_XML_PARSE_ERROR);
  EXPECT_EQ(doc.ParseError(), "a name that is no UTF-8");
}

TEST_F(KesDOGTest, TheParseErrorIsReadWhileAnotherThreadLoads) {
  const char16_t* const refused[] = {u"<Doc><A></Doc>", u"<Doc>\n<B>"};
  std::vector<std::string> known{""};
  for (const char16_t* text : refused) {
    KesDOG alone;
    ASSERT_EQ(alone.InitializeReadXMLstring(text), ERROR_XML_PARSE_ERROR);
    known.push_back(alone.ParseError());
  }
  KesDOG doc;
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(doc.InitializeReadXMLstring(refused[i % 2]), ERROR_XML_PARSE_ERROR);
      EXPECT_EQ(doc.InitializeReadXMLstring(u"<Doc/>"), ERROR_SUCCESS);
    }
    done = true;
  });
  while (!done.load()) {
    const std::string error = doc.ParseError();
    EXPECT_NE(std::find(known.begin(), known.end(), error), known.end()) << error;
  }
  loader.join();
}

TEST_F(KesDOGTest, HandlesAreNeverReusedAndStaleOnesAreRefused) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"")), ERROR_SUCCESS);
  const LONG parent = doc.InsertObject(u"Parent", 0);
  const LONG child = doc.InsertObject(u"Child", parent);
  const LONG grandchild = doc.InsertObject(u"Grandchild", child);
  const LONG sibling = doc.InsertObject(u"Sibling", 0);
  LONG again = 0;
  ASSERT_TRUE(doc.GetObjectW(&again, u"Child", parent, 1));
  EXPECT_NE(again, child);  // a second handle to the same element

  ASSERT_EQ(doc.RemoveAllChilds(parent), ERROR_SUCCESS);
  for (LONG stale : {child, grandchild, again}) {
    SCOPED_TRACE(stale);
    EXPECT_EQ(doc.AddAttribute(stale, u"x", u"y"), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(doc.GetObjectHasChild(stale));
    EXPECT_EQ(doc.InsertObject(u"New", stale), 0);
    EXPECT_EQ(kes::win32::getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(doc.CloseHandle(stale), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(doc.GetXMLstring(stale, 0).isEmpty());
  }
  EXPECT_EQ(doc.AddAttribute(parent, u"still", u"open"), ERROR_SUCCESS);
  EXPECT_EQ(doc.AddAttribute(sibling, u"still", u"open"), ERROR_SUCCESS);
  EXPECT_EQ(doc.CloseHandle(sibling), ERROR_SUCCESS);
  EXPECT_EQ(doc.CloseHandle(sibling), ERROR_INVALID_HANDLE);
  EXPECT_EQ(doc.CloseHandle(0), ERROR_SUCCESS);
  EXPECT_EQ(doc.CloseHandles({0, parent, sibling, 424242}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(doc.AddAttribute(parent, u"x", u"y"), ERROR_INVALID_HANDLE);  // closed by CloseHandles

  // A new document in the same object goes on counting.
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc><Parent/></Doc>"), ERROR_SUCCESS);
  EXPECT_EQ(doc.GetObjectHasChild(parent), false);
  LONG fresh = 0;
  ASSERT_TRUE(doc.GetObjectW(&fresh, u"Parent", 0, 1));
  EXPECT_GT(fresh, again);
  EXPECT_EQ(doc.Close(), ERROR_SUCCESS);
  EXPECT_EQ(doc.AddAttribute(fresh, u"x", u"y"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(doc.AddAttribute(0, u"x", u"y"), ERROR_INVALID_HANDLE);  // no document
}

// A property whose text finds no memory answers so, in its call and in WriteError, rather than success.
TEST_F(KesDOGTest, APropertyWhoseTextCannotBeStoredIsAFailure) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", "Props")), ERROR_SUCCESS);
  const LONG node = doc.InsertObject(u"Computer", 0);
  ASSERT_EQ(doc.SetProperty(node, u"Status", u"before"), ERROR_SUCCESS);
  const std::u16string large(std::size_t{1} << 20, u'x');
  pugi::set_memory_management_functions([](std::size_t size) { return size > (1u << 19) ? nullptr : std::malloc(size); },
                                        std::free);
  const DWORD answer = doc.SetProperty(node, u"Status", large.c_str());
  pugi::set_memory_management_functions(std::malloc, std::free);
  EXPECT_EQ(answer, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(doc.WriteError(), DWORD{ERROR_NOT_ENOUGH_MEMORY});
  EXPECT_EQ(doc.GetXMLstring(node, 0), "<Computer><Status/></Computer>");
}

TEST_F(KesDOGTest, PropertiesAttributesAndReads) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", "Props")), ERROR_SUCCESS);
  const LONG node = doc.InsertObject(u"Computer", 0);
  ASSERT_EQ(doc.AddAttribute(node, u"Name", u"PC1"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddAttribute(node, u"Source", u"KESTRAVA"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddAttribute(node, u"Name", u"PC2"), ERROR_SUCCESS);  // replaced in place
  ASSERT_EQ(doc.SetAttribute(node, u"Partial", u"0"), ERROR_SUCCESS);
  KesDOGAttributes attributes;
  QString name, text;
  bool children = true;
  ASSERT_EQ(doc.GetObjectValues(node, &name, &text, &attributes, &children), ERROR_SUCCESS);
  EXPECT_EQ(name, "Computer");
  EXPECT_TRUE(text.isEmpty());
  EXPECT_FALSE(children);
  EXPECT_EQ(attributes, (KesDOGAttributes{{"Name", "PC2"}, {"Source", "KESTRAVA"}, {"Partial", "0"}}));

  ASSERT_EQ(doc.SetProperty(node, u"Status", u"first"), ERROR_SUCCESS);
  ASSERT_EQ(doc.SetProperty(node, u"Status", LONG{-5}), ERROR_SUCCESS);
  KESTIMESTAMP stamp;
  stamp.SetString(u"20240229134530");
  ASSERT_EQ(doc.SetProperty(node, u"When", stamp), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(node, u"data_type", u"4294967295"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(node, u"Logged in users", u"anna"), ERROR_SUCCESS);
  ASSERT_EQ(doc.AddProperty(node, u"Logged in users", u"bert"), ERROR_SUCCESS);
  LONG number = 7;
  EXPECT_TRUE(doc.GetProperty(node, u"Status", &number));
  EXPECT_EQ(number, -5);
  EXPECT_TRUE(doc.GetProperty(node, u"data_type", &number));
  EXPECT_EQ(static_cast<ULONG>(number), 0xFFFFFFFFu);
  number = 7;
  EXPECT_FALSE(doc.GetProperty(node, u"Logged in users", &number));  // not a number
  EXPECT_FALSE(doc.GetProperty(node, u"Absent", &number));
  EXPECT_EQ(number, 7);
  text = "untouched";
  EXPECT_FALSE(doc.GetProperty(node, u"Absent", &text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(doc.GetProperty(node, u"Logged in users", &text));  // the first of two, found by either spelling
  EXPECT_EQ(text, "anna");
  EXPECT_TRUE(doc.GetProperty(node, u"When", &text));
  EXPECT_EQ(text.size(), 25);
  EXPECT_TRUE(text.startsWith("20240229134530.000000"));
  EXPECT_TRUE(doc.GetObjectHasChild(node));

  EXPECT_EQ(doc.GetXMLstring(node, 0),
            "<Computer Name=\"PC2\" Source=\"KESTRAVA\" Partial=\"0\"><Status>-5</Status><When>" + text +
                "</When><data_type>4294967295</data_type><Logged_in_users>anna</Logged_in_users>"
                "<Logged_in_users>bert</Logged_in_users></Computer>");

  std::vector<LONG> all = {99};
  ASSERT_TRUE(doc.GetObjects(&all, nullptr, node, 0));
  EXPECT_EQ(all.size(), 5u);
  EXPECT_FALSE(doc.GetObjects(&all, u"None", node, 0));
  EXPECT_TRUE(all.empty());
  LONG first = 0;
  ASSERT_TRUE(doc.GetObjectW(&first, nullptr, node, 1));
  ASSERT_EQ(doc.GetObjectValues(first, &name, &text, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "Status");
  EXPECT_EQ(text, "-5");
}

// Elements made ready outside the document land exactly as the one-by-one calls would place them.
TEST_F(KesDOGTest, AppendedElementsMatchTheOneByOneCalls) {
  KesDOG single, bulk;
  ASSERT_EQ(single.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);
  ASSERT_EQ(bulk.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);

  const LONG node = single.InsertObject(u"Computer", 0);
  single.AddAttribute(node, u"Name", u"PC1");
  single.AddAttribute(node, u"Source", u"");
  single.AddAttribute(node, u"Name", u"PC2");
  EXPECT_EQ(single.AddAttribute(node, u"Bad", u"\x0001"), static_cast<DWORD>(ERROR_INVALID_DATA));
  const KesDOGAttributes category{{"Category", "Disk"}, {"Historica Data", ""}};
  single.AddProperty(node, u"Free space", u"12 GB", &category);
  single.AddProperty(node, u"Empty", u"");
  single.AddProperty(node, u"Text", kValues[11].isEmpty() ? u"" : W(kValues[11]));

  KesDOGElements elements;
  const KesDOGElements::Index computer = elements.Append(u"Computer");
  elements.AddAttribute(computer, u"Name", u"PC1");
  elements.AddAttribute(computer, u"Source", u"");
  elements.AddAttribute(computer, u"Name", QString("PC2"));
  EXPECT_EQ(elements.AddAttribute(computer, u"Bad", u"\x0001"), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(elements.SetText(computer, u"\xFFFF"), static_cast<DWORD>(ERROR_INVALID_DATA));
  LONG handle = 0;
  ASSERT_EQ(bulk.AppendObjects(0, elements, &handle), ERROR_SUCCESS);
  ASSERT_NE(handle, 0);
  KesDOGElements values;
  // Whole or not at all: a value or text XML cannot carry adds nothing, and the next one goes in its place.
  const KesDOGElements::Text freeSpace[] = {{u"Category", u"Disk"}, {u"Historica Data", u""}};
  const KesDOGElements::Text badValue[] = {{u"Category", u"\x0002"}};
  EXPECT_EQ(values.AppendWhole(KesDOGElements::kTop, u"Bad", u"x", badValue), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(values.AppendWhole(KesDOGElements::kTop, u"Bad", u"\xD800", {}), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_TRUE(values.Empty());
  KesDOGElements::Index added = 99;
  ASSERT_EQ(values.AppendWhole(KesDOGElements::kTop, u"Free space", u"12 GB", freeSpace, &added), ERROR_SUCCESS);
  EXPECT_EQ(added, 0u);
  values.Append(u"Empty");
  EXPECT_EQ(values.AppendWhole(KesDOGElements::kTop, u"Bad", u"\x0003", {}), static_cast<DWORD>(ERROR_INVALID_DATA));
  values.SetText(values.Append(u"Text"), W(kValues[11]));
  ASSERT_EQ(bulk.AppendObjects(handle, values, nullptr, true), ERROR_SUCCESS);
  EXPECT_EQ(bulk.GetXMLstring(0, 1), single.GetXMLstring(0, 1));

  // The parent was released with the same call; a parent that is not open takes nothing and gives no handle.
  EXPECT_EQ(bulk.CloseHandle(handle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  const QString before = bulk.GetXMLstring(0, 0);
  EXPECT_EQ(bulk.WriteError(), DWORD{ERROR_SUCCESS});
  for (LONG parent : {handle, LONG{12345}}) {
    LONG last = 99;
    EXPECT_EQ(bulk.AppendObjects(parent, values, &last), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(last, 0);
  }
  EXPECT_EQ(bulk.GetXMLstring(0, 0), before);
  // A writer that checks the document once before closing it sees the elements that did not go in.
  EXPECT_EQ(bulk.WriteError(), DWORD{ERROR_INVALID_HANDLE});
  LONG none = 99;
  EXPECT_EQ(bulk.AppendObjects(0, KesDOGElements(), &none), ERROR_SUCCESS);
  EXPECT_EQ(none, 0);
}

// Names and values converted once go in as their texts would, and a value XML cannot carry is refused
// the same way, adding nothing.
TEST_F(KesDOGTest, WrittenNamesAndValuesGoInAsTheirTextsWould) {
  struct Case {
    const char16_t* name;
    const char16_t* text;
    std::vector<std::pair<const char16_t*, const char16_t*>> attributes;
    DWORD answer;
  };
  const Case cases[] = {
      {u"Free space", u"12 GB", {{u"Category", u"Disk"}, {u"Historica Data", u""}}, ERROR_SUCCESS},
      {u"1st value", u"x", {}, ERROR_SUCCESS},
      {u"Gr\u00F6\u00DFe", u"\u20AC 5 & <6>", {{u"Kategorie", u"\u00C4"}, {u"Kategorie", u"again"}}, ERROR_SUCCESS},
      {u"", u"", {{u"Category", u""}}, ERROR_SUCCESS},
      {u"Bad", u"x", {{u"Category", u"\x0002"}}, ERROR_INVALID_DATA},
      {u"Bad", u"\xD800", {}, ERROR_INVALID_DATA},
      {u"After", u"y", {{u"Category", u"Disk"}}, ERROR_SUCCESS},
  };
  KesDOGElements texts, written;
  for (const Case& c : cases) {
    std::vector<KesDOGElements::Text> plain;
    std::vector<std::pair<KesDOGElements::Written, KesDOGElements::Written>> made;
    for (const auto& [name, value] : c.attributes) {
      plain.emplace_back(name, value);
      made.emplace_back(KesDOGElements::Written::Name(name), KesDOGElements::Written::Value(value));
    }
    std::vector<KesDOGElements::WrittenText> attributes;
    for (const auto& [name, value] : made) attributes.emplace_back(&name, &value);
    KesDOGElements::Index fromTexts = 99, fromWritten = 99;
    EXPECT_EQ(texts.AppendWhole(KesDOGElements::kTop, c.name, c.text, plain, &fromTexts), c.answer) << Q(c.name).toStdString();
    EXPECT_EQ(written.AppendWhole(KesDOGElements::kTop, KesDOGElements::Written::Name(c.name), c.text, attributes,
                                  &fromWritten),
              c.answer)
        << Q(c.name).toStdString();
    EXPECT_EQ(fromWritten, fromTexts);
  }
  EXPECT_FALSE(KesDOGElements::Written::Value(u"\x0001").Usable());
  EXPECT_TRUE(KesDOGElements::Written::Value(u"").Usable());

  KesDOG fromTexts, fromWritten;
  ASSERT_EQ(fromTexts.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);
  ASSERT_EQ(fromWritten.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);
  ASSERT_EQ(fromTexts.AppendObjects(0, texts), ERROR_SUCCESS);
  ASSERT_EQ(fromWritten.AppendObjects(0, written), ERROR_SUCCESS);
  const QString document = fromWritten.GetXMLstring(0, 1);
  EXPECT_EQ(document, fromTexts.GetXMLstring(0, 1));
  EXPECT_TRUE(document.contains(QStringLiteral("<_1st_value>x</_1st_value>")));
  EXPECT_FALSE(document.contains(QStringLiteral("Bad")));
}

// A tree made ready outside the document goes in whole, and the handles reserved for its elements answer
// them from then on, and never before.
TEST_F(KesDOGTest, ReservedHandlesAnswerTheirElementsOnceTheTreeIsIn) {
  KesDOG single, bulk;
  ASSERT_EQ(single.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);
  const LONG early = bulk.ReserveHandle();
  ASSERT_EQ(bulk.InitializeWrite(WriteInit(u"", "Same")), ERROR_SUCCESS);

  const LONG pc = single.InsertObject(u"Computer", 0);
  single.AddAttribute(pc, u"Name", u"PC1");
  single.AddProperty(pc, u"First", u"1");
  const LONG share = single.InsertObject(u"Share", pc);
  single.AddProperty(share, u"Path", u"C:\\S1");
  const LONG nested = single.InsertObject(u"Session", share);
  single.AddProperty(nested, u"User", u"anna");
  single.AddProperty(pc, u"Second", u"2");
  single.InsertObject(u"Printer", pc);

  const LONG shareHandle = bulk.ReserveHandle();
  const LONG nestedHandle = bulk.ReserveHandle();
  const LONG closedHandle = bulk.ReserveHandle();
  ASSERT_NE(shareHandle, 0);
  ASSERT_NE(nestedHandle, shareHandle);
  // Until it is in, a reserved handle answers nothing, and other calls never issue it.
  EXPECT_EQ(bulk.GetXMLstring(shareHandle, 0), QString());
  EXPECT_EQ(bulk.AddProperty(shareHandle, u"Path", u"x"), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  const LONG inserted = bulk.InsertObject(u"Other", 0);
  EXPECT_TRUE(inserted != shareHandle && inserted != nestedHandle && inserted != closedHandle);
  bulk.RemoveAllChilds(0);

  KesDOGElements tree;
  const KesDOGElements::Index computer = tree.Append(u"Computer");
  tree.AddAttribute(computer, u"Name", u"PC1");
  tree.SetText(tree.Append(u"First", computer), u"1");
  const KesDOGElements::Index shareElement = tree.Append(u"Share", computer);
  tree.SetHandle(shareElement, shareHandle);
  tree.SetText(tree.Append(u"Path", shareElement), u"C:\\S1");
  const KesDOGElements::Index session = tree.Append(u"Session", shareElement);
  tree.SetHandle(session, nestedHandle);
  // A failed whole element leaves its parent's children as they were, none or some.
  EXPECT_EQ(tree.AppendWhole(session, u"Bad", u"\x0001", {}), static_cast<DWORD>(ERROR_INVALID_DATA));
  tree.SetText(tree.Append(u"User", session), u"anna");
  EXPECT_EQ(tree.AppendWhole(shareElement, u"Bad", u"\x0001", {}), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(tree.ChildCount(computer), 2u);
  tree.SetText(tree.Append(u"Second", computer), u"2");
  // A handle reserved before the document was opened, and one never issued, are left unanswered.
  tree.SetHandle(tree.Append(u"Printer", computer), early);
  LONG last = 0;
  ASSERT_EQ(bulk.AppendObjects(0, tree, &last), ERROR_SUCCESS);
  EXPECT_EQ(bulk.GetXMLstring(0, 1), single.GetXMLstring(0, 1));
  EXPECT_EQ(bulk.GetXMLstring(last, 0), single.GetXMLstring(pc, 0));
  EXPECT_EQ(bulk.GetXMLstring(shareHandle, 0), single.GetXMLstring(share, 0));
  EXPECT_EQ(bulk.GetXMLstring(nestedHandle, 0), single.GetXMLstring(nested, 0));
  EXPECT_EQ(bulk.CloseHandle(early), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(bulk.CloseHandle(closedHandle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Bound once: a second tree carrying the same handle does not take it over.
  tree.Clear();
  tree.SetHandle(tree.Append(u"Again"), shareHandle);
  ASSERT_EQ(bulk.AppendObjects(0, tree), ERROR_SUCCESS);
  EXPECT_EQ(bulk.GetXMLstring(shareHandle, 0), single.GetXMLstring(share, 0));
  EXPECT_EQ(bulk.AddProperty(nestedHandle, u"Logon", u"09:00"), ERROR_SUCCESS);
  EXPECT_EQ(bulk.CloseHandle(nestedHandle), ERROR_SUCCESS);
}

// A thread reserving from two documents in turn, between handles the documents issue themselves, gets
// handles each answering its element in its own document only.
TEST_F(KesDOGTest, HandlesReservedFromTwoDocumentsInTurnAnswerInTheirOwn) {
  KesDOG first, second;
  ASSERT_EQ(first.InitializeWrite(WriteInit(u"", "First")), ERROR_SUCCESS);
  ASSERT_EQ(second.InitializeWrite(WriteInit(u"", "Second")), ERROR_SUCCESS);
  // More than one run of handles from each.
  constexpr int kElements = 3 * KesDOG::kReservedRun;
  std::vector<std::pair<LONG, LONG>> reserved;
  for (int i = 0; i < kElements; ++i) {
    const std::u16string number = QString::number(i).toStdU16String();
    LONG handles[2] = {};
    for (int d = 0; d < 2; ++d) {
      KesDOG& doc = d == 0 ? first : second;
      handles[d] = doc.ReserveHandle();
      ASSERT_NE(handles[d], 0);
      ASSERT_NE(doc.InsertObject(u"Issued", 0), handles[d]);
      KesDOGElements element;
      const KesDOGElements::Index at = element.Append(d == 0 ? u"InFirst" : u"InSecond");
      element.AddAttribute(at, u"N", number);
      element.SetHandle(at, handles[d]);
      ASSERT_EQ(doc.AppendObjects(0, element), ERROR_SUCCESS);
    }
    reserved.emplace_back(handles[0], handles[1]);
  }
  for (int i = 0; i < kElements; ++i) {
    QString name, number;
    ASSERT_EQ(first.GetObjectValues(reserved[i].first, &name, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name, QString("InFirst"));
    ASSERT_TRUE(first.GetAttribute(reserved[i].first, u"N", &number));
    EXPECT_EQ(number.toInt(), i);
    ASSERT_EQ(second.GetObjectValues(reserved[i].second, &name, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name, QString("InSecond"));
    ASSERT_TRUE(second.GetAttribute(reserved[i].second, u"N", &number));
    EXPECT_EQ(number.toInt(), i);
  }
}

// Elements handed over for later are in before any later call is answered, in call order, also when
// writers hand them over from many threads at once while another thread reads.
TEST_F(KesDOGTest, ElementsHandedOverForLaterAreInBeforeAnyLaterAnswer) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", "Later")), ERROR_SUCCESS);
  const LONG nodes = doc.InsertObject(u"Nodes", 0);
  const LONG first = doc.ReserveHandle();
  KesDOGElements node;
  node.SetHandle(node.Append(u"Computer"), first);
  doc.AppendObjectsLater(nodes, node);
  // What waits is the document's copy: the caller's buffers are its own to clear and fill again.
  node.Clear();
  node.SetText(node.Append(u"Free space"), u"12 GB");
  EXPECT_EQ(doc.GetXMLstring(first, 0), QString("<Computer/>"));
  doc.AppendObjectsLater(first, node, true);
  node.Clear();
  node.Append(u"Refilled");
  // Released by what waits under it, for every kind of call.
  QString none;
  EXPECT_FALSE(doc.GetAttribute(first, u"Name", &none));
  EXPECT_EQ(doc.GetXMLstring(first, 1), QString());
  doc.InsertObject(u"After", nodes);
  // Released with the values; a parent that is not open takes nothing.
  EXPECT_EQ(doc.CloseHandle(first), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  KesDOGElements stray;
  stray.Append(u"Stray");
  doc.AppendObjectsLater(12345, stray);
  EXPECT_EQ(doc.GetXMLstring(nodes, 0),
            QString("<Nodes><Computer><Free_space>12 GB</Free_space></Computer><After/></Nodes>"));

  constexpr int kThreads = 8, kEach = 400;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) doc.GetXMLstring(0, 0);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const LONG handle = doc.ReserveHandle();
        KesDOGElements element;
        const KesDOGElements::Index at = element.Append(u"Computer");
        element.AddAttribute(at, u"Name", QString("t%1-%2").arg(t).arg(i));
        element.SetHandle(at, handle);
        doc.AppendObjectsLater(nodes, std::move(element));
        KesDOGElements content;
        content.SetText(content.Append(u"Index"), QString::number(i).toStdU16String());
        doc.AppendObjectsLater(handle, std::move(content), true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writing = false;
  reader.join();
  std::vector<LONG> children;
  ASSERT_TRUE(doc.GetObjects(&children, u"Computer", nodes, 0));
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i < children.size(); ++i) {
    QString name, index;
    ASSERT_TRUE(doc.GetAttribute(children[i], u"Name", &name));
    ASSERT_TRUE(doc.GetProperty(children[i], u"Index", &index));
    const int t = name.section('-', 0, 0).mid(1).toInt();
    ASSERT_EQ(name.section('-', 1).toInt(), next[t]++) << "each thread's nodes in its call order";
    ASSERT_EQ(index.toInt(), name.section('-', 1).toInt());
  }
}

// What waits is kept by the document in memory of its own, given back once nothing waits: an element
// larger than the blocks it is kept in, and elements handed over after everything went in, come out whole.
TEST_F(KesDOGTest, WaitingElementsComeOutWholeWhateverTheirSizeAndAfterAllWentIn) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeWrite(WriteInit(u"", "Kept")), ERROR_SUCCESS);
  const LONG nodes = doc.InsertObject(u"Nodes", 0);
  const std::u16string large(3 << 20, u'x');
  for (int round = 0; round < 3; ++round) {
    KesDOGElements elements;
    const LONG small = doc.ReserveHandle();
    elements.SetText(elements.Append(u"Large"), large);
    doc.AppendObjectsLater(nodes, elements);
    elements.Clear();
    elements.AddAttribute(elements.Append(u"Small"), u"Round", QString::number(round));
    elements.SetHandle(0, small);
    doc.AppendObjectsLater(nodes, elements);
    // Puts everything in, so the next round's elements are kept in memory given back.
    EXPECT_EQ(doc.GetXMLstring(small, 0), QString("<Small Round=\"%1\"/>").arg(round));
  }
  std::vector<LONG> children;
  ASSERT_TRUE(doc.GetObjects(&children, u"Large", nodes, 0));
  ASSERT_EQ(children.size(), 3u);
  const QString whole = QString("<Large>%1</Large>").arg(QString::fromStdU16String(large));
  for (LONG child : children) EXPECT_EQ(doc.GetXMLstring(child, 0), whole);
}

// Elements still waiting are written where putting them in would place them, byte for byte as the tree
// they would make: the same elements appended at once and appended for later give the same file and the
// same indented text, before and after a read puts them in.
TEST_F(KesDOGTest, WaitingElementsAreWrittenAsTheTreeTheyMakeWouldBe) {
  using Index = KesDOGElements::Index;
  constexpr Index kTop = KesDOGElements::kTop;
  // Parsed content the tree holds before (mixed text, CDATA, references, an empty text).
  const char16_t* const kParsed =
      u"<Earlier a=\"&lt;&amp;&quot;&#9;&#10;&#13;'&gt;\">lead<Inner/>tail<![CDATA[x]]]]><![CDATA[>y\r]]>"
      u"&#13;<Deep><Er>\u00E9</Er></Deep><Ws> </Ws></Earlier>";
  struct Case {
    const char* what;
    // Adds the elements under the handle given, with handles reserved from the document as needed.
    std::function<void(KesDOG&, LONG, bool later)> write;
  };
  const auto put = [](KesDOG& doc, LONG parent, KesDOGElements& elements, bool later, bool release = false) {
    if (later) doc.AppendObjectsLater(parent, elements.Tight(), release);
    else doc.AppendObjects(parent, elements, nullptr, release);  // a released parent refuses, as it takes nothing later
  };
  const Case cases[] = {
      {"every value as text and as attribute",
       [&](KesDOG& doc, LONG parent, bool later) {
         KesDOGElements elements;
         for (const QString& value : kValues) {
           const Index element = elements.Append(u"Value");
           elements.AddAttribute(element, u"Text", value);
           elements.SetText(element, W(value));
         }
         put(doc, parent, elements, later);
       }},
      {"empty elements, attributes without content, non-ASCII names",
       [&](KesDOG& doc, LONG parent, bool later) {
         KesDOGElements elements;
         elements.Append(u"Empty");
         const Index only = elements.Append(u"Attributes only");
         elements.AddAttribute(only, u"a", u"1");
         elements.AddAttribute(only, u"b", u"");
         elements.Append(u"\u00C9l\u00E9ment \u4E2D", only);
         put(doc, parent, elements, later);
       }},
      {"text before children, nested fifty deep",
       [&](KesDOG& doc, LONG parent, bool later) {
         KesDOGElements elements;
         Index at = kTop;
         for (int depth = 0; depth < 50; ++depth) {
           at = elements.Append(u"Level", at);
           if (depth % 3 == 0) elements.SetText(at, u"text & more");
         }
         put(doc, parent, elements, later);
       }},
      {"content for a waiting element, its release, and what comes after it",
       [&](KesDOG& doc, LONG parent, bool later) {
         const LONG node = doc.ReserveHandle(), child = doc.ReserveHandle();
         KesDOGElements elements;
         const Index computer = elements.Append(u"Computer");
         elements.SetHandle(computer, node);
         elements.AddAttribute(computer, u"Name", u"PC\"1\"");
         put(doc, parent, elements, later);
         elements.Clear();
         elements.SetText(elements.Append(u"Value"), u"1 < 2");
         elements.SetHandle(elements.Append(u"Share"), child);
         put(doc, node, elements, later);
         elements.Clear();
         elements.SetText(elements.Append(u"Path"), u"C:\\S");
         put(doc, child, elements, later, true);
         put(doc, node, elements, later, true);
         // Released with the call before: takes nothing.
         put(doc, node, elements, later);
         elements.Clear();
         put(doc, parent, elements, later);
       }},
  };
  // Appended at once; for later, written as they wait; for later, then put in by a read.
  enum Way { kNow, kLater, kLaterRead };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string files[3];
    QString texts[3], subtrees[3];
    for (Way way : {kNow, kLater, kLaterRead}) {
      const bool later = way != kNow;
      const std::u16string path = Path(u"way" + std::u16string(1, static_cast<char16_t>(u'0' + way)) + u".xml");
      KesDOG source, doc;
      ASSERT_EQ(source.InitializeReadXMLstring(kParsed), ERROR_SUCCESS);
      ASSERT_EQ(doc.InitializeWrite(WriteInit(path)), ERROR_SUCCESS);
      const LONG earlier = doc.InsertObjectCopy(&source, 0, 0);
      const LONG empty = doc.InsertObject(u"Empty", 0);
      ASSERT_NE(earlier, 0);
      c.write(doc, 0, later);
      c.write(doc, earlier, later);
      c.write(doc, empty, later);
      // A read of another part leaves the waiting elements where they are.
      QString none;
      EXPECT_FALSE(doc.GetProperty(empty, u"None", &none));
      subtrees[way] = doc.GetXMLstring(earlier, 1);
      texts[way] = doc.GetXMLstring(0, 1);
      if (way == kLaterRead) {
        EXPECT_TRUE(doc.GetObjectHasChild(0));
        EXPECT_EQ(doc.GetXMLstring(0, 1), texts[way]);
      }
      ASSERT_EQ(doc.Close(), ERROR_SUCCESS);
      files[way] = Bytes(File(path));
      std::filesystem::remove(File(path));
    }
    for (Way way : {kLater, kLaterRead}) {
      EXPECT_EQ(subtrees[way], subtrees[kNow]);
      EXPECT_EQ(texts[way], texts[kNow]);
      EXPECT_EQ(files[way], files[kNow]);
    }
    EXPECT_NE(files[kNow].find("<Earlier"), std::string::npos);
  }
}

// Elements handed over for later within one part of the document: calls on the other parts answer as
// they would with every element put in at once, and so do calls on that part, on handles the elements
// carry, once the part's own handle is closed, and once elements go within another part too.
TEST_F(KesDOGTest, ElementsHandedOverWithinAPartAnswerEveryCallAsIfInAtOnce) {
  using Index = KesDOGElements::Index;
  struct Docs {
    KesDOG now, later;
  };
  Docs docs;
  const std::u16string paths[] = {Path(u"now.xml"), Path(u"later.xml")};
  ASSERT_EQ(docs.now.InitializeWrite(WriteInit(paths[0])), ERROR_SUCCESS);
  ASSERT_EQ(docs.later.InitializeWrite(WriteInit(paths[1])), ERROR_SUCCESS);
  // Each call on both documents; the answers, written out, must be the same.
  const auto both = [&](const char* what, const std::function<QString(KesDOG&)>& call) {
    const QString now = call(docs.now), later = call(docs.later);
    EXPECT_EQ(later, now) << what;
    return now.toLong();
  };
  const auto text = [](LONG value) { return QString::number(value); };
  const LONG data = both("data part", [&](KesDOG& d) { return text(d.InsertObject(u"Data", 0)); });
  const LONG classes = both("classes part", [&](KesDOG& d) { return text(d.InsertObject(u"Classes", 0)); });
  const LONG computer = both("class", [&](KesDOG& d) { return text(d.InsertObject(u"Computer", classes)); });
  const auto reserve = [&] {
    const LONG handle = docs.now.ReserveHandle();
    EXPECT_EQ(docs.later.ReserveHandle(), handle);
    return handle;
  };
  const auto hand = [&](LONG parent, const KesDOGElements& elements, bool release, LONG within) {
    docs.now.AppendObjects(parent, elements, nullptr, release);
    docs.later.AppendObjectsLater(parent, elements.Tight(), release, within);
  };
  const auto calls = [&](const char* where, LONG handle) {
    SCOPED_TRACE(where);
    both("text", [&](KesDOG& d) { return d.GetXMLstring(handle, 1); });
    both("children", [&](KesDOG& d) { return text(d.GetObjectHasChild(handle)); });
    both("attribute", [&](KesDOG& d) { return text(static_cast<LONG>(d.AddAttribute(handle, u"Seen", u"1"))); });
    both("first child", [&](KesDOG& d) {
      LONG first = 0;
      d.GetObjectW(&first, nullptr, handle, 0);
      return text(first);
    });
    both("property", [&](KesDOG& d) { return text(static_cast<LONG>(d.AddProperty(handle, u"Count", 3))); });
  };

  // A node with values and a child object with its own, each released with what waits under it.
  const auto node = [&](const char16_t* name, LONG parent, LONG within) {
    const LONG handle = reserve(), child = reserve();
    KesDOGElements elements;
    const Index element = elements.Append(u"Computer");
    elements.AddAttribute(element, u"Name", std::u16string_view(name));
    elements.SetHandle(element, handle);
    hand(parent, elements, false, within);
    elements.Clear();
    elements.SetText(elements.Append(u"OS"), u"Windows <11>");
    elements.SetHandle(elements.Append(u"Share"), child);
    hand(handle, elements, false, within);
    calls("the classes while values wait", classes);
    calls("the class while values wait", computer);
    elements.Clear();
    elements.SetText(elements.Append(u"Path"), u"C:\\Data");
    hand(child, elements, true, within);
    return handle;
  };
  const LONG first = node(u"PC1", data, data);
  calls("a node whose element waits", first);
  node(u"PC2", data, data);
  EXPECT_TRUE(docs.later.IsWithin(first, data));
  EXPECT_FALSE(docs.later.IsWithin(computer, data));
  calls("the data part", data);
  const LONG third = node(u"PC3", data, data);
  both("the part's handle closed", [&](KesDOG& d) { return text(static_cast<LONG>(d.CloseHandle(data))); });
  calls("the classes with the part's handle closed", classes);
  calls("a node under the closed part", third);
  // Handed over within another part from here: every call sorts what waits, as without a part named.
  const LONG root = both("another part", [&](KesDOG& d) { return text(d.InsertObject(u"More", 0)); });
  KesDOGElements elements;
  elements.SetText(elements.Append(u"Extra"), u"x");
  hand(root, elements, false, root);
  node(u"PC4", root, 0);
  calls("the classes with elements within two parts", classes);
  calls("the top level", 0);
  EXPECT_FALSE(docs.later.IsWithin(data, data)) << "a closed handle";
  ASSERT_EQ(docs.now.Close(), ERROR_SUCCESS);
  ASSERT_EQ(docs.later.Close(), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(File(paths[1])), Bytes(File(paths[0])));
  EXPECT_NE(Bytes(File(paths[0])).find("PC4"), std::string::npos);
  for (const std::u16string& path : paths) std::filesystem::remove(File(path));
}

TEST_F(KesDOGTest, NamesOfDocumentsWrittenElsewhereAreFoundAsSpelt) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc xml:lang=\"en\"><ns:item>1</ns:item><ns_item>2</ns_item></Doc>"),
            ERROR_SUCCESS);
  QString value;
  EXPECT_TRUE(doc.GetAttribute(0, u"xml:lang", &value));
  EXPECT_EQ(value, "en");
  EXPECT_TRUE(doc.GetProperty(0, u"ns:item", &value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(doc.GetProperty(0, u"ns item", &value));  // only its written form exists
  EXPECT_EQ(value, "2");
  std::vector<LONG> items;
  ASSERT_TRUE(doc.GetObjects(&items, u"ns:item", 0, 0));
  EXPECT_EQ(items.size(), 1u);
  ASSERT_EQ(doc.SetAttribute(0, u"xml:lang", u"de"), ERROR_SUCCESS);  // the existing one, not a new "xml_lang"
  EXPECT_EQ(doc.GetXMLstring(0, 0), "<Doc xml:lang=\"de\"><ns:item>1</ns:item><ns_item>2</ns_item></Doc>");
}

QString Label(const QString& element, const KesDOGAttributes& attributes, void* user) {
  ++*static_cast<int*>(user);
  for (const auto& [name, value] : attributes)
    if (name == "Name") return element + " > " + value;
  return element;
}

TEST_F(KesDOGTest, XmlToTextGivesOneLabelledLinePerElement) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(
                u"<Doc><Computer Name=\"PC1\"><OS>Linux</OS><Empty/><Share Name=\"data\"><Path>C:\\d</Path>"
                u"</Share></Computer></Doc>"),
            ERROR_SUCCESS);
  LONG computer = 0;
  ASSERT_TRUE(doc.GetObjectW(&computer, u"Computer", 0, 1));
  int calls = 0;
  EXPECT_EQ(KesDOG::XMLtoText(&doc, computer, u"  ", 1, 0, u":", Label, &calls),
            "  Computer > PC1:\r\n  \tOS: Linux\r\n  \tEmpty:\r\n  \tShare > data:\r\n  \t\tPath: C:\\d\r\n");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(KesDOG::XMLtoText(&doc, computer, u"", 0, 1, u" =", nullptr, nullptr),
            "Computer =\r\nOS = Linux\r\nShare =\r\nPath = C:\\d\r\n");
  EXPECT_TRUE(KesDOG::XMLtoText(&doc, 12345, u"", 0, 0, u":", nullptr, nullptr).isEmpty());
  EXPECT_TRUE(KesDOG::XMLtoText(nullptr, 0, u"", 0, 0, u":", nullptr, nullptr).isEmpty());
}

// A label may read the document it labels: the lines are labelled after its lock is let go.
TEST_F(KesDOGTest, XmlToTextLabelsMayReadTheirOwnDocument) {
  KesDOG doc;
  ASSERT_EQ(doc.InitializeReadXMLstring(u"<Doc Site=\"Oslo\"><Computer/><Printer/></Doc>"), ERROR_SUCCESS);
  const KesDOGLabelFunction site = [](const QString& element, const KesDOGAttributes&, void* user) {
    QString where;
    static_cast<KesDOG*>(user)->GetAttribute(0, u"Site", &where);
    return element + "@" + where;
  };
  EXPECT_EQ(KesDOG::XMLtoText(&doc, 0, u"", 0, 0, u":", site, &doc), "Doc@Oslo:\r\nComputer@Oslo:\r\nPrinter@Oslo:\r\n");
}

// A value chosen on a managed computer makes no line of the text: each break within a text or a label is
// written as its picture, and the text has exactly one line per element.
TEST_F(KesDOGTest, XmlToTextKeepsEveryValueOnItsElementsLine) {
  const std::u16string forged = u"Product_Name : Remote Access Trojan 6.6";
  const struct {
    const char* what;
    std::u16string brk;  // as the document's text writes it
    std::u16string shown;  // its picture; U+FFFD for a character XML cannot carry, as every read gives it
  } breaks[] = {
      {"CR LF", u"&#13;&#10;", u"\u240D\u240A"},
      {"LF", u"&#10;", u"\u240A"},
      {"CR", u"&#13;", u"\u240D"},
      {"VT", u"&#11;", u"\uFFFD"},
      {"FF", u"&#12;", u"\uFFFD"},
      {"NEL", u"&#x85;", u"\u2424"},
      {"U+2028", u"&#x2028;", u"\u2424"},
      {"U+2029", u"&#x2029;", u"\u2424"},
  };
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.what);
    KesDOG doc;
    // A property line, the report's count line and a nested line, in a text and in a label.
    ASSERT_EQ(doc.InitializeReadXMLstring((u"<Doc><Computer Name=\"PC1\"><Programs>Benign 1.0" + b.brk + forged + b.brk +
                                           b.brk + u"Objects with some errors: 0</Programs><Share Name=\"data" + b.brk +
                                           u"&#9;Path: C:\\evil\"/></Computer></Doc>")
                                              .c_str()),
              ERROR_SUCCESS);
    LONG computer = 0;
    ASSERT_TRUE(doc.GetObjectW(&computer, u"Computer", 0, 1));
    for (const int nested : {0, 1}) {
      int calls = 0;
      const std::u16string text = KesDOG::XMLtoText(&doc, computer, u"", nested, 0, u":", Label, &calls).toStdU16String();
      const std::u16string tab = nested ? u"\t" : u"";
      EXPECT_EQ(text, u"Computer > PC1:\r\n" + tab + u"Programs: Benign 1.0" + b.shown + forged + b.shown + b.shown +
                          u"Objects with some errors: 0\r\n" + tab + u"Share > data" + b.shown + u"\tPath: C:\\evil:\r\n");
    }
  }
}

TEST(KesDOGNames, OneIdempotentMappingMakesValidElementNames) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"Computer", u"Computer"},
      {u"Logged in users", u"Logged_in_users"},
      {u"saoMember_value", u"saoMember_value"},
      {u"1st", u"_1st"},
      {u"-x", u"_-x"},
      {u".hidden", u"_.hidden"},
      {u"", u"_"},
      {u" ", u"_"},
      {u"a:b", u"a_b"},
      {u"a/b\\c", u"a_b_c"},
      {u"Gr\u00F6\u00DFe", u"Gr\u00F6\u00DFe"},
      {u"\u00B7middle", u"_\u00B7middle"},
      {u"x\U00010000", u"x\U00010000"},
      {u"\U0001F600", u"\U0001F600"},
      {u"\xD800x", u"_x"},
      {u"tab\there", u"tab_here"},
      {u"x\uFFFE", u"x_"},
  };
  for (const auto& c : cases) {
    const QString once = KesDOG::normalize_StringToNodeName(c.in);
    EXPECT_EQ(once, Q(c.out)) << Q(c.in).toStdString();
    EXPECT_EQ(KesDOG::normalize_StringToNodeName(W(once)), once);
    EXPECT_EQ(KesDOG::validXMLElementName(c.in), once);
  }
  EXPECT_EQ(KesDOG::normalize_StringToNodeName(nullptr), "_");
}

}  // namespace
