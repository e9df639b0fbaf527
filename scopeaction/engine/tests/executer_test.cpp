// The executer facade: a blocking run stopped by the abort flag or the message pump, targets, the output
// folder, the report texts and the scope part of a definition file.
#include <gtest/gtest.h>

#include "outside/kesbase/uxfiles.h"
#include "scopeaction/engine/executer.h"
#include "scopeaction/engine/tests/engine_fixture.h"

namespace kes::testing {
namespace {

using namespace std::chrono_literals;

class ExecuterTest : public EngineTest {
 protected:
  // An executer over "Audit" with its targets and output folder.
  void Prepare(KesScopeActionExecuter& executer, const QStringList& targets) {
    KesScopeAction action;
    MakeAction(action, {});
    executer.LoadScopeAction(&action);
    executer.SetScopeTargets(&targets, ST_COMPUTERS);
    for (const QString& target : targets)
      script().values[target + QStringLiteral("|Domain Role")] = QStringLiteral("Member Workstation");
    ASSERT_EQ(executer.SetOutputFolder(u"C:\\Output", 0), 0u);
  }
};

TEST_F(ExecuterTest, RunsToTheEndAndReadsTheRecord) {
  KesScopeActionExecuter executer;
  Prepare(executer, {QStringLiteral("PC01"), QStringLiteral("PC02")});
  FailNode(QStringLiteral("PC02"));
  EXPECT_TRUE(executer.HasReportItems());
  EXPECT_FALSE(executer.HasExecItems());
  EXPECT_FALSE(executer.HasSetItems());
  EXPECT_TRUE(executer.IsReportEmpty());  // nothing recorded yet

  EXPECT_EQ(executer.Execute(nullptr, 0, 0, 0, 0, 1), 0u);
  EXPECT_EQ(nodes_.executed.load(), 2);
  EXPECT_EQ(S(executer.GetOutputFolderFinal()), "C:\\Output\\Audit");
  EXPECT_FALSE(executer.IsReportEmpty());
  int hasError = 0;
  EXPECT_TRUE(executer.HasError(&hasError).IsSuccess());
  EXPECT_EQ(hasError, 1);

  QString report;
  EXPECT_TRUE(executer.CompileExecutionReport(&report).IsSuccess());
  EXPECT_TRUE(report.contains(QStringLiteral("PC02"))) << S(report);
}

TEST_F(ExecuterTest, LookingForARecordMakesNoOutputFolder) {
  KesScopeActionExecuter executer;
  Prepare(executer, {QStringLiteral("PC01")});
  EXPECT_TRUE(executer.IsReportEmpty());
  int hasError = 0;
  EXPECT_FALSE(executer.HasError(&hasError).IsSuccess());
  QString text;
  executer.CompileExecutionReport(&text);
  executer.CompileReportString(SCVT_HTML_REPORT, &text);
  EXPECT_TRUE(Uxfiles::FileExists(QStringLiteral("C:\\Output")));
  EXPECT_FALSE(Uxfiles::FileExists(QStringLiteral("C:\\Output\\Audit")));
}

TEST_F(ExecuterTest, TheAbortFlagCancelsTheRunAndAnswers995) {
  KesScopeActionExecuter executer;
  const QStringList targets = Targets(3);
  for (const QString& target : targets) nodes_.behaviours[target] = {0, true};
  Prepare(executer, targets);
  LONG abort = 0;
  std::thread setter([&] {
    for (int i = 0; i < 2000 && nodes_.running.load() < 3; ++i) std::this_thread::sleep_for(2ms);
    std::atomic_ref<LONG>(abort).store(1);
  });
  EXPECT_EQ(executer.Execute(&abort, 0, 0, 0, 0, 1), 995u);
  setter.join();
  EXPECT_EQ(executer.GetScopeAction()->IsExecutionComplete(), 1);
  EXPECT_EQ(nodes_.stoppedByToken.load(), 3);
}

TEST_F(ExecuterTest, ThePumpCancelsOnEscOnlyWhenAllowed) {
  for (const int escCancels : {1, 0}) {
    SCOPED_TRACE(escCancels);
    KesScopeActionExecuter executer;
    nodes_.behaviours[QStringLiteral("PC01")] = {400, false};
    Prepare(executer, {QStringLiteral("PC01")});
    int passes = 0;
    // The host's pump: Esc pressed at its second pass; it answers 0 only when Esc may cancel.
    executer.SetMessagePump([&](int escMayCancel, int discardInput) {
      EXPECT_EQ(discardInput, 1);
      return ++passes >= 2 && escMayCancel ? 0 : 1;
    });
    EXPECT_EQ(executer.Execute(nullptr, 0, 0, 0, 0, escCancels), escCancels ? 995u : 0u);
    EXPECT_GE(passes, 2);
  }
}

TEST_F(ExecuterTest, SetOutputFolderFailsWithoutChangingAnything) {
  KesScopeActionExecuter executer;
  Prepare(executer, {QStringLiteral("PC01")});
  WriteAll(Drive() / "Blocked", "a file");
  EXPECT_NE(executer.SetOutputFolder(u"C:\\Blocked\\Reports", 0), 0u);
  EXPECT_EQ(S(executer.GetScopeAction()->GetOutput()->GetOutputFolder(0, nullptr)), "C:\\Output");
  EXPECT_EQ(executer.SetOutputFolder(u"C:\\Fresh", 1), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(Drive() / "Fresh"));
}

TEST_F(ExecuterTest, ReportStringsByConversionType) {
  KesScopeActionExecuter executer;
  Prepare(executer, {QStringLiteral("PC01")});
  ASSERT_EQ(executer.Execute(nullptr, 0, 0, 0, 0, 1), 0u);
  const std::set<std::string> before = Names(OutputPath());

  QString xml;
  ASSERT_TRUE(executer.CompileReportString(SCVT_NONE, &xml).IsSuccess());
  EXPECT_TRUE(xml.contains(QStringLiteral("Member Workstation"))) << S(xml);
  QString text;
  ASSERT_TRUE(executer.CompileReportString(SCVT_TEXT, &text).IsSuccess());
  EXPECT_TRUE(text.contains(QStringLiteral("Member Workstation"))) << S(text);
  for (const SAO_CONVERTYPE type : {SCVT_HTML_DATASHEET, SCVT_HTML_REPORT, SCVT_EXCEL}) {
    QString none = QStringLiteral("stale");
    const retcode rc = executer.CompileReportString(type, &none);
    EXPECT_EQ(rc.GetKind(), RCK_HRESULT);
    EXPECT_EQ(rc.GetCode(), 13);
    EXPECT_TRUE(none.isEmpty());
  }
  // The record is what it was: the XML export never lands on its data document.
  EXPECT_EQ(Names(OutputPath()), before);
  EXPECT_FALSE(executer.IsReportEmpty());
}

TEST_F(ExecuterTest, TheScopeBodyWrapsOnlySeveralModules) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  struct Case {
    QStringList modules;
    bool wrapped;
  } cases[] = {{{QStringLiteral("Targets")}, false}, {{QStringLiteral("Targets"), QStringLiteral("More")}, true}};
  for (const Case& c : cases) {
    KesScopeAction action;
    MakeAction(action, {});
    for (const QString& module : c.modules) action.GetScope()->AddScopeSecPrincipal(u"PC01", 0, W(module));
    action.setSAO_DefinitionFilePath(u"C:\\Definitions\\Body.ksa");
    ASSERT_EQ(action.SaveReportObject(), 0u);
    QString body;
    ASSERT_EQ(KesScopeActionExecuter::getSAXMLfileBody(u"C:\\Definitions\\Body.ksa", &body), 0u);
    EXPECT_EQ(body.startsWith(QStringLiteral("<KESTRAVA>")), c.wrapped) << S(body);
    EXPECT_EQ(body.count(QStringLiteral("<scopeModule>")), c.modules.size()) << S(body);
  }
  QString body = QStringLiteral("stale");
  EXPECT_NE(KesScopeActionExecuter::getSAXMLfileBody(u"C:\\Definitions\\Missing.ksa", &body), 0u);
  EXPECT_TRUE(body.isEmpty());
}

}  // namespace
}  // namespace kes::testing
