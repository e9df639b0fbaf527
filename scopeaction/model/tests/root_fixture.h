// Test support for the definition classes that reach this computer: a fresh copy of the fixture network
// with this computer TESTHOST and a program folder of the test's own (KesBase's file fixture), the
// machines' clock held at a set time, the light central client and no shell opener.
#pragma once

#include <memory>

#include "outside/kesbase/tests/files_fixture.h"
#include "platform/machine/clock.h"
#include "platform/shell/shell.h"
#include "scopeaction/model/centralclient.h"

namespace kes::testing {

// 2013-01-07 09:00 UTC, a Monday: 10:00 in the tests' time zone (Europe/Berlin).
constexpr ULONGLONG kMonday = 130020228000000000ULL;
constexpr ULONGLONG kDay = 864000000000ULL;

class DefinitionRootTest : public KesBaseFilesTest {
 protected:
  void SetUp() override {
    KesBaseFilesTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(kMonday);
    kes::machine::setClock(clock_);
    SAO_SetCentralClient(nullptr);
    kes::shell::setOpenHook([](const std::filesystem::path&) -> std::intptr_t {
      ADD_FAILURE() << "nothing is opened";
      return kes::shell::SE_ERR_NOASSOC;
    });
  }
  void TearDown() override {
    kes::shell::setOpenHook(nullptr);
    SAO_SetCentralClient(nullptr);
    kes::machine::setClock(nullptr);
    KesBaseFilesTest::TearDown();
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
};

}  // namespace kes::testing
