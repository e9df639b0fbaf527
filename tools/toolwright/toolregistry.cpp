#include "tools/toolwright/toolregistry.h"

#include <map>
#include <mutex>

namespace Toolwright {
namespace {

std::mutex lock;
std::map<ToolKind, ToolFactory>& factories() {
  static std::map<ToolKind, ToolFactory> f;
  return f;
}

}  // namespace

void RegisterTool(ToolKind kind, ToolFactory factory) {
  std::lock_guard<std::mutex> hold(lock);
  if (factory)
    factories()[kind] = std::move(factory);
  else
    factories().erase(kind);
}

bool HasTool(ToolKind kind) {
  std::lock_guard<std::mutex> hold(lock);
  return factories().count(kind) != 0;
}

std::unique_ptr<IRunningTool> CreateTool(const ToolLaunch& launch) {
  ToolFactory factory;
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto it = factories().find(launch.target.kind);
    if (it == factories().end()) return nullptr;
    factory = it->second;
  }
  return factory(launch);
}

}  // namespace Toolwright
