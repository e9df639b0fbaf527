#include "platform/text/format.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/text/utf.h"

namespace kes::text {
namespace {

enum class Size { Default, Char, Short, Long32, Long64, Pointer, LongDouble, Narrow, Wide };

struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  char type = 0;
};

// Appends `body` padded to the field width, honouring '-' and, for numbers, '0' (already handled by snprintf).
void pad(std::u16string& out, std::u16string_view body, const Spec& spec) {
  const bool left = spec.flags.find('-') != std::string::npos;
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  const std::size_t fill = body.size() < width ? width - body.size() : 0;
  if (!left) out.append(fill, u' ');
  out.append(body);
  if (left) out.append(fill, u' ');
}

class Formatter {
  using Char = char16_t;

 public:
  Formatter(const Char* fmt, va_list args, bool wideFormat) : fmt_(fmt), wideFormat_(wideFormat) {
    va_copy(args_, args);
  }
  ~Formatter() { va_end(args_); }

  std::u16string run() {
    std::u16string out;
    if (!fmt_) return out;
    const Char* p = fmt_;
    while (*p) {
      if (*p != Char('%')) {
        out.push_back(static_cast<char16_t>(*p++));
        continue;
      }
      ++p;
      if (*p == Char('%')) {
        out.push_back(u'%');
        ++p;
        continue;
      }
      Spec spec;
      while (*p == Char('-') || *p == Char('+') || *p == Char(' ') || *p == Char('#') || *p == Char('0'))
        spec.flags.push_back(static_cast<char>(*p++));
      if (*p == Char('*')) {
        spec.width = va_arg(args_, int);
        if (spec.width < 0) {
          spec.flags.push_back('-');
          spec.width = -spec.width;
        }
        ++p;
      } else {
        spec.width = readNumber(p);
      }
      if (*p == Char('.')) {
        ++p;
        if (*p == Char('*')) {
          spec.precision = va_arg(args_, int);
          ++p;
        } else {
          spec.precision = readNumber(p);
          if (spec.precision < 0) spec.precision = 0;
        }
      }
      p = readSize(p, spec);
      if (!*p) break;
      spec.type = static_cast<char>(*p++);
      convert(out, spec);
    }
    return out;
  }

 private:
  static int readNumber(const Char*& p) {
    if (*p < Char('0') || *p > Char('9')) return -1;
    int n = 0;
    while (*p >= Char('0') && *p <= Char('9')) {
      if (n < 100000) n = n * 10 + (*p - Char('0'));
      ++p;
    }
    return n;
  }

  static const Char* readSize(const Char* p, Spec& spec) {
    auto at = [&](std::string_view s) {
      for (std::size_t i = 0; i < s.size(); ++i)
        if (p[i] != Char(s[i])) return false;
      return true;
    };
    if (at("I64")) return spec.size = Size::Long64, p + 3;
    if (at("I32")) return spec.size = Size::Long32, p + 3;
    if (at("ll")) return spec.size = Size::Long64, p + 2;
    if (at("hh")) return spec.size = Size::Char, p + 2;
    switch (static_cast<char>(*p)) {
      case 'I': case 'z': case 'j': case 't': spec.size = Size::Pointer; return p + 1;
      case 'l': spec.size = Size::Long32; return p + 1;
      case 'w': spec.size = Size::Wide; return p + 1;
      case 'h': spec.size = Size::Short; return p + 1;
      case 'L': spec.size = Size::LongDouble; return p + 1;
      default: return p;
    }
  }

  std::string cSpec(const Spec& spec, const char* length, char type) const {
    std::string s = "%" + spec.flags;
    if (spec.width >= 0) s += std::to_string(spec.width);
    if (spec.precision >= 0) s += "." + std::to_string(spec.precision);
    s += length;
    s += type;
    return s;
  }

  template <typename T>
  void number(std::u16string& out, const Spec& spec, const char* length, T value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, cSpec(spec, length, spec.type).c_str(), value);
    for (const char* c = buf; *c; ++c) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  }

  // Whether %s / %c takes wide text under this spec.
  bool wideArgument(const Spec& spec) const {
    if (spec.size == Size::Short) return false;
    if (spec.size == Size::Long32 || spec.size == Size::Wide) return true;
    const bool upper = spec.type == 'S' || spec.type == 'C';
    return wideFormat_ != upper;
  }

  void convert(std::u16string& out, const Spec& spec) {
    switch (spec.type) {
      case 'd':
      case 'i':
        switch (spec.size) {
          case Size::Long64: number(out, spec, "ll", va_arg(args_, long long)); break;
          case Size::Pointer: number(out, spec, "ll", static_cast<long long>(va_arg(args_, std::intptr_t))); break;
          case Size::Short: number(out, spec, "h", va_arg(args_, int)); break;
          case Size::Char: number(out, spec, "hh", va_arg(args_, int)); break;
          default: number(out, spec, "", va_arg(args_, int)); break;
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        switch (spec.size) {
          case Size::Long64: number(out, spec, "ll", va_arg(args_, unsigned long long)); break;
          case Size::Pointer:
            number(out, spec, "ll", static_cast<unsigned long long>(va_arg(args_, std::uintptr_t)));
            break;
          case Size::Short: number(out, spec, "h", va_arg(args_, unsigned)); break;
          case Size::Char: number(out, spec, "hh", va_arg(args_, unsigned)); break;
          default: number(out, spec, "", va_arg(args_, unsigned)); break;
        }
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (spec.size == Size::LongDouble)
          number(out, spec, "L", va_arg(args_, long double));
        else
          number(out, spec, "", va_arg(args_, double));
        break;
      case 'p': {
        Spec p = spec;
        p.type = 'X';
        p.precision = 16;
        number(out, p, "ll", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args_, void*))));
        break;
      }
      case 'c':
      case 'C': {
        const int c = va_arg(args_, int);
        std::u16string body;
        if (wideArgument(spec))
          body.push_back(static_cast<char16_t>(c));
        else
          body = toUtf16(std::string(1, static_cast<char>(c)));
        pad(out, body, spec);
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        std::u16string body;
        if (wideArgument(spec)) {
          const char16_t* s = va_arg(args_, const char16_t*);
          body = s ? std::u16string(s) : u"(null)";
        } else {
          const char* s = va_arg(args_, const char*);
          body = s ? toUtf16(s) : u"(null)";
        }
        if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision))
          body.resize(static_cast<std::size_t>(spec.precision));
        pad(out, body, spec);
        break;
      }
      case 'n':
        (void)va_arg(args_, void*);  // never written through: a format must not write memory
        break;
      default:
        out.push_back(static_cast<char16_t>(spec.type));
        break;
    }
  }

  const Char* fmt_;
  bool wideFormat_;
  va_list args_;
};

}  // namespace

std::u16string vformatW(const char16_t* fmt, va_list args) { return Formatter(fmt, args, true).run(); }

std::u16string formatW(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::u16string s = vformatW(fmt, args);
  va_end(args);
  return s;
}

std::string vformatA(const char* fmt, va_list args) {
  if (!fmt) return {};
  const std::u16string wide = toUtf16(fmt);  // format text is UTF-8; the conversions are ASCII
  return toUtf8(Formatter(wide.c_str(), args, false).run());
}

std::string formatA(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformatA(fmt, args);
  va_end(args);
  return s;
}

}  // namespace kes::text
