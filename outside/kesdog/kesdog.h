// KesDOG: the XML document of KesBase. Elements are reached through 32-bit handles, 0 being the top level;
// a handle is never issued twice, so a released or removed element's handle stays refused. Every operation
// takes the document's own mutex: node threads insert into one document at once. Elements appended with
// AppendObjectsLater are kept as they were built, each in call order under its parent, and go into the
// tree only when a call reads or changes where they go; Close writes them straight from where they wait.
//
// The file holds one root element carrying the prolog as Name="..." and Description="..."; elements keep
// their insertion order, attributes are double-quoted in the order added, and a property is a child
// element whose text runs right up to its closing tag. Files are written as UTF-8 with a declaration
// (UTF-16 with a byte-order mark is read too), through a temporary file that Close renames over the old
// one. Values round-trip exactly; a character XML 1.0 cannot carry is refused with ERROR_INVALID_DATA.
// A document read holds each such character of its file as U+FFFD, and each byte of no UTF-8 reading too,
// so that what is read can be written again; a reference to no character ("&#0;") is a parse error.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

#include "core/timestamp.h"
#include "platform/win32/types.h"

namespace pugi {
class xml_node;
}

// The set-up record of InitializeWrite. Callers set mode 1; the unnamed fields are kept for them and
// stay 0 or empty.
struct KESDOG_INIT {
  LONG mode = 2;
  QString filePath;  // empty: the document lives in memory only
  LONG reserved1 = 0;
  QString prologName;
  QString prologDescription;
  LONG reserved2 = 0;
  QString reservedText;
  LONG reserved3 = 0;
};

// Attributes of one element in document order: name, value.
using KesDOGAttributes = std::vector<std::pair<QString, QString>>;

// Gives the label of one line of XMLtoText from an element's name and attributes.
using KesDOGLabelFunction = QString (*)(const QString& elementName, const KesDOGAttributes& attributes, void* user);

// Elements made ready outside any document, so that KesDOG::AppendObjects adds many under one lock: names,
// attributes and texts are converted and checked here, as the document's own calls would, into one
// buffer the document copies from. Elements nest, and one may carry a handle reserved by
// KesDOG::ReserveHandle that answers it once it is in. Clear keeps the memory for the next elements.
// A plain value: build it on one thread.
class KesDOGElements {
 public:
  using Index = std::uint32_t;
  static constexpr Index kTop = 0xFFFFFFFF;  // as a parent: the elements go in at the top level
  using Text = std::pair<std::u16string_view, std::u16string_view>;  // an attribute's name and value

  KesDOGElements() = default;
  KesDOGElements(const KesDOGElements&) = default;
  KesDOGElements& operator=(const KesDOGElements&) = default;
  // The buffers move with the elements; the source is left empty.
  KesDOGElements(KesDOGElements&& other) noexcept;
  KesDOGElements& operator=(KesDOGElements&& other) noexcept;

  // A new element as the parent's last child (at the top level for kTop); its index.
  Index Append(std::u16string_view name, Index parent = kTop);
  // An element with its text and attributes, whole or not at all: ERROR_INVALID_DATA, and nothing added,
  // when the text or a value holds what XML cannot carry. An empty text is none.
  DWORD AppendWhole(Index parent, std::u16string_view name, std::u16string_view text, std::span<const Text> attributes,
                    Index* added = nullptr);
  // A name or a value converted once for the many elements that carry it (a member's name and category
  // on every node), which then take its bytes as they are.
  class Written {
   public:
    Written() = default;
    static Written Name(std::u16string_view name);
    // Not Usable when XML cannot carry the value.
    static Written Value(std::u16string_view value);
    bool Usable() const { return usable_; }

   private:
    friend class KesDOGElements;
    std::string bytes_;
    bool usable_ = true;
  };
  using WrittenText = std::pair<const Written*, const Written*>;  // an attribute's name and value
  // As AppendWhole above, with the name and the attributes converted already.
  DWORD AppendWhole(Index parent, const Written& name, std::u16string_view text,
                    std::span<const WrittenText> attributes, Index* added = nullptr);
  // As KesDOG::AddAttribute: a name given again replaces its value in place. A value XML cannot carry
  // leaves the element as it was (ERROR_INVALID_DATA).
  DWORD AddAttribute(Index element, std::u16string_view name, std::u16string_view value);
  DWORD AddAttribute(Index element, std::u16string_view name, const QString& value);
  // The element's text, written before its children; ERROR_INVALID_DATA as above.
  DWORD SetText(Index element, std::u16string_view text);
  // 0: the element gets no handle.
  void SetHandle(Index element, LONG reserved) { elements_[element].handle = reserved; }
  LONG Handle(Index element) const { return elements_[element].handle; }
  std::size_t ChildCount(Index element) const;
  bool Empty() const { return elements_.empty(); }
  void Clear();
  // A copy in memory of just the size the elements take, for elements kept long after they are built,
  // taken from the memory given.
  KesDOGElements Tight(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) const;

 private:
  friend class KesDOG;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kEmpty = 0;  // the empty text strings_ starts with
  // Names and texts are offsets of NUL-ended UTF-8 texts in strings_; links are indexes, kNone for none.
  struct Element {
    std::uint32_t name = 0, text = kEmpty, firstAttribute = kNone, lastAttribute = kNone;
    Index parent = kTop, firstChild = kNone, lastChild = kNone, next = kNone;
    LONG handle = 0;
  };
  struct Attribute {
    std::uint32_t name = 0, value = 0, next = kNone;
  };
  const char* String(std::uint32_t offset) const { return strings_.data() + offset; }
  // Room for that many more bytes in strings_, at used_; std::bad_alloc past 32-bit offsets.
  char* Room(std::size_t bytes);
  // The offset of a name in written form, or of a text (kEmpty for none, kNone when XML cannot carry it).
  std::uint32_t AddName(std::u16string_view name);
  std::uint32_t AddText(std::u16string_view text);
  // The offset of a converted name or value, as AddName or AddText give it.
  std::uint32_t AddWritten(const Written& written);
  // An element AppendWhole adds, and its undoing when a part of it cannot be carried.
  struct Mark {
    std::size_t used, attributes;
    Index previous;
  };
  Mark MarkAt(Index parent) const;
  DWORD Finish(Index parent, const Mark& mark, Index index, DWORD error, Index* added);
  Index Link(std::uint32_t name, Index parent);
  // Adds the attribute, or gives an attribute of that name the new value; both texts are in strings_.
  void SetAttribute(Index element, std::uint32_t name, std::uint32_t value);
  // Empty, its containers in `memory`.
  explicit KesDOGElements(std::pmr::memory_resource* memory) : strings_(memory), elements_(memory), attributes_(memory) {}

  std::pmr::string strings_ = std::pmr::string(1, '\0');  // grown, never shrunk; the first byte is the empty text
  std::size_t used_ = 1;
  std::pmr::vector<Element> elements_;
  std::pmr::vector<Attribute> attributes_;
  Index firstTop_ = kNone, lastTop_ = kNone;
};

class KesDOG {
 public:
  KesDOG();
  ~KesDOG();  // releases everything; a written document that was not closed leaves its file as it was
  KesDOG(const KesDOG&) = delete;
  KesDOG& operator=(const KesDOG&) = delete;

  // A new empty document; mode must be 1 (ERROR_INVALID_PARAMETER). A file path is mapped as a Windows
  // path; its folder must exist (ERROR_PATH_NOT_FOUND). The file itself is untouched until Close.
  DWORD InitializeWrite(const KESDOG_INIT& init);
  // Loads a document for reading: the file's open error, ERROR_ACCESS_DENIED for what is no regular file,
  // ERROR_FILE_TOO_LARGE past a gigabyte, or ERROR_XML_PARSE_ERROR. The flag has no effect: a document
  // opened for reading is never written back.
  DWORD InitializeReadXML(const char16_t* path, int flag);
  DWORD InitializeReadXMLstring(const char16_t* text);
  // Decrypts the whole file with AES under the pass phrase and key mode (in the blocks of the whole-file
  // cipher), then reads it as InitializeReadXML. A wrong pass phrase fails. The last flag has no effect.
  DWORD InitializeReadXMLCrypt(const char16_t* path, const char16_t* passPhrase, int keyMode, int flag);
  // Where and why the last read refused its text as XML ("line 12, column 5: <cause>"), for a message
  // that lets its writer find the fault; empty after a read that parsed.
  std::string ParseError() const;
  // Writes a document opened by InitializeWrite with a file path, then releases the document. On a write
  // error the document stays open, unchanged, and the old file stays as it was.
  DWORD Close();

  // False when the root has no such attribute (or no document is open).
  bool GetPrologName(QString* name) const;
  bool GetPrologDescription(QString* description) const;

  // Names are written in normalize_StringToNodeName's form; a look-up finds a name as given, else in that
  // form, so names of documents written elsewhere are found too.

  // The handle of a new element appended as the parent's last child, or 0 with the thread's last error
  // set (ERROR_INVALID_HANDLE for a parent that is not open).
  LONG InsertObject(const char16_t* name, LONG parent);
  // A deep copy of an element of source (which may be this document) as the parent's last child; both
  // documents are locked, in address order. 0 with the last error set on failure.
  LONG InsertObjectCopy(KesDOG* source, LONG sourceHandle, LONG parent);

  // A handle for an element not yet in the document, taken without the document's lock: it answers
  // nothing until AppendObjects puts in an element carrying it. 0 (ERROR_NO_MORE_ITEMS) when none is left.
  LONG ReserveHandle();
  // A thread reserves handles in runs of up to this many, one after another; a run ends on a multiple of it.
  static constexpr LONG kReservedRun = 64;

  // Appends the elements with their children, in order, as the parent's last children under one lock;
  // an element carrying a handle reserved here since the document opened is answered by it from then
  // on. With lastHandle, a new handle to the last element goes there (0 when none was appended); with
  // releaseParent, the parent's handle is closed afterwards (handle 0 stays). ERROR_INVALID_HANDLE, and
  // nothing appended, for a parent that is not open; ERROR_NO_MORE_ITEMS when no handle is left to give.
  DWORD AppendObjects(LONG parent, const KesDOGElements& elements, LONG* lastHandle = nullptr,
                      bool releaseParent = false);
  // As AppendObjects, without waiting for the document's lock: a copy of the elements waits, in call
  // order, until a call reads or changes the part of the document they go into, which puts them in
  // first, so no caller sees them missing. No failure is reported: a parent that is not open by then
  // takes nothing. The caller keeps its elements, to clear and fill again.
  // A caller that knows the parent lies within an element's subtree (the parent itself or below it, once
  // what waits is in) names that element's handle as within: while every element handed over for later
  // goes within the same one, a call on a part of the document outside it does not wait to sort them.
  void AppendObjectsLater(LONG parent, const KesDOGElements& elements, bool releaseParent = false, LONG within = 0);

  // Text attributes in the order added. Adding a name the element already has replaces its value in place,
  // as XML allows one attribute of a name.
  DWORD AddAttribute(LONG handle, const char16_t* name, const char16_t* value);
  DWORD SetAttribute(LONG handle, const char16_t* name, const char16_t* value);
  bool GetAttribute(LONG handle, const char16_t* name, QString* value) const;

  // Appends a property: a child element holding the value, with the attributes given (or none).
  DWORD AddProperty(LONG handle, const char16_t* name, const char16_t* value,
                    const KesDOGAttributes* attributes = nullptr);
  DWORD AddProperty(LONG handle, const char16_t* name, LONG value, const KesDOGAttributes* attributes = nullptr);
  // Sets the content of the first child of that name, creating it; any content it held is replaced.
  DWORD SetProperty(LONG handle, const char16_t* name, const char16_t* value);
  DWORD SetProperty(LONG handle, const char16_t* name, LONG value);
  DWORD SetProperty(LONG handle, const char16_t* name, const KESTIMESTAMP& value);  // its 25-character text
  // True when the child exists (and, for a number, holds a decimal from -2^31 to 2^32-1, an unsigned value
  // keeping its bits); the output is untouched otherwise.
  bool GetProperty(LONG handle, const char16_t* name, QString* value) const;
  bool GetProperty(LONG handle, const char16_t* name, LONG* value) const;

  // A new handle to the parent's first child of that name (null: of any name). The flag has no effect.
  bool GetObjectW(LONG* handle, const char16_t* name, LONG parent, int flag);
  // New handles to the parent's children of that name (null: all), in document order; the list is
  // replaced. Whether there were any.
  bool GetObjects(std::vector<LONG>* handles, const char16_t* name, LONG parent, int flag);
  // The element's name, its text, its attributes and whether it has child elements; any output may be null.
  DWORD GetObjectValues(LONG handle, QString* name, QString* text, KesDOGAttributes* attributes,
                        bool* hasChildren) const;
  bool GetObjectHasChild(LONG handle) const;
  // Whether the handle's element is the other one or lies below it; false when either is not open.
  bool IsWithin(LONG handle, LONG within) const;
  // Removes the element's content; handles of the removed elements are refused from then on.
  DWORD RemoveAllChilds(LONG handle);

  // The first error a call adding to the document answered (InsertObject, InsertObjectCopy, AddAttribute,
  // SetAttribute, AddProperty, SetProperty) since the document was begun or read, 0 while there is none: a writer that
  // makes many calls checks it once before it closes, so that nothing it meant to write is silently missing.
  DWORD WriteError() const { return writeError_.load(std::memory_order_relaxed); }

  // Handle 0 is ignored.
  DWORD CloseHandle(LONG handle);
  // Closes every handle of the list (0 ignored); the first error, if any.
  DWORD CloseHandles(const std::vector<LONG>& handles);

  // The XML text of an element's subtree, or of the whole document for 0, without declaration; indented
  // when indent is not 0. The empty text (and the last error set) for a handle that is not open.
  QString GetXMLstring(LONG handle, int indent) const;

  // A subtree as text, one line per element: the starting indentation, the label (the callback's, or the
  // element name without one), the separator, and after a blank the element's text when it has one. With
  // nested set each level adds a tab; with skipEmpty set, elements with neither text nor children give no
  // line. Lines end with "\r\n"; a line break within a label or a text is written as its picture (U+240D,
  // U+240A ...), so that every line is the subtree's own.
  static QString XMLtoText(KesDOG* document, LONG handle, const char16_t* indentation, int nested, int skipEmpty,
                           const char16_t* separator, KesDOGLabelFunction label, void* user);

  // A text as a valid element name: each blank or character that cannot stand in a name becomes "_", and
  // a first character that cannot start one gets a "_" before it. Valid names are returned unchanged, so
  // applying it twice changes nothing. The two names share one mapping.
  static QString normalize_StringToNodeName(const char16_t* text);
  static QString validXMLElementName(const char16_t* text);
  // The text with each character XML cannot carry (what the calls above refuse) replaced by U+FFFD, for
  // writers that keep a value rather than lose it. A lone surrogate is one such character.
  static std::u16string CarriableText(std::u16string_view text);

 private:
  struct Document;
  DWORD Load(std::string bytes, bool utf8Only);
  DWORD AddPropertyText(LONG handle, const char16_t* name, const std::string& text,
                        const KesDOGAttributes* attributes);

  // The next handle, or 0 when none is left.
  LONG IssueHandle();
  // Keeps the first error of a call adding to the document for WriteError; the error.
  DWORD Noted(DWORD error);

  class KeptMemory;
  // Elements handed to AppendObjectsLater: newest first until the lock holder takes them, then numbered
  // in call order. Made in the document's kept memory, and let go of by Drop.
  struct Pending {
    Pending* next = nullptr;
    LONG parent = 0;
    bool releaseParent = false;
    std::uint64_t order = 0;
    KesDOGElements elements;
    KeptMemory* memory = nullptr;

    static void Drop(Pending* item);
  };
  struct DropPending {
    void operator()(Pending* item) const { Pending::Drop(item); }
  };
  using PendingPtr = std::unique_ptr<Pending, DropPending>;
  // What a call needs put in of the elements waiting: none, those that go anywhere into the handle's
  // subtree, or all. A handle that answers an element still waiting needs all.
  enum class Needs { kNone, kSubtree, kAll };
  // Holds the document's lock, with the waiting elements the call needs put in first.
  class Guard {
   public:
    explicit Guard(const KesDOG& document, Needs needs = Needs::kNone, LONG handle = 0);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const KesDOG& document_;
  };
  DWORD AppendLocked(LONG parent, const KesDOGElements& elements, LONG* lastHandle, bool releaseParent);
  // The caller holds mutex_ for these.
  void TakePending() const;
  void PutInWaiting(Needs needs, LONG handle) const;
  // Whether the handle's element is in the tree, apart from the subtree that everything handed over for
  // later goes within: then none of those elements goes into its part or releases it.
  bool ApartFromLater(LONG handle) const;
  void PutInLists(std::vector<LONG> parents) const;
  // The indented text of the element with the waiting elements where they go; false (and out
  // unspecified) for a node kind it does not write.
  bool WriteWithWaiting(const pugi::xml_node& element, std::string& out) const;

  // First, so that it goes last: whatever still waits is dropped before its memory is given back.
  std::unique_ptr<KeptMemory> kept_;
  mutable std::mutex mutex_;
  std::unique_ptr<Document> doc_;
  mutable std::atomic<Pending*> pending_{nullptr};
  // The handle every element handed over for later goes within: kNoneLater before the first, 0 once two
  // named different ones (the whole document).
  static constexpr LONG kNoneLater = -1;
  std::atomic<LONG> laterWithin_{kNoneLater};
  std::atomic<LONG> nextHandle_{1};  // never reset: handles stay unique for the object's life
  // Whose ReserveHandle's runs are, and the lowest handle the open document answers.
  std::uint64_t id_ = 0;
  std::atomic<LONG> handleFloor_{1};
  std::atomic<DWORD> writeError_{0};
  std::string parseError_;
};

// Seams for tests: while set, every InsertObjectCopy (or InsertObject) fails as when memory runs out, so
// that what a caller does with a failed copy or insert can be shown.
namespace KesDOGTesting {
void FailCopies(bool fail);
void FailInserts(bool fail);
}  // namespace KesDOGTesting
