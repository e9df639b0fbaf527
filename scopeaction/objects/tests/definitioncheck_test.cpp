#include <gtest/gtest.h>

#include <QRegularExpression>

#include "outside/kesdog/kesdog.h"
#include "scopeaction/objects/definitioncheck.h"
#include "scopeaction/objects/tests/exec_fixture.h"

namespace {

using kes::testing::ExecutionTest;

class DefinitionCheckTest : public ExecutionTest {
 protected:
  // A module as its writer saves it: a condition on the computer's role, and a set item whose value is
  // computed from the computer's name.
  static QString Written() {
    SAO_ActionModules modules;
    SAO_ACTION_ITEM set = Item(u"Description", SAIT_SET, u"x");
    SAO_MEMBER name = Find(u"SA_ComputerObject", u"System Computer Name", SAIT_REPORT);
    set.GetDynaCtrl()->AddSAOMember(&name, nullptr);
    AddCondition(AddModule(modules, QStringLiteral("M"), {set}), u"Domain Role", u"Member Workstation");
    return Saved(modules);
  }

  // The modules' text as a save writes it.
  static QString Saved(const SAO_ActionModules& modules) {
    KesDOG document;
    KESDOG_INIT init;
    init.mode = 1;
    EXPECT_EQ(document.InitializeWrite(init), 0u);
    EXPECT_EQ(modules.Save(&document), 0u);
    return document.GetXMLstring(0, 0);
  }

  // secondGeneration: the text's lists read as a "2.00" document's, from under its root.
  static QStringList Check(const QString& text, bool secondGeneration = false) {
    KesDOG document;
    EXPECT_EQ(document.InitializeReadXMLstring(W(text)), 0u);
    SAO_ActionModules modules;
    EXPECT_EQ(secondGeneration ? modules.Load_v2(&document, u"M") : modules.Load(&document, 0), 0u);
    return SAO_CheckActionModules(modules, ST_COMPUTERS);
  }

  // None when fault is null, else exactly one, beginning with the module and saying fault.
  static void ExpectFault(const QStringList& faults, const char* module, const char* fault) {
    if (!fault) {
      EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
      return;
    }
    ASSERT_EQ(faults.size(), 1) << faults.join(u'\n').toStdString();
    EXPECT_TRUE(faults[0].startsWith(QString::fromUtf8(module))) << faults[0].toStdString();
    EXPECT_TRUE(faults[0].contains(QString::fromUtf8(fault))) << faults[0].toStdString();
  }
};

TEST_F(DefinitionCheckTest, ItemsNotReadAsWrittenAreRefused) {
  const QString written = Written();
  const struct Case {
    const char* what;
    const char* pattern;  // replaced wherever it matches; empty: the text as written
    const char* by;
    const char* fault;  // null: none
  } cases[] = {
      {"as written", "", "", nullptr},
      {"a condition's scope in words", "<ObjectScope>1</ObjectScope>", "<ObjectScope>any</ObjectScope>",
       "its \"ObjectScope\" is no number: \"any\""},
      {"a dynamic value's member without its key", "keyString>", "key>",
       "the dynamic value of \"Description\" cannot be read"},
      {"a dynamic value without its text", "<displayStr>[^<]*</displayStr>", "<displayStr></displayStr>",
       "the dynamic value of \"Description\" cannot be read"},
      {"two values for one", "<saoMember_value><data>x</data></saoMember_value>",
       "<saoMember_value><data>x</data></saoMember_value><saoMember_value><data>y</data></saoMember_value>",
       "the value of \"Description\" does not convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString text = written;
    if (*c.pattern) {
      const QRegularExpression pattern(QString::fromUtf8(c.pattern));
      ASSERT_TRUE(text.contains(pattern)) << text.toStdString();
      text.replace(pattern, QString::fromUtf8(c.by));
    }
    ExpectFault(Check(text), "Module \"M\", ", c.fault);
  }
}

TEST_F(DefinitionCheckTest, SecondGenerationListsNotReadAsWrittenAreRefused) {
  const QString written = Written();
  const QRegularExpression lists(QStringLiteral("<Actions>.*</Actions>|<Conditions>.*</Conditions>"));
  QString root;
  for (const QRegularExpressionMatch& list : lists.globalMatch(written)) root += list.captured();
  ASSERT_TRUE(root.startsWith(QStringLiteral("<Actions>")) && root.endsWith(QStringLiteral("</Conditions>")))
      << root.toStdString();
  const QString conditions = root.mid(root.indexOf(QStringLiteral("<Conditions>")));
  const struct Case {
    const char* what;
    QString text;
    const char* fault;  // null: none
  } cases[] = {
      {"as written", root, nullptr},
      {"a second conditions list", root + conditions, "it has more than one \"Conditions\" element"},
      {"a condition's scope in words",
       QString(root).replace(QStringLiteral("<ObjectScope>1</ObjectScope>"), QStringLiteral("<ObjectScope>x</ObjectScope>")),
       "its \"ObjectScope\" is no number: \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFault(Check(QStringLiteral("<KesDOG>%1</KesDOG>").arg(c.text), true), "Module \"M\"", c.fault);
  }
}

// A set item sets the value it gives: one without any (none written, none computed) would set whatever an
// unset value reads as, an empty text or 0, which nobody gave. An empty text given is a value.
TEST_F(DefinitionCheckTest, ASetItemWithoutAValueIsRefused) {
  const struct Case {
    const char* what;
    const char16_t* path;
    const char16_t* value;  // null: none given
    const char16_t* dynamic;  // the text of a dynamic value that refers to no member; null: none
    bool refused;
  } cases[] = {
      {"a text given", u"Description", u"Lab bench", nullptr, false},
      {"an empty text given", u"Description", u"", nullptr, false},
      {"a text not given", u"Description", nullptr, nullptr, true},
      {"a flag not given", u"Account Disabled", nullptr, nullptr, true},
      // Such a value is never computed: the run would set the empty text in its place.
      {"a dynamic value of text alone", u"Description", nullptr, u"Lab bench", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SAO_ActionModules modules;
    SAO_ACTION_ITEM item = Item(c.path, SAIT_SET, c.value);
    if (c.dynamic) { ASSERT_EQ(item.GetDynaCtrl()->UpdateDefString(c.dynamic), 1); }
    AddModule(modules, QStringLiteral("M"), {item});
    const QStringList faults = Check(Saved(modules));
    if (!c.refused) {
      EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
      continue;
    }
    ASSERT_EQ(faults.size(), 1) << faults.join(u'\n').toStdString();
    EXPECT_TRUE(faults[0].contains(QStringLiteral("has no value to set"))) << faults[0].toStdString();
  }
}

// A password saved under the previous generation's cipher, read without the flag that deciphers it, is
// refused rather than its cipher text given as the password. A password stored in clear text is one.
TEST_F(DefinitionCheckTest, APasswordThatDoesNotDecipherIsRefused) {
  SAO_ACTION_ITEM join = Item(u"Join a Domain or Workgroup", SAIT_EXECUTE);
  ASSERT_EQ(join.SetArgValueAsString(u"Domain or Workgroup Name", u"LAB"), S_OK);
  ASSERT_EQ(join.SetArgValueAsString(u"Password", u"Pa55word!"), S_OK);
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("M"), {join});
  const QString written = Saved(modules);
  const QRegularExpression cipherText(QStringLiteral("<data>[0-9A-F]{2}( [0-9A-F]{2})+</data>"));
  int ciphered = 0;
  for (auto match = cipherText.globalMatch(written); match.hasNext(); match.next()) ++ciphered;
  ASSERT_EQ(ciphered, 1) << written.toStdString();
  const struct Case {
    const char* what;
    const char* data;  // null: as written
    const char* fault;
  } cases[] = {
      {"as written", nullptr, nullptr},
      {"under the legacy cipher", "1C 22 92 30 04 7F 1B AF CF", "the value of \"Password\" does not convert"},
      {"in clear text", "Pa55word!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString text = written;
    if (c.data) text.replace(cipherText, QStringLiteral("<data>%1</data>").arg(QString::fromUtf8(c.data)));
    ExpectFault(Check(text), "Module \"M\", ", c.fault);
  }
}

}  // namespace
