#include "platform/directory/adspath.h"

#include "platform/text/utf.h"

namespace kes::directory {
namespace {

constexpr std::u16string_view kLdap = u"LDAP://";
constexpr std::u16string_view kWinNT = u"WinNT://";

bool hasPrefix(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The first "/" that no backslash escapes.
std::size_t findSlash(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\')
      ++i;
    else if (text[i] == u'/')
      return i;
  }
  return std::u16string_view::npos;
}

AdsPathResult parseLdap(std::u16string_view rest) {
  AdsPathResult result;
  std::u16string_view object = rest;
  const std::size_t slash = findSlash(rest);
  const std::u16string_view head = rest.substr(0, slash);
  if (head.find(u'=') == std::u16string_view::npos) {
    if (head.empty()) return {ERROR_BAD_PATHNAME, {}};
    result.path.server = std::u16string(head);
    object = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
  }
  std::optional<Dn> dn = Dn::parse(object);
  if (!dn) return {ERROR_DS_INVALID_DN_SYNTAX, {}};
  result.path.object = std::move(*dn);
  return result;
}

AdsPathResult parseWinNT(std::u16string_view rest) {
  AdsPathResult result;
  result.path.provider = AdsPath::Provider::WinNT;
  for (;;) {
    const std::size_t end = rest.find_first_of(u"/\\");
    std::u16string_view name = rest.substr(0, end);
    std::u16string_view className;
    if (const std::size_t comma = name.find(u','); comma != std::u16string_view::npos) {
      className = name.substr(comma + 1);
      name = name.substr(0, comma);
      if (className.empty() || className.find(u',') != std::u16string_view::npos) return {ERROR_BAD_PATHNAME, {}};
    }
    if (name.empty()) return {ERROR_BAD_PATHNAME, {}};
    result.path.names.emplace_back(name);
    result.path.classes.emplace_back(className);
    if (end == std::u16string_view::npos) {
      result.path.className = std::u16string(className);
      return result;
    }
    rest = rest.substr(end + 1);
  }
}

}  // namespace

AdsPathResult parseAdsPath(std::u16string_view text) {
  if (hasPrefix(text, kLdap)) return parseLdap(text.substr(kLdap.size()));
  if (hasPrefix(text, kWinNT)) return parseWinNT(text.substr(kWinNT.size()));
  return {ERROR_BAD_PATHNAME, {}};
}

}  // namespace kes::directory
