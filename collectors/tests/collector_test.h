// Test support for the collectors: the fixture network with the machines' clock held still, computers
// opened by name, the golden listings kept beside the tests, a clock that acts on its next wait, and the
// trace captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/trace.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/value.h"
#include "platform/testing/acting_clock.h"
#include "platform/testing/network_root.h"
#include "platform/tests/outside_connection.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::testing {

inline std::string CollectorGolden(const std::string& name) {
  std::ifstream file(std::string(KES_COLLECTORS_GOLDEN) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Compares a listing with its golden file; KES_WRITE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  if (const char* write = std::getenv("KES_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream(std::string(KES_COLLECTORS_GOLDEN) + "/" + name, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, CollectorGolden(name)) << name;
}

// Captures the lines the trace writers append, in place of their files; with `debug`, the debug switch is on.
class TraceCapture {
 public:
  explicit TraceCapture(bool debug = false) {
    TraceHooks hooks;
    hooks.append = [this](const std::u16string&, std::string_view bytes) {
      std::lock_guard lock(mu_);
      text_ += bytes;
      return DWORD{0};
    };
    hooks.pause = [](DWORD) {};
    if (debug) hooks.readDebugSwitch = [] { return true; };
    previous_ = SetTraceHooks(hooks);
  }
  ~TraceCapture() { SetTraceHooks(previous_); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  TraceHooks previous_;
};

class CollectorTest : public NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<machine::ManualClock>(130020000000000000ULL, 1000);
    machine::setClock(clock_);
  }
  void TearDown() override {
    machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }
  machine::Machine Open(std::u16string_view name) {
    machine::Machine computer;
    EXPECT_EQ(machine::Machine::open(name, computer), 0u);
    return computer;
  }
  // A system environment variable of the computer, as its expansions read it.
  void SetSystemVariable(const machine::Machine& computer, std::u16string_view name, std::u16string_view value) {
    registry::Registry store;
    registry::Key key;
    ASSERT_EQ(computer.registry(store), 0u);
    ASSERT_EQ(store.openKey(registry::Hive::LocalMachine,
                            u"System\\CurrentControlSet\\Control\\Session Manager\\Environment", KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setString(name, value), 0u);
  }
  // A REG_DWORD value of three bytes under HKEY_LOCAL_MACHINE, as a damaged store holds one: it is listed
  // but does not read. The name is to be one no other key of the computer holds.
  void PutDamagedValue(const machine::Machine& computer, std::u16string_view key, std::u16string_view name) {
    registry::Registry store;
    registry::Key opened;
    ASSERT_EQ(computer.registry(store), 0u);
    ASSERT_EQ(store.openKey(registry::Hive::LocalMachine, key, KEY_SET_VALUE, opened), 0u);
    ASSERT_EQ(opened.setValue(name, registry::Value::dword(7)), 0u);
    // The store matches names by their lower-case UTF-16BE form.
    std::string fold;
    for (const char16_t c : text::toLower(name)) fold += text::formatA("%04X", static_cast<unsigned>(c));
    ASSERT_EQ(changeOutside(computer.folder() / "registry.db",
                            "UPDATE vals SET data = x'010203' WHERE hex(fold) = '" + fold + "'"),
              1);
  }
  std::shared_ptr<machine::ManualClock> clock_;
};

}  // namespace kes::testing
