// The one "%NAME%" expansion loop, whatever looks the names up (a computer's environment, a block, the
// system's own variables), so that its rules hold alike everywhere. Thread-safe as the look-up is.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace kes::text {

// No Windows program takes a longer expanded text, nor a longer path.
inline constexpr std::size_t kMaxExpandedLength = 32767;

// Each "%NAME%" whose value `lookUp(name)` gives (anything that tests as true and dereferences to text:
// an optional, a pointer) becomes that value, once: a value is not scanned again. An empty or unknown
// name and a lone "%" stay as written, and the closing "%" of an unknown name may open the next.
// Nothing for a text that would pass `limit` characters: no name is looked up past that point, as values
// that name others many times over multiply at each level. Each caller decides what "too long" means.
template <typename LookUp>
std::optional<std::u16string> expandVariablesWithin(std::u16string_view text, LookUp&& lookUp,
                                                    std::size_t limit = kMaxExpandedLength) {
  std::u16string out;
  out.reserve(std::min(text.size(), limit));
  const auto fits = [&](std::u16string_view part) {
    if (part.size() > limit - out.size()) return false;
    out.append(part);
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(u'%', i);
    const std::size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      if (!fits(text.substr(i))) return std::nullopt;
      break;
    }
    if (!fits(text.substr(i, open - i))) return std::nullopt;
    const std::u16string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty()) {
      if (auto value = lookUp(name)) {
        if (!fits(*value)) return std::nullopt;
        i = close + 1;
        continue;
      }
    }
    if (!fits(text.substr(open, close - open))) return std::nullopt;
    i = close;
  }
  return out;
}

// The names that the expansions of one request may look up in all, nested ones included: values that
// name each other many times over would otherwise multiply the work at each level.
class LookUpBudget {
 public:
  static constexpr int kMost = 1024;
  // False once the budget is spent, and ever after.
  bool take() { return !spent_ && !(spent_ = ++taken_ > kMost); }
  bool spent() const { return spent_; }

 private:
  int taken_ = 0;
  bool spent_ = false;
};

}  // namespace kes::text
