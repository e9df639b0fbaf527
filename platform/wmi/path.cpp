#include "platform/wmi/path.h"

#include <charconv>
#include <limits>

#include "platform/text/utf.h"

namespace kes::wmi {
namespace {

bool isNameChar(char16_t c, bool first) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || (!first && c >= u'0' && c <= u'9');
}

class PathParser {
 public:
  explicit PathParser(std::u16string_view s) : s_(s) {}

  bool parse(ObjectPath& out) {
    if (!name(out.className)) return false;
    if (i_ == s_.size()) return true;
    if (s_[i_] == u'=') {
      ++i_;
      if (i_ < s_.size() && s_[i_] == u'@') {
        ++i_;
        out.singleton = true;
        return i_ == s_.size();
      }
      KeyBinding key;
      if (!value(key.value)) return false;
      out.keys.push_back(std::move(key));
      return i_ == s_.size();
    }
    if (s_[i_] != u'.') return false;
    ++i_;
    for (;;) {
      KeyBinding key;
      if (!name(key.name) || i_ >= s_.size() || s_[i_] != u'=') return false;
      ++i_;
      if (!value(key.value)) return false;
      for (const auto& k : out.keys)
        if (text::equalsNoCase(k.name, key.name)) return false;
      out.keys.push_back(std::move(key));
      if (i_ == s_.size()) return true;
      if (s_[i_] != u',') return false;
      ++i_;
    }
  }

 private:
  bool name(std::u16string& out) {
    const std::size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_], i_ == start)) ++i_;
    out = std::u16string(s_.substr(start, i_ - start));
    return !out.empty();
  }

  bool value(CimValue& out) {
    if (i_ >= s_.size()) return false;
    const char16_t quote = s_[i_];
    if (quote == u'"' || quote == u'\'') {
      std::u16string text;
      for (++i_; i_ < s_.size(); ++i_) {
        const char16_t c = s_[i_];
        if (c == quote) {
          ++i_;
          out = CimValue::string(text);
          return true;
        }
        if (c == u'\\') {
          if (++i_ >= s_.size()) return false;
          if (s_[i_] != u'\\' && s_[i_] != u'"' && s_[i_] != u'\'') return false;
        }
        text += s_[i_];
      }
      return false;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != u',') ++i_;
    const std::u16string token(s_.substr(start, i_ - start));
    if (text::equalsNoCase(token, u"TRUE") || text::equalsNoCase(token, u"FALSE")) {
      out = CimValue::boolean(text::equalsNoCase(token, u"TRUE"));
      return true;
    }
    const std::string digits = text::toUtf8(token);
    if (digits.empty()) return false;
    if (digits[0] == '-') {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || end != digits.data() + digits.size()) return false;
      out = CimValue::sint(v, CIM_SINT64);
      return true;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    out = CimValue::uint(v, CIM_UINT64);
    return true;
  }

  std::u16string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool splitPath(std::u16string_view path, std::u16string& nameSpace, std::u16string& object) {
  bool quoted = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u'"') quoted = !quoted;
    if (path[i] == u':' && !quoted) {
      nameSpace.assign(path.substr(0, i));
      object.assign(path.substr(i + 1));
      return !nameSpace.empty();
    }
  }
  nameSpace.clear();
  object.assign(path);
  return false;
}

HRESULT parseObjectPath(std::u16string_view text, ObjectPath& out) {
  out = ObjectPath{};
  ObjectPath path;
  std::u16string_view rest = text;
  // A namespace part ends at the first colon outside quotes of either kind.
  char16_t quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (quote) {
      if (c == u'\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == u'"' || c == u'\'') quote = c;
    if (c == u':') {
      std::u16string ns(text.substr(0, i));
      for (auto& ch : ns)
        if (ch == u'/') ch = u'\\';
      if (ns.starts_with(u"\\\\")) {
        const std::size_t slash = ns.find(u'\\', 2);
        if (slash == std::u16string::npos || slash == 2) return WBEM_E_INVALID_OBJECT_PATH;
        path.server = ns.substr(2, slash - 2);
        ns = ns.substr(slash + 1);
      }
      if (ns.empty()) return WBEM_E_INVALID_OBJECT_PATH;
      path.nameSpace = std::move(ns);
      rest = text.substr(i + 1);
      break;
    }
  }
  if (!PathParser(rest).parse(path)) return WBEM_E_INVALID_OBJECT_PATH;
  out = std::move(path);
  return WBEM_S_NO_ERROR;
}

std::u16string pathValue(const CimValue& value) {
  if (value.isNull()) return u"NULL";
  if (isTextType(value.type())) {
    std::u16string out = u"\"";
    for (char16_t c : value.text()) {
      if (c == u'\\' || c == u'"') out += u'\\';
      out += c;
    }
    return out + u"\"";
  }
  return value.text();
}

std::u16string relativePath(std::u16string_view className,
                            const std::vector<std::pair<std::u16string, CimValue>>& keys) {
  std::u16string out(className);
  if (keys.empty()) return out + u"=@";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? u"," : u".") + keys[i].first + u"=" + pathValue(keys[i].second);
  return out;
}

}  // namespace kes::wmi
