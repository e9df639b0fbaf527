#include "platform/wmi/json.h"

#include <unordered_set>

#include "platform/text/utf.h"

namespace kes::wmi {
namespace {

constexpr int kMaxJsonDepth = 32;

class JsonParser {
 public:
  JsonParser(std::string_view s, JsonError& error) : s_(s), error_(error) {}

  bool document(JsonValue& out) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    if (!value(out, 0)) return false;
    ws();
    if (i_ != s_.size()) return fail("text after the value");
    return true;
  }

 private:
  bool fail(std::string message) {
    error_.line = line_;
    error_.message = std::move(message);
    return false;
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      if (s_[i_] == '\n') ++line_;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    ws();
    out = JsonValue{};
    out.line = line_;
    if (i_ >= s_.size()) return fail("a value is missing");
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxJsonDepth) return fail("nested too deeply");
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.kind = JsonValue::Kind::String;
      return string(out.text);
    }
    if (literal("true") || literal("false")) {
      out.kind = JsonValue::Kind::Boolean;
      out.boolean = c == 't';
      return true;
    }
    if (literal("null")) return true;
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    return fail("not a JSON value");
  }

  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // Looked up, not compared with every member before it: an object of many members is read in time of its
    // size.
    std::unordered_set<std::u16string> named;
    for (;;) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("a member name is missing");
      std::u16string name;
      const std::size_t nameLine = line_;
      if (!string(name)) return false;
      if (!named.insert(name).second) {
        line_ = nameLine;
        return fail("member \"" + text::toUtf8(name) + "\" given twice");
      }
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("':' is missing");
      ++i_;
      JsonValue v;
      if (!value(v, depth)) return false;
      out.memberNames.push_back(std::move(name));
      out.memberValues.push_back(std::move(v));
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("',' or '}' is missing");
    }
  }

  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      JsonValue v;
      if (!value(v, depth)) return false;
      out.items.push_back(std::move(v));
      ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("',' or ']' is missing");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool string(std::u16string& out) {
    ++i_;
    std::string run;
    auto flush = [&] {
      out += text::toUtf16(run);
      run.clear();
    };
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        flush();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        run += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': run += '"'; break;
        case '\\': run += '\\'; break;
        case '/': run += '/'; break;
        case 'b': run += '\b'; break;
        case 'f': run += '\f'; break;
        case 'n': run += '\n'; break;
        case 'r': run += '\r'; break;
        case 't': run += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return fail("a short \\u escape");
          unsigned unit = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = hex(s_[i_ + k]);
            if (d < 0) return fail("a malformed \\u escape");
            unit = unit * 16 + static_cast<unsigned>(d);
          }
          i_ += 4;
          flush();
          out += static_cast<char16_t>(unit);
          break;
        }
        default: return fail("an unknown escape in a string");
      }
    }
    return fail("a string is not closed");
  }

  bool number(JsonValue& out) {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (!digits()) return fail("a malformed number");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("a malformed number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("a malformed number");
    }
    out.kind = JsonValue::Kind::Number;
    out.number = std::string(s_.substr(start, i_ - start));
    return true;
  }

  std::string_view s_;
  JsonError& error_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

const JsonValue* JsonValue::member(std::u16string_view name) const {
  for (std::size_t i = 0; i < memberNames.size(); ++i)
    if (memberNames[i] == name) return &memberValues[i];
  return nullptr;
}

bool parseJson(std::string_view text, JsonValue& out, JsonError& error) {
  error = JsonError{};
  out = JsonValue{};
  JsonValue result;
  if (!JsonParser(text, error).document(result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace kes::wmi
