// Sets the process's provider kind for one test and puts the earlier kind back.
#pragma once

#include "database/provider.h"

namespace KestravaDL::testing {

class ProviderScope {
 public:
  explicit ProviderScope(DBProvider kind) : saved_(CurrentProviderKind.exchange(static_cast<std::int32_t>(kind))) {}
  ~ProviderScope() { CurrentProviderKind = saved_; }
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;

 private:
  std::int32_t saved_;
};

}  // namespace KestravaDL::testing
