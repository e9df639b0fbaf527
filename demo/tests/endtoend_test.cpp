// The demo end to end on a 10-computer network from the generator: the committed definitions run through the
// engine over the real scope objects and Operator service, and their effects are read back from the stores
// and the run records: the inventory aborts the slow computer, the low-disk action empties the temporary
// folders of the low computers only, the spooler action starts every stopped spooler of the nested group
// it can reach, and a re-run on the failed nodes takes exactly those, the refusing one now succeeding.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/console.h"
#include "core/startup.h"
#include "demo/definitions.h"
#include "demo/network.h"
#include "demo/tests/computersstep.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/engine/tests/operatorsession.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

namespace {

namespace fs = std::filesystem;
using kes::demo::Network;
using kes::demo::NetworkComputer;

const char16_t* EndToEndW(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

struct RunOutcome {
  DWORD exitCode = 259;
  DWORD total = 0, failed = 0;
  QStringList errors;  // "<node name>: <error>"
  QStringList nodes;   // the record's good and failed nodes, each once, sorted
  QStringList statusTexts;
};

class DemoEndToEndTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    user_.emplace("KESTRAVA_USER", "KESDEMO\\demoadmin");
    kes::demo::NetworkOptions options;
    options.description = KES_DEMO_DESCRIPTION;
    options.root = root_;
    options.computers = 10;
    options.adminComputer = "TESTHOST";
    options.adminUser = "demoadmin";
    std::string error;
    ASSERT_EQ(kes::demo::makeNetwork(options, network_, error), 0u) << error;

    SetConsoleReceiver([this](UINT level, const std::string& text) {
      std::lock_guard guard(consoleLock_);
      console_ << QString::number(level) + u' ' + QString::fromStdString(text);
    });
    startup_.emplace();
    startup_->Add(SAO_DescriptorsStep());
    startup_->Add(SAO_ScopeObjectsStep());
    startup_->Add(kes::testing::KesBaseComputersStep());
    startup_->Start();
    for (const char16_t* name : {u"SA_ComputerObject", u"SA_ComputerDrive", u"SA_ComputerProcessor", u"SA_ComputerProgram",
                                 u"SA_ComputerServiceSrv", u"SA_ComputerFileSys"})
      ASSERT_NE(SAO_GetObjectClass(name), nullptr) << "no scope-object class " << QString::fromUtf16(name).toStdString();
    kes::testing::StartOperatorSession();
    session_ = true;
    fs::create_directories(Drive() / "Demo");
    for (const QString& file : kes::demo::definitionFiles())
      fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / file.toStdString(), Drive() / "Demo" / file.toStdString());
  }
  void TearDown() override {
    if (session_) kes::testing::StopOperatorSession();
    startup_.reset();
    SetConsoleReceiver({});
    user_.reset();
    TempRootTest::TearDown();
  }

  fs::path Drive() const { return root_ / "hosts" / "TESTHOST" / "drive_c"; }

  const NetworkComputer& Computer(const std::string& name) const {
    for (const NetworkComputer& c : network_.computers)
      if (c.name == name) return c;
    ADD_FAILURE() << "no computer " << name;
    static const NetworkComputer none;
    return none;
  }

  // Runs a definition to its end and reads the failed nodes' errors from its log.
  static RunOutcome Run(const QString& name, KSAS_DATAMODE mode = KSAS_NORMAL) {
    RunOutcome outcome;
    // Outlives the action, whose end waits for node threads that may still post to it.
    KSAS_STATUSINFO status;
    KesScopeAction action;
    EXPECT_EQ(action.LoadReportObject(EndToEndW(QStringLiteral("C:\\Demo\\") + name + QStringLiteral(".ksa")), 1, 1, 0), 0u);
    EXPECT_EQ(action.Execute(16, 0, 0, 0, 0, &status, nullptr, 0, 0, mode), 0);
    // The run waits for each status text to be taken, as a host takes it.
    for (int i = 0; i < 120000 && action.GetExecutionExitCode(&outcome.exitCode) && outcome.exitCode == 259; ++i) {
      if (status.hUpdateEvent && status.hUpdateEvent.isSet()) {
        outcome.statusTexts << status.StatusText.Get();
        status.hUpdateEvent.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.total = status.dwNodeCountTotal.load();
    outcome.failed = status.dwNodeCountFailed.load();
    EXPECT_EQ(action.SaveReportObject(), 0u);

    const QString folder = QStringLiteral("C:\\Demo\\Reports\\") + name;
    nsScopeActionData::CKesSA_Database log;
    if (!log.initializeReadLog(folder, name, nullptr).IsSuccess()) {
      outcome.errors << QStringLiteral("<no log>");
      return outcome;
    }
    nsScopeActionData::DATA_SCOPE_OBJECTS good;
    log.read_GoodNodes(good, nsScopeActionData::GNQ_ALL);
    for (const auto& node : good) outcome.nodes << node.sName;
    nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
    log.read_ErrorNodes(nodes, 1);
    for (const auto& node : nodes) outcome.nodes << node.sName;
    // A node whose action failed after its reads is in both lists.
    outcome.nodes.removeDuplicates();
    outcome.nodes.sort();
    for (const auto& node : nodes) {
      nsScopeActionData::EDO_NODE_ERRORS errors;
      log.read_Errors(errors, node.hObject);
      for (const auto& e : errors) outcome.errors << node.sName + QStringLiteral(": ") + e.sError;
      log.CloseHandleLog(node.hObject);
    }
    return outcome;
  }

  // The names of the computers with an error entry.
  static std::string FailedNames(const RunOutcome& outcome) {
    QStringList names;
    for (const QString& entry : outcome.errors) {
      const QString name = entry.section(QStringLiteral(": "), 0, 0);
      if (!names.contains(name)) names << name;
    }
    names.sort();
    return names.join(u' ').toStdString();
  }

  static DWORD SpoolerState(const std::string& computer) {
    kes::services::ServiceManager scm;
    kes::services::Service spooler;
    SERVICE_STATUS_PROCESS status{};
    if (kes::services::ServiceManager::open(QString::fromStdString(computer).toStdU16String(), SC_MANAGER_CONNECT, scm) ||
        scm.openService(u"Spooler", SERVICE_QUERY_STATUS, spooler) || spooler.status(status))
      return 0;
    return status.dwCurrentState;
  }

  // The console's messages so far, for a failure's explanation.
  std::string Console() {
    std::lock_guard guard(consoleLock_);
    return console_.join(u'\n').toStdString();
  }

  Network network_;
  std::mutex consoleLock_;
  QStringList console_;
  std::optional<kes::testing::ScopedEnv> user_;
  std::optional<LibraryStartup> startup_;
  bool session_ = false;
};

TEST_F(DemoEndToEndTest, TheInventoryAbortsTheSlowComputerAndTheLowDiskActionEmptiesOnlyLowDrives) {
  // Inventory of the workstations and laptops: the switched-off one fails, the slow one is aborted.
  const RunOutcome inventory = Run(QStringLiteral("Demo Inventory"));
  ASSERT_EQ(inventory.exitCode, 0u) << Console();
  ASSERT_EQ(inventory.total, 8u) << Console() << inventory.statusTexts.join(u'\n').toStdString();
  // three and two desktops, two laptops and the admin's own computer
  EXPECT_FALSE(inventory.errors.filter(QStringLiteral("ENG-WS02: The network path was not found.")).isEmpty())
      << inventory.errors.join(u'\n').toStdString();
  EXPECT_EQ(inventory.errors.filter(QStringLiteral("LT02: Operation aborted (automatic)")).size(), 1)
      << inventory.errors.join(u'\n').toStdString();

  // Low disk: the temporary files go where a drive is low, and stay elsewhere.
  const RunOutcome lowDisk = Run(QStringLiteral("Demo Low Disk"));
  ASSERT_EQ(lowDisk.exitCode, 0u) << Console();
  // A computer without a D: drive is no failure: only the one that is off and the slow one fail.
  EXPECT_EQ(FailedNames(lowDisk), "ENG-WS02 LT02") << lowDisk.errors.join(u'\n').toStdString();
  for (const NetworkComputer& c : network_.computers) {
    if (c.set == "controller" || c.set == "admin" || !c.on || c.slowMs) continue;
    for (const std::string& file : c.tempFiles) {
      const fs::path path = root_ / "hosts" / c.name / ("drive_" + std::string(1, static_cast<char>(std::tolower(file[0])))) /
                            "Temp" / file.substr(8);
      EXPECT_EQ(fs::exists(path), !c.lowDisk) << c.name << " " << file;
    }
  }
  EXPECT_TRUE(Computer("ACC-WS01").lowDisk);
}

TEST_F(DemoEndToEndTest, TheSpoolerActionStartsStoppedSpoolersAndTheReRunTakesTheFailedNodes) {
  // The refusing computer and the one that is off fail the first run.
  ASSERT_EQ(SpoolerState("ACC-WS02"), static_cast<DWORD>(SERVICE_STOPPED));
  const RunOutcome spooler = Run(QStringLiteral("Demo Spooler"));
  EXPECT_EQ(spooler.total, 5u);
  EXPECT_EQ(FailedNames(spooler), "ACC-WS02 ENG-WS02") << spooler.errors.join(u'\n').toStdString();
  EXPECT_EQ(SpoolerState("ACC-WS02"), static_cast<DWORD>(SERVICE_STOPPED));

  const RunOutcome rerun = Run(QStringLiteral("Demo Spooler"), KSAS_RERUN_FAILED);
  EXPECT_EQ(rerun.total, 2u);
  EXPECT_EQ(FailedNames(rerun), "ENG-WS02") << rerun.errors.join(u'\n').toStdString();
  // The merged record still lists the nodes the first run took.
  EXPECT_EQ(rerun.nodes.join(u' ').toStdString(), "ACC-WS01 ACC-WS02 ACC-WS03 ENG-WS01 ENG-WS02");
  EXPECT_EQ(spooler.nodes, rerun.nodes);
  for (const NetworkComputer& c : network_.computers)
    if ((c.set == "ACC-WS" || c.set == "ENG-WS") && c.on) {
      EXPECT_EQ(SpoolerState(c.name), static_cast<DWORD>(SERVICE_RUNNING)) << c.name << "\n" << Console();
    }
}

}  // namespace
