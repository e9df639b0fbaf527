// Drives two written documents through the same calls picked by the fuzzer's bytes: parsed XML copied in,
// elements appended, properties, attributes, reads and releases, under handles it picks. One document
// takes every element tree at once, the other for later. Every answer must be the same in both, and so
// must the indented text, which the second writes with elements still waiting; once a read has put
// them in, it must still be the same. Elements for later name the part they go within: none, their
// parent, or its topmost known ancestor below the top level.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "outside/kesdog/kesdog.h"
#include "platform/text/utf.h"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Left() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A short text: ASCII as it is (control characters too, which XML refuses), other bytes as characters
  // that need more than one byte or that XML cannot carry.
  std::u16string Text() {
    static constexpr char16_t kOthers[] = {u'\u00E9', u'\u4E2D', char16_t{0xD83D}, char16_t{0xDE00}, u'\xFFFE', u'\xA0'};
    std::u16string text;
    for (int length = Byte() % 12; length > 0; --length) {
      const std::uint8_t b = Byte();
      if (b < 0x80) text += static_cast<char16_t>(b);
      else if (b < 0xC0) text += u"\U0001F600";
      else text += kOthers[b % std::size(kOthers)];
    }
    return text;
  }
  std::string_view Rest(std::size_t most) {
    const std::size_t take = std::min(most, size_ - at_);
    const std::string_view rest(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const char16_t* C(const std::u16string& text) { return text.c_str(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  KesDOG now, later;
  KESDOG_INIT init;
  init.mode = 1;
  if (now.InitializeWrite(init) != ERROR_SUCCESS || later.InitializeWrite(init) != ERROR_SUCCESS) __builtin_trap();
  std::vector<LONG> handles{0};
  std::map<LONG, LONG> parentOf;  // as the handles were made
  const auto pick = [&] { return handles[in.Byte() % handles.size()]; };
  const auto same = [](auto a, auto b) {
    if (a != b) __builtin_trap();
    return a;
  };

  // Parsed content first, as a re-run copies an earlier document in.
  const std::u16string xml = kes::text::toUtf16(in.Rest(in.Byte() * 4u));
  KesDOG source;
  if (source.InitializeReadXMLstring(xml.c_str()) == ERROR_SUCCESS)
    handles.push_back(same(now.InsertObjectCopy(&source, 0, 0), later.InsertObjectCopy(&source, 0, 0)));

  for (int calls = 0; in.Left() && calls < 300; ++calls) {
    switch (in.Byte() % 9) {
      case 0:
      case 1: {
        KesDOGElements elements;
        std::vector<KesDOGElements::Index> added;
        std::vector<LONG> carried;
        for (int n = in.Byte() % 6 + 1; n > 0; --n) {
          const std::uint8_t where = in.Byte();
          const KesDOGElements::Index parent =
              where % (added.size() + 1) == added.size() ? KesDOGElements::kTop : added[where % (added.size() + 1)];
          const KesDOGElements::Index element = elements.Append(in.Text(), parent);
          added.push_back(element);
          const std::uint8_t parts = in.Byte();
          if (parts & 1) elements.SetText(element, in.Text());
          for (int a = (parts >> 1) % 4; a > 0; --a) elements.AddAttribute(element, in.Text(), in.Text());
          if (parts & 0x20) {
            const LONG reserved = same(now.ReserveHandle(), later.ReserveHandle());
            elements.SetHandle(element, reserved);
            handles.push_back(reserved);
            carried.push_back(reserved);
          }
        }
        const LONG parent = pick();
        for (LONG handle : carried) parentOf[handle] = parent;
        const std::uint8_t flags = in.Byte();
        const bool release = flags & 1;
        LONG within = 0;
        if (flags & 2) {
          within = parent;
          // Bounded: elements may be handed to a parent they carry themselves, which makes a loop.
          std::size_t steps = (flags & 4) ? parentOf.size() : 0;
          for (auto up = parentOf.find(within); steps > 0 && up != parentOf.end() && up->second != 0;
               up = parentOf.find(within), --steps)
            within = up->second;
        }
        now.AppendObjects(parent, elements, nullptr, release);
        later.AppendObjectsLater(parent, elements.Tight(), release, within);
        break;
      }
      case 2: {
        const LONG parent = pick();
        const std::u16string name = in.Text();
        const LONG handle = same(now.InsertObject(C(name), parent), later.InsertObject(C(name), parent));
        if (handle) {
          handles.push_back(handle);
          parentOf[handle] = parent;
        }
        break;
      }
      case 3: {
        const LONG handle = pick();
        const std::u16string name = in.Text(), value = in.Text();
        same(now.AddProperty(handle, C(name), C(value)), later.AddProperty(handle, C(name), C(value)));
        break;
      }
      case 4: {
        const LONG handle = pick();
        const std::u16string name = in.Text(), value = in.Text();
        if (in.Byte() & 1) same(now.SetProperty(handle, C(name), C(value)), later.SetProperty(handle, C(name), C(value)));
        else same(now.AddAttribute(handle, C(name), C(value)), later.AddAttribute(handle, C(name), C(value)));
        break;
      }
      case 5: {
        const LONG handle = pick();
        same(now.CloseHandle(handle), later.CloseHandle(handle));
        break;
      }
      case 6: {
        const LONG handle = pick();
        same(now.GetObjectHasChild(handle), later.GetObjectHasChild(handle));
        break;
      }
      case 7: {
        const LONG handle = pick();
        const bool indent = in.Byte() & 1;
        same(now.GetXMLstring(handle, indent), later.GetXMLstring(handle, indent));
        break;
      }
      default: {
        const LONG handle = pick();
        if (in.Byte() & 1) same(now.RemoveAllChilds(handle), later.RemoveAllChilds(handle));
        else {
          LONG first = 0, again = 0;
          same(now.GetObjectW(&first, nullptr, handle, 0), later.GetObjectW(&again, nullptr, handle, 0));
          if (same(first, again)) {
            handles.push_back(first);
            parentOf[first] = handle;
          }
        }
        break;
      }
    }
  }
  const QString written = same(now.GetXMLstring(0, 1), later.GetXMLstring(0, 1));
  same(now.GetObjectHasChild(0), later.GetObjectHasChild(0));
  same(later.GetXMLstring(0, 1), written);
  return 0;
}
