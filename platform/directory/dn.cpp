#include "platform/directory/dn.h"

#include <algorithm>

#include "platform/text/utf.h"

namespace kes::directory {
namespace {

bool isAlnum(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); }

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Characters that a backslash may stand before as themselves.
constexpr std::u16string_view kEscapable = u",+\"\\<>;= #/";
// Characters that must not stand unescaped in a value.
constexpr std::u16string_view kForbidden = u"\"<>;";

class Scanner {
 public:
  explicit Scanner(std::u16string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char16_t peek() const { return text_[pos_]; }
  void skipBlanks() {
    while (!atEnd() && peek() == u' ') ++pos_;
  }

  std::optional<std::u16string> type() {
    const std::size_t start = pos_;
    while (!atEnd() && (isAlnum(peek()) || peek() == u'-' || peek() == u'.')) ++pos_;
    if (pos_ == start || !isAlnum(text_[start])) return std::nullopt;
    return std::u16string(text_.substr(start, pos_ - start));
  }

  // Up to an unescaped ',' or '+' or the end; blanks before and after are not part of it.
  std::optional<std::u16string> value() {
    std::u16string out;
    std::size_t kept = 0;  // length without trailing unescaped blanks
    while (!atEnd() && peek() != u',' && peek() != u'+') {
      const char16_t c = peek();
      if (c == u'\\') {
        if (!escape(out)) return std::nullopt;
        kept = out.size();
        continue;
      }
      if (c == 0 || kForbidden.find(c) != std::u16string_view::npos) return std::nullopt;
      if (c == u'#' && out.empty()) return std::nullopt;
      out.push_back(c);
      ++pos_;
      if (c != u' ') kept = out.size();
    }
    out.resize(kept);
    if (out.empty()) return std::nullopt;
    return out;
  }

  bool take(char16_t c) {
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }

 private:
  // "\," and the like, or a run of "\XX" bytes read as UTF-8.
  bool escape(std::u16string& out) {
    if (pos_ + 1 >= text_.size()) return false;
    const char16_t next = text_[pos_ + 1];
    if (kEscapable.find(next) != std::u16string_view::npos) {
      out.push_back(next);
      pos_ += 2;
      return true;
    }
    std::string bytes;
    while (pos_ + 2 < text_.size() && text_[pos_] == u'\\') {
      const int high = hexValue(text_[pos_ + 1]);
      const int low = hexValue(text_[pos_ + 2]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<char>(high << 4 | low));
      pos_ += 3;
    }
    if (bytes.empty()) return false;
    out += text::toUtf16(bytes);
    return true;
  }

  std::u16string_view text_;
  std::size_t pos_ = 0;
};

// Keys keep apart what the separators would otherwise join.
void appendKeyText(std::u16string& key, std::u16string_view text) {
  for (char16_t c : text::toLower(text)) {
    if (c == u'\\' || c == u',' || c == u'+' || c == u'=') key.push_back(u'\\');
    key.push_back(c);
  }
}

std::u16string rdnKey(const Rdn& rdn) {
  std::vector<std::u16string> parts;
  for (const DnAttribute& a : rdn) {
    std::u16string part;
    appendKeyText(part, a.type);
    part.push_back(u'=');
    appendKeyText(part, a.value);
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  std::u16string key;
  for (const std::u16string& part : parts) {
    if (!key.empty()) key.push_back(u'+');
    key += part;
  }
  return key;
}

}  // namespace

std::optional<Dn> Dn::parse(std::u16string_view text) {
  Dn dn;
  Scanner in(text);
  in.skipBlanks();
  if (in.atEnd()) return dn;
  Rdn rdn;
  for (;;) {
    in.skipBlanks();
    std::optional<std::u16string> type = in.type();
    if (!type) return std::nullopt;
    in.skipBlanks();
    if (!in.take(u'=')) return std::nullopt;
    in.skipBlanks();
    std::optional<std::u16string> value = in.value();
    if (!value) return std::nullopt;
    rdn.push_back({std::move(*type), std::move(*value)});
    if (in.take(u'+')) continue;
    dn.keys_.push_back(rdnKey(rdn));
    dn.rdns_.push_back(std::move(rdn));
    rdn.clear();
    if (in.atEnd()) return dn;
    in.take(u',');
  }
}

std::u16string Dn::key() const {
  std::u16string key;
  for (const std::u16string& part : keys_) {
    if (!key.empty()) key.push_back(u',');
    key += part;
  }
  return key;
}

bool Dn::isWithin(const Dn& base) const {
  if (base.keys_.size() > keys_.size()) return false;
  return std::equal(base.keys_.rbegin(), base.keys_.rend(), keys_.rbegin());
}

std::u16string Dn::escapeValue(std::u16string_view value) {
  std::u16string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    const bool edgeBlank = c == u' ' && (i == 0 || i + 1 == value.size());
    if (std::u16string_view(u",+\"\\<>;=").find(c) != std::u16string_view::npos || edgeBlank || (c == u'#' && i == 0))
      out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

std::u16string Dn::text() const {
  std::u16string out;
  for (const Rdn& rdn : rdns_) {
    if (!out.empty()) out.push_back(u',');
    for (std::size_t i = 0; i < rdn.size(); ++i) {
      if (i) out.push_back(u'+');
      out += rdn[i].type;
      out.push_back(u'=');
      out += escapeValue(rdn[i].value);
    }
  }
  return out;
}

Dn Dn::parent() const {
  Dn out;
  if (rdns_.empty()) return out;
  out.rdns_.assign(rdns_.begin() + 1, rdns_.end());
  out.keys_.assign(keys_.begin() + 1, keys_.end());
  return out;
}

Dn Dn::child(const Rdn& leaf) const {
  Dn out;
  out.rdns_.push_back(leaf);
  out.keys_.push_back(rdnKey(leaf));
  out.rdns_.insert(out.rdns_.end(), rdns_.begin(), rdns_.end());
  out.keys_.insert(out.keys_.end(), keys_.begin(), keys_.end());
  return out;
}

Dn Dn::rebased(const Dn& from, const Dn& to) const {
  Dn out;
  const std::size_t own = rdns_.size() - std::min(rdns_.size(), from.rdns_.size());
  out.rdns_.assign(rdns_.begin(), rdns_.begin() + static_cast<std::ptrdiff_t>(own));
  out.keys_.assign(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(own));
  out.rdns_.insert(out.rdns_.end(), to.rdns_.begin(), to.rdns_.end());
  out.keys_.insert(out.keys_.end(), to.keys_.begin(), to.keys_.end());
  return out;
}

}  // namespace kes::directory
