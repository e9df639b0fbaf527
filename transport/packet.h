// Packets of the packet transport. serializeObj is a body of tagged entries: the sender appends
// entries "<tag>value</tag>" back to back; the receiver loads the flat body and finds each entry again
// by searching for its tags (entries are not walked, so a tag inside an earlier value is found
// first). CNetComPacket adds the frame header of eleven little-endian 32-bit words. Bodies and
// packets take no locks: one thread fills or reads a packet at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace dataManagement {

class serializeObj {
 public:
  serializeObj() = default;
  serializeObj(const serializeObj&) = delete;
  serializeObj& operator=(const serializeObj&) = delete;
  virtual ~serializeObj() = default;

  // The entries back to back, as lower-case hex; with encrypt, under AES and the built-in key (empty
  // when that fails).
  virtual std::string ToHexString(bool encrypt = false);
  // The entries back to back; with encrypt, under AES and the built-in key (empty when that fails).
  virtual std::vector<std::uint8_t> Serialize(bool encrypt = false);
  // The entries back to back into out, which holds SerializedSize() bytes.
  std::size_t SerializedSize() const;
  void SerializeInto(std::uint8_t* out) const;
  // Loads hex text; false for an odd length or a pair that is not hex.
  virtual bool LoadHex(std::string_view text, bool decrypt = false);
  // Loads a received body, taking the buffer; false for an empty one or one that does not decrypt.
  virtual bool LoadBuffer(std::vector<std::uint8_t> buffer, bool decrypt = false);
  bool LoadBuffer(const std::uint8_t* buffer, std::uint32_t size, bool decrypt = false);

  // Writers: each appends one entry.
  void AddEntry(const void* bytes, std::uint32_t length, const char* tag);
  // UTF-16LE text and its terminator; a null text gives an empty value.
  void AddText(const char16_t* text, const char* tag);
  void AddText(const std::u16string& text, const char* tag) { AddText(text.c_str(), tag); }
  void AddDataObject(const CoreObjects::ODataObject& object, const char* tag);
  // The text "kind|code|message" written as by AddText.
  void AddRetcode(const retcode& rc, const char* tag);

  // The first value between "<tag>" and the next "</tag>" of the loaded body.
  bool FindEntry(const char* tag, const std::uint8_t*& value, std::uint32_t& length) const;
  // Readers: false when the entry is absent or does not fit, the destination then untouched.
  // GetBytes copies when size (in) is large enough and reports the value's length in size; an entry
  // larger than size is refused with its length in size, an absent one with size 0.
  bool GetBytes(const char* tag, void* destination, std::uint32_t& size) const;
  bool GetFixed(const char* tag, void* destination, std::uint32_t capacity) const;
  bool GetEntryByte(const char* tag, std::uint8_t& value) const;
  bool GetEntryUInt32(const char* tag, std::uint32_t& value) const;
  // Text up to its first terminator; a value of 2 bytes or fewer is the empty text.
  bool GetText(const char* tag, std::u16string& text) const;
  bool GetRetcode(const char* tag, retcode& rc) const;
  // Loads a copy of the value into the bag (which the caller's copies share).
  bool GetDataObject(const char* tag, CoreObjects::ODataObject object) const;

  static std::u16string RetcodeToText(const retcode& rc);
  // "kind|code|message": kind as an 8-bit decimal, code as a signed 64-bit one. True when a first
  // "|" exists and the code field is not empty.
  static bool TextToRetcode(std::u16string_view text, retcode& rc);

  void Clear();

  // The body as loaded by LoadBuffer or LoadHex.
  const std::vector<std::uint8_t>& Loaded() const { return loaded_; }

 private:
  std::vector<std::vector<std::uint8_t>> entries_;
  std::vector<std::uint8_t> loaded_;
};

// Additive checksum of a payload: little-endian 32-bit words summed modulo 2^32, then the last 1 to 3
// bytes one by one.
std::uint32_t PayloadChecksum(const std::uint8_t* payload, std::size_t length);

}  // namespace dataManagement

namespace NetworkCom {

enum PacketType : std::uint8_t {
  PT_NEGOTIATE = 1,  // the negotiation messages of the connection's layers
  PT_REQUEST = 2,
  PT_REPLY = 3,
  PT_CANCEL = 4,
  PT_GOODBYE = 5,
};

// Header words.
enum HeaderWord {
  HW_FRAME_LENGTH = 0,  // 44 + payload length
  HW_CHECKSUM = 1,
  HW_TYPE = 2,
  HW_ID = 3,
  HW_COMPRESSED = 8,
  HW_ENCRYPTED = 9,
  HW_PAYLOAD_LENGTH = 10,
};

constexpr std::uint32_t kFrameHeaderSize = 44;
// Largest payload a frame may announce; larger announcements are refused before anything is read.
constexpr std::uint32_t kMaxFramePayload = 256u << 20;
// Largest payload of a negotiation frame: a peer that has not yet proved who it is gets no more memory
// than a handshake needs (the largest, an SSPI token under encryption, takes about 12 KB).
constexpr std::uint32_t kMaxNegotiationPayload = 64u << 10;

using FrameHeader = std::array<std::uint32_t, 11>;

// A fresh packet identifier: a process-wide counter, never 0 and never the same twice running.
std::uint32_t NextPacketId();

class CNetComPacket : public dataManagement::serializeObj {
 public:
  CNetComPacket() { header.fill(0); }
  // A packet of that type; an identifier of 0 takes a fresh one.
  explicit CNetComPacket(PacketType type, std::uint32_t id = 0);
  ~CNetComPacket() override;

  std::uint8_t GetType() const { return std::uint8_t(header[HW_TYPE]); }
  std::uint32_t GetId() const { return header[HW_ID]; }

  FrameHeader header;
};

// Header words from 44 bytes of a frame.
FrameHeader ReadFrameHeader(const std::uint8_t* bytes);
void WriteFrameHeader(const FrameHeader& header, std::uint8_t* bytes);
// 0 when word 0 is 44 + word 10 and word 10 is at most kMaxFramePayload, else ERROR_INVALID_PARAMETER.
DWORD CheckFrameHeader(const FrameHeader& header);

}  // namespace NetworkCom
