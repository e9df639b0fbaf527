// KesCSFrame_Base: one request or answer of the agent protocol: version (1 or 2), command id, frame type
// (0 request, 1 result), result code, session (-1 none) and named text items, exchanged as tagged UTF-16
// text with its terminating zero. Header tags are read before the first item only. A name or value that
// holds tag text (or begins with the escape mark) is written escaped and reads back unchanged; every
// other text is written as it is. A frame is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/win32/types.h"

namespace kes::agent {

struct CSFrameData {
  std::u16string name;
  std::u16string value;
};

class KesCSFrame_Base {
 public:
  // The item list a frame keeps from request to request: a connection's own small amount.
  static constexpr std::size_t kKeptItems = 1024;

  KesCSFrame_Base() { Reset(); }
  virtual ~KesCSFrame_Base() = default;
  KesCSFrame_Base(const KesCSFrame_Base&) = default;
  KesCSFrame_Base& operator=(const KesCSFrame_Base&) = default;

  // The header's defaults and no items; what the frame keeps for the next request stays small.
  void Reset();
  // 0 when the text was built; a version other than 1 and 2 leaves the text and returns version - 2.
  virtual int BuildFrameText();
  // 1 parsed, 0 failed or empty text.
  virtual int ParseFrameText();
  const std::u16string& GetFrameText();
  int SetFrameText(std::u16string text);
  // The wire form: the text's UTF-16LE bytes and a terminating zero. FromWire refuses (false) an odd
  // byte count; text after the first zero character is ignored.
  std::vector<std::uint8_t> ToWire();
  // The same bytes where the frame holds them, valid until the frame changes: nothing is copied.
  std::span<const std::uint8_t> WireView();
  // The most bytes the wire form of the frame as it is now can take: known before it is made.
  std::size_t WireBound() const;
  // A bound of that from the texts' lengths alone, as if each of their characters were escaped.
  std::size_t WireCeiling() const;
  // The wire form made once in a block of its own size, the items let go once it is made: the bytes
  // are the caller's to change (to pack or encipher in place) until the frame changes.
  std::span<std::uint8_t> BuildWire();
  bool FromWire(const std::uint8_t* data, std::size_t size);
  // The same from a received message, whose buffer goes once copied, before the text is parsed, when it
  // holds more than keep bytes: the message, the text and the items are never held at once.
  bool FromWire(std::vector<std::uint8_t>& message, std::size_t keep);
  // The same, the items counted before they are made: admit is told what the text and the items will
  // take, and the frame is refused (false) unmade unless it agrees. What the frame keeps from request to
  // request for the next ones is not part of it.
  bool FromWire(std::vector<std::uint8_t>& message, std::size_t keep, const std::function<bool(std::size_t)>& admit);
  // The memory the frame holds: its text, its items and what it keeps for the next ones.
  std::size_t Held() const;
  void CopyFrom(KesCSFrame_Base& other);

  // While an answer is made: the items added past the uncounted size are counted as they come through
  // hold, told twice what they take (the items, then the text made from them beside them); one that finds
  // no room drops every item, as every later one is dropped, and AnswerRefused says so. An empty function
  // ends it.
  void CountAnswer(std::function<bool(std::size_t)> hold);
  bool AnswerRefused() const { return count_.refused; }

  void RemoveAllData() { ClearItems(); }
  // Every item of that name, compared without case.
  void RemoveDataByName(std::u16string_view name);
  DWORD SetWin32Result(DWORD code);

  void AddDataString(const char16_t* text, const char16_t* name = nullptr);
  void AddDataString(std::u16string_view text, const char16_t* name = nullptr);
  void AddDataUInt(std::uint32_t value, const char16_t* name = nullptr);
  void AddDataBinary(const void* bytes, std::size_t count, const char16_t* name = nullptr);
  void AddDataObject(const CoreObjects::ODataObject& object, const char16_t* name = nullptr);
  void AddDataObjectList(const CoreObjects::ODataObjectList& list, const char16_t* name = nullptr);
  void AppendData(const KesCSFrame_Base& other);
  void SetDataUInt(std::size_t index, std::uint32_t value);

  int FindData(std::u16string_view name) const;
  std::u16string GetDataString(std::size_t index) const;
  std::int32_t GetDataInt(std::size_t index) const;
  // With a buffer: zero-filled, then the bytes decoded (at most size); without: the value's length / 2.
  // 0 for a value of odd length or, with a buffer, one with a non-hex digit.
  std::size_t GetDataBinary(std::size_t index, void* buffer, std::size_t size) const;
  std::u16string GetDataStringByName(std::u16string_view name, std::u16string_view fallback = {}) const;
  std::int32_t GetDataIntByName(std::u16string_view name, std::int32_t fallback = 0) const;
  std::size_t GetDataBinaryByName(std::u16string_view name, void* buffer, std::size_t size) const;
  bool GetFirstDataObject(CoreObjects::ODataObject& out) const;
  bool GetDataObjectByName(std::u16string_view name, CoreObjects::ODataObject& out) const;
  bool GetDataObjectListByName(std::u16string_view name, CoreObjects::ODataObjectList& out) const;

  int version = 2;
  std::int32_t ID = 0;
  std::int32_t frameType = 0;
  std::int32_t session = -1;
  std::uint32_t resultCode = 0;
  const std::vector<CSFrameData>& Items() const { return items_; }

 protected:
  std::vector<CSFrameData> items_;
  std::u16string text_;

 private:
  // Drops the items; the block of one item's text is kept for the next binary item, so a frame that
  // answers request after request does not take a new one for each answer's hex text.
  void ClearItems();
  // Reset, but the text stays: it is being parsed.
  void ClearFields();
  // Empties the text, letting a large one go.
  void DropText();
  // The wire's text in place of the frame's, the frame reset: false for an odd byte count.
  bool CopyWire(const std::uint8_t* data, std::size_t size);
  std::u16string spare_;
  // Whether an item of so many characters may be added to an answer being counted.
  bool AdmitItem(std::size_t characters);
  // The count of an answer being made belongs to the frame it was set on: a copy starts without one.
  struct AnswerCount {
    std::function<bool(std::size_t)> hold;
    std::size_t made = 0, askedAt = 0;
    bool refused = false;
    AnswerCount() = default;
    AnswerCount(const AnswerCount&) {}
    AnswerCount& operator=(const AnswerCount&) { return *this; }
  } count_;
  // Whether the text and the items being parsed may take so much (FromWire with an admission): given
  // along the parse, so that nothing of it outlives the call that gave it.
  using Admission = std::function<bool(std::size_t)>;
  int ParseText(const Admission* admit);
  int ParseVersion(int v, const Admission* admit);
  bool ParseDataItems(int v, const Admission* admit);
};

class KesCSFrame : public KesCSFrame_Base {};

// A frame from a message KesSocket2::ReadMsg received, the message let go as FromWire does. A counted
// message's text and items fit in the share its reader took for it (MessageShare) unless they are many
// tiny ones; those are made only once hold (the socket's HoldMessage) has taken what they need. False
// when it is no frame or its items have no room.
bool FrameFromMessage(KesCSFrame_Base& frame, std::vector<std::uint8_t>& message, std::size_t keep,
                      const std::function<bool(std::size_t)>& hold);

// What an answer over the uncounted size holds beyond the connection's own small amount while it is
// made (BuildWire) and sent packed: taken from the budget before it is made. 0 for a smaller answer.
std::size_t AnswerShare(const KesCSFrame_Base& frame);

// Text helpers of the frames.
std::u16string SanitizeText(std::u16string_view text);
std::u16string BytesToHexString(const void* bytes, std::size_t count);
// Pairs of hex digits (one separator after each when spaced) into buffer; false at a non-hex digit.
bool HexToBytes(std::u16string_view text, void* buffer, std::size_t capacity, std::size_t& count, bool spaced);
// A decimal number as the frames read it: 64-bit, leading blanks and a sign, up to the first non-digit,
// cut to 32 bits.
std::int32_t ReadFrameNumber(std::u16string_view text);

}  // namespace kes::agent
