// The messages of Kescmn's DDE stand-in between the programs' processes over a local socket. A message
// is a 32-bit little-endian payload length, then the payload: one operation byte and three texts
// (topic, item, text), each a 32-bit little-endian count of UTF-16 units and the units little-endian.
// An answer's payload is a kind byte: 0 and a 32-bit little-endian number, or 1 and one such text.
// Pure codec; thread-safe.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

enum class DdeOperation : std::uint8_t { Connect = 1, Request = 2, Poke = 3 };

struct DdeMessage {
  DdeOperation operation = DdeOperation::Poke;
  QString topic;
  QString item;
  QString text;
};

struct DdeAnswer {
  bool isText = false;
  std::int32_t number = 0;
  QString text;
};

enum class DdeDecode { Complete, NeedMore, Malformed };

// Payloads above this are malformed, so a peer cannot make the reader hold more.
constexpr std::uint32_t kDdeMaxPayload = 1u << 20;

QByteArray EncodeDdeMessage(const DdeMessage& message);
QByteArray EncodeDdeAnswer(const DdeAnswer& answer);
// Reads one message or answer from the front of the buffer; on Complete, consumed is its size.
DdeDecode DecodeDdeMessage(const QByteArray& buffer, DdeMessage& out, qsizetype& consumed);
DdeDecode DecodeDdeAnswer(const QByteArray& buffer, DdeAnswer& out, qsizetype& consumed);
