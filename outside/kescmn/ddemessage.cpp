#include "outside/kescmn/ddemessage.h"

namespace {

void putU32(QByteArray& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putText(QByteArray& out, const QString& text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  for (QChar c : text) {
    out.append(static_cast<char>(c.unicode() & 0xff));
    out.append(static_cast<char>(c.unicode() >> 8));
  }
}

QByteArray framed(const QByteArray& payload) {
  QByteArray out;
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Reads within one payload; every read checks the bytes left.
class Reader {
 public:
  Reader(const char* data, std::uint32_t size) : data_(data), left_(size) {}
  bool U8(std::uint8_t& v) {
    if (left_ < 1) return false;
    v = static_cast<std::uint8_t>(*data_++);
    --left_;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (left_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data_[i])) << (8 * i);
    data_ += 4;
    left_ -= 4;
    return true;
  }
  bool Text(QString& out) {
    std::uint32_t count = 0;
    if (!U32(count) || count > left_ / 2) return false;
    out.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
      out[i] = QChar(static_cast<char16_t>(static_cast<std::uint8_t>(data_[2 * i]) |
                                           (static_cast<std::uint8_t>(data_[2 * i + 1]) << 8)));
    data_ += 2 * count;
    left_ -= 2 * count;
    return true;
  }
  bool AtEnd() const { return left_ == 0; }

 private:
  const char* data_;
  std::uint32_t left_;
};

// The payload at the front of the buffer, once all of it is there.
DdeDecode payload(const QByteArray& buffer, std::uint32_t& size) {
  if (buffer.size() < 4) return DdeDecode::NeedMore;
  Reader head(buffer.constData(), 4);
  head.U32(size);
  if (size > kDdeMaxPayload) return DdeDecode::Malformed;
  if (static_cast<std::uint64_t>(buffer.size()) < 4ull + size) return DdeDecode::NeedMore;
  return DdeDecode::Complete;
}

}  // namespace

QByteArray EncodeDdeMessage(const DdeMessage& message) {
  QByteArray p;
  p.append(static_cast<char>(message.operation));
  putText(p, message.topic);
  putText(p, message.item);
  putText(p, message.text);
  return framed(p);
}

QByteArray EncodeDdeAnswer(const DdeAnswer& answer) {
  QByteArray p;
  p.append(static_cast<char>(answer.isText ? 1 : 0));
  if (answer.isText)
    putText(p, answer.text);
  else
    putU32(p, static_cast<std::uint32_t>(answer.number));
  return framed(p);
}

namespace {

// Reads one whole payload with read, which fills the value from the reader; true when it fits exactly.
template <typename T, typename Read>
DdeDecode decodeFrame(const QByteArray& buffer, T& out, qsizetype& consumed, Read read) {
  std::uint32_t size = 0;
  const DdeDecode state = payload(buffer, size);
  if (state != DdeDecode::Complete) return state;
  Reader r(buffer.constData() + 4, size);
  T value;
  if (!read(r, value) || !r.AtEnd()) return DdeDecode::Malformed;
  out = value;
  consumed = 4 + size;
  return DdeDecode::Complete;
}

}  // namespace

DdeDecode DecodeDdeMessage(const QByteArray& buffer, DdeMessage& out, qsizetype& consumed) {
  return decodeFrame(buffer, out, consumed, [](Reader& r, DdeMessage& m) {
    std::uint8_t op = 0;
    if (!r.U8(op) || op < 1 || op > 3 || !r.Text(m.topic) || !r.Text(m.item) || !r.Text(m.text)) return false;
    m.operation = static_cast<DdeOperation>(op);
    return true;
  });
}

DdeDecode DecodeDdeAnswer(const QByteArray& buffer, DdeAnswer& out, qsizetype& consumed) {
  return decodeFrame(buffer, out, consumed, [](Reader& r, DdeAnswer& a) {
    std::uint8_t kind = 0;
    if (!r.U8(kind) || kind > 1) return false;
    a.isText = kind == 1;
    std::uint32_t number = 0;
    if (a.isText ? !r.Text(a.text) : !r.U32(number)) return false;
    a.number = static_cast<std::int32_t>(number);
    return true;
  });
}
