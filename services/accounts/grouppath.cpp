#include "services/accounts/grouppath.h"

namespace Services::KCoS::KesActManagement {

namespace {

std::u16string FoldAscii(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return folded;
}

}  // namespace

bool PathHasComponent(std::u16string_view path, std::u16string_view name) {
  const std::u16string components = FoldAscii(path) + u'/';
  const std::u16string component = u'/' + FoldAscii(name) + u'/';
  return components.find(component) != std::u16string::npos;
}

bool IsSameOrBelow(std::u16string_view path, std::u16string_view ancestor) {
  const std::u16string folded = FoldAscii(path) + u'/';
  const std::u16string prefix = FoldAscii(ancestor) + u'/';
  return folded.compare(0, prefix.size(), prefix) == 0;
}

bool IsValidGroupName(std::u16string_view name) { return !name.empty() && name.find(u'/') == std::u16string_view::npos; }

std::u16string ParentPrefix(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash + 1));
}

std::u16string RenamedPath(std::u16string_view path, std::u16string_view name) { return ParentPrefix(path) + std::u16string(name); }

}  // namespace Services::KCoS::KesActManagement
