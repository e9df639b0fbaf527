// The remote resource actions' KesBase calls as data: for each action the CKesComputer operation and
// how each of its arguments comes from the request's keys (texts, texts that become null when empty,
// the user handle's account by the "always" or "if bound" rule, flags, numbers, share fields). The
// rows are read-only; the tap is guarded and may be set from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "outside/kesbase/objects/computer.h"

namespace Services::KCoS::Operator {

// One argument as the KesBase operation receives it: a text (no value: a null pointer) or a number.
struct KesBaseArgument {
  std::optional<std::u16string> text;
  std::int64_t number = 0;
  bool isText = true;

  static KesBaseArgument Text(std::optional<std::u16string> text) { return {std::move(text), 0, true}; }
  static KesBaseArgument Number(std::int64_t number) { return {std::nullopt, number, false}; }
  bool operator==(const KesBaseArgument&) const = default;
};
using KesBaseArguments = std::vector<KesBaseArgument>;

// How one argument comes from the request.
enum class ArgumentRule {
  Text,         // the key's text; empty when absent
  TextOrNull,   // the key's text; null when empty
  UserAlways,   // "UNCName" of the user handle under the key; empty when it has none
  UserIfBound,  // "UNCName" of the user handle under the key when it has a "BindString", else null
  Flag,         // 1 when the key's 32-bit value is not 0, else 0
  UInt32,       // the key's 32-bit value, unsigned
  ShareName,    // the share record under the key: "Name", "Path", "Comment", "MaxUse" (0 when absent)
  SharePath,
  ShareComment,
  ShareMaxUse,
};

struct ArgumentSpec {
  const char* key = nullptr;
  ArgumentRule rule = ArgumentRule::Text;
};

struct RemoteAction {
  static constexpr std::size_t kMaxArguments = 6;

  const char* call;  // the CKesComputer operation's name
  std::size_t count;
  ArgumentSpec arguments[kMaxArguments];
  HRESULT (*invoke)(CKesComputer& computer, const KesBaseArguments& arguments);
};

// The arguments of the action's KesBase call for these request keys, in call order.
KesBaseArguments ReadActionArguments(const RemoteAction& action, const CoreObjects::ODataObject& params);
// Reads the arguments, shows them to the tap and calls KesBase.
HRESULT RunRemoteAction(const RemoteAction& action, CKesComputer& computer, const CoreObjects::ODataObject& params);

// Sees every remote action's KesBase call, with its arguments, just before it is made; empty: none.
using KesBaseCallTap = std::function<void(const char* call, const KesBaseArguments& arguments)>;
void SetKesBaseCallTap(KesBaseCallTap tap);

}  // namespace Services::KCoS::Operator
