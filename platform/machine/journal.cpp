#include "platform/machine/journal.h"

#include <utility>

#include "platform/sync/threadstate.h"
#include "platform/text/utf.h"

namespace kes::machine {
namespace {

thread_local std::u16string tActor;
thread_local int tFoldDepth = 0;
// setActor's actor is the thread's until it is changed: a pooled thread's next function starts with none.
[[maybe_unused]] const bool actorReset = sync::registerThreadStateReset(
    [] { tActor.clear(); },
    []() -> sync::ThreadStateRestore { return [kept = std::exchange(tActor, {})] { tActor = kept; }; });

constexpr std::u16string_view kMask = u"********";

// Fixtures and callers hand passwords over in plain text; none of them may reach the journal.
constexpr std::u16string_view kSecretParts[] = {u"pass", u"pwd", u"secret", u"credp"};

void appendJsonString(std::u16string& out, std::u16string_view s) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  out += u'"';
  for (char16_t c : s) {
    switch (c) {
      case u'"': out += u"\\\""; break;
      case u'\\': out += u"\\\\"; break;
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      case u'\t': out += u"\\t"; break;
      default:
        if (c < 0x20) {
          out += u"\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += u'"';
}

}  // namespace

bool isSecretName(std::u16string_view name) {
  const std::u16string lower = text::toLower(name);
  for (const auto part : kSecretParts)
    if (lower.find(part) != std::u16string::npos) return true;
  return false;
}

std::u16string journalArgs(const std::vector<Arg>& args) {
  std::u16string out = u"{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += u',';
    appendJsonString(out, args[i].name);
    out += u':';
    appendJsonString(out, isSecretName(args[i].name) ? kMask : std::u16string_view(args[i].value));
  }
  return out + u"}";
}

const std::u16string& actor() { return tActor; }

void setActor(std::u16string actor) { tActor = std::move(actor); }

ScopedActor::ScopedActor(std::u16string actor) : previous_(std::move(tActor)) { tActor = std::move(actor); }

ScopedActor::~ScopedActor() { tActor = std::move(previous_); }

ScopedJournalFold::ScopedJournalFold() { ++tFoldDepth; }

ScopedJournalFold::~ScopedJournalFold() { --tFoldDepth; }

bool journalFolded() { return tFoldDepth > 0; }

}  // namespace kes::machine
