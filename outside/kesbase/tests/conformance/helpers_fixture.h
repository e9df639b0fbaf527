// Test support for the suite's steps that need WS01's agent to reach its own programs, and for comparing
// the stores' own journal entries of two passes.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::testing {

// The agent running on WS01 registered as its service: the agent finds its session helpers from it.
inline void RegisterWs01AgentService() {
  services::ServiceManager scm;
  ASSERT_EQ(services::ServiceManager::open(u"WS01", SC_MANAGER_ALL_ACCESS, scm), 0u);
  services::ServiceConfig config;
  config.serviceType = SERVICE_WIN32_OWN_PROCESS;
  config.startType = SERVICE_AUTO_START;
  config.binaryPathName = u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\agentwright.exe\"";
  config.serviceStartName = u"LocalSystem";
  config.displayName = u"Kestrava Service v8";
  services::Service service;
  ASSERT_EQ(scm.createService(u"Agentwright", config, u"", SERVICE_ALL_ACCESS, service), 0u);
}

// Each store's own journal entry (store, actor) is made as the local system, where the agent or a helper
// acts as itself, or as a caller the object's journalled actions name.
inline void ExpectKnownActors(const std::set<std::pair<std::u16string, std::u16string>>& stores,
                              const std::string& actions) {
  for (const auto& [store, actor] : stores) {
    SCOPED_TRACE(text::toUtf8(store));
    EXPECT_TRUE(actor == u"S-1-5-18" || actions.find(text::toUtf8(actor)) != std::string::npos)
        << text::toUtf8(actor);
  }
}

}  // namespace kes::testing
