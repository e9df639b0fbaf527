#include <gtest/gtest.h>

#include "scopeaction/reports/htmltemplate.h"
#include "scopeaction/reports/tests/report_fixture.h"
#include "scopeaction/reports/tests/stdtext.h"

namespace nsScopeActionReportGenerator {
namespace {

using T = CSAHtmlTemplate;
using nsScopeActionData::DATA_SCOPE_OBJECT;
using nsScopeActionData::DATA_SCOPE_OBJECTS;
using nsScopeActionData::OReportObjInfo;
using nsScopeActionData::OReportObjProperty;
using nsScopeActionData::OReportObjPropertyList;

bool Has(const QString& text, const std::string& part) { return text.contains(QString::fromStdString(part)); }

constexpr char16_t kHostile[] = u"<img src=x onerror=alert(1)>";
constexpr char16_t kStamp[] = u"20130106100000.000000+060";
constexpr char16_t kRecorded[] = u"20130107100000.000000+060";

std::string Display(const char16_t* stamp) {
  KESTIMESTAMP t;
  t.SetString(stamp);
  return QString::fromStdU16String(t.GetDisplayString(true)).toStdString();
}

OReportObjProperty Prop(const char16_t* name, const char16_t* value, const char16_t* category = u"",
                        const char16_t* history = u"", const char16_t* recorded = kRecorded) {
  OReportObjProperty p;
  p.SetStringW("_Name", name);
  p.SetStringW("_Val", value);
  p.SetStringW("_Cat", category);
  p.SetStringW("_HDTS", history);
  p.SetStringW("_IQTS", recorded);
  return p;
}

OReportObjInfo Info(const char16_t* name, std::vector<OReportObjProperty> props, const char16_t* page = u"",
                    int root = 0, const char16_t* type = u"Service", const char16_t* source = u"") {
  OReportObjInfo info;
  info.SetStringW("_in", name);
  info.SetStringW("_type", type);
  info.SetStringW("_sn", source);
  info.SetStringW("_OFile", page);
  info.SetInt32("_root", root);
  OReportObjPropertyList list;
  for (const OReportObjProperty& p : props) list.AddTail(p);
  info.SetList("_hProps", list);
  return info;
}

TEST(ChildObjects, SectionCases) {
  const std::string noData = "This section contains no data";
  struct Case {
    const char* name;
    std::vector<OReportObjInfo> children;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"no children", {}, {"Object Count: 0", noData}, {"Instance Name", "Queried on"}},
      {"name is the first property: no Instance Name column",
       {Info(u"Spooler", {Prop(u"Name", u"Spooler"), Prop(u"State", u"Running")}),
        Info(u"W32Time", {Prop(u"Name", u"W32Time"), Prop(u"State", u"Stopped")})},
       {"Object Count: 2", "'sTitle': 'Name'", "[ 'Spooler','Running']", "[ 'W32Time','Stopped']",
        "Queried on: " + Display(kRecorded)},
       {"Instance Name", noData}},
      {"otherwise an Instance Name column; a page gives a link, no page plain text",
       {Info(u"Spooler", {Prop(u"State", u"Running")}, u"C:\\R\\Service_Spooler_3.html"),
        Info(u"W32Time", {Prop(u"State", u"Stopped")}),
        Info(u"Dhcp", {Prop(u"State", u"Running")})},
       {"Object Count: 3", "'sTitle': 'Instance Name'",
        "[ '<a href=\\'Service_Spooler_3.html\\' Class=\\'child_object_link\\'>Spooler</a>','Running']",
        "[ 'W32Time','Stopped']"},
       {}},
      {"a page on the first property: the link shows the instance name",
       {Info(u"Spooler", {Prop(u"Name", u"Spooler"), Prop(u"State", u"Running")}, u"C:\\R\\p 1.html")},
       {"[ '<a href=\\'p%201.html\\' Class=\\'child_object_link\\'>Spooler</a>','Running']"},
       {"Instance Name"}},
      {"a property the first child lacks gets its own column",
       {Info(u"A", {Prop(u"State", u"1")}), Info(u"B", {Prop(u"Extra", u"x")})},
       {"'sTitle': 'Extra'", "[ 'B','','x']"},
       {}},
      {"hostile texts stay text, in cells and in links",
       {Info(kHostile, {Prop(u"State", u"<b onclick='x'>")}, u"C:\\R\\x.html")},
       {"&lt;img src=x onerror=alert(1)&gt;</a>','&lt;b onclick=\\'x\\'&gt;'"},
       {"<img src=x", "<b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreObjects::ODataObjectList list;
    for (const OReportObjInfo& child : c.children) list.AddTail(child);
    const QString html = T::htmlChildObjectsSection(u"WS01 <1>", u"Services", list, nullptr);
    EXPECT_TRUE(Has(html, "<span class='child_category_title cat_colorSysService'>Services on WS01 &lt;1&gt;</span>"))
        << S(html);
    for (const std::string& part : c.present) EXPECT_TRUE(Has(html, part)) << part << "\n" << S(html);
    for (const std::string& part : c.absent) EXPECT_FALSE(Has(html, part)) << part;
  }
}

TEST(ChildObjects, HostileCategoryIsEscapedInTheTitle) {
  const QString html = T::htmlChildObjectsSection(u"PC", kHostile, CoreObjects::ODataObjectList(), nullptr);
  EXPECT_TRUE(Has(html, "&lt;img src=x onerror=alert(1)&gt; on PC"));
  EXPECT_FALSE(Has(html, "<img src=x"));
}

TEST(PropertyTables, QueriedOnAndTimestamp) {
  struct Case {
    const char* name;
    std::vector<OReportObjProperty> props;
    std::string text;
    int historical;
  };
  const Case cases[] = {
      {"empty list", {}, "", 0},
      {"history stamp wins", {Prop(u"a", u"1", u"", kStamp), Prop(u"b", u"2")}, "Queried on: " + Display(kStamp), 1},
      {"live value: when recorded", {Prop(u"a", u"1")}, "Queried on: " + Display(kRecorded), 0},
      {"no valid stamp", {Prop(u"a", u"1", u"", u"garbage", u"")}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OReportObjPropertyList list;
    for (const OReportObjProperty& p : c.props) list.AddTail(p);
    int historical = 7;
    EXPECT_EQ(S(T::dataGetQueriedOn(list, &historical)), c.text);
    EXPECT_EQ(historical, c.historical);
  }

  OReportObjPropertyList list;
  list.AddTail(Prop(u"Free <Space>", u"1 & 2"));
  const std::string body =
      "<tr>\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_name'>Free &lt;Space&gt;:</span></td>"
      "\n\t\t\t\t\t\t<td style='vertical-align: top;'><span class='prop_val more'>1 &amp; 2</span></td>\n</tr>\n";
  const auto table = [&body](const std::string& stamp) {
    return "<table class='main_property_table cat_colorDrive'style='width: 100%'>\n\t\t\t\t\t\t<thead><tr>"
           "<th class='main_property_table_header' colspan='2'><span class='prop_category cat_colorDrive'>Drive &amp; co"
           "</span>\n\t\t\t\t\t\t" + stamp + "\n\t\t\t\t\t\t</th></tr></thead>\n\t\t\t\t\t\t<tbody>" + body +
           "</tbody>\n\t\t\t\t\t\t</table>\n";
  };
  EXPECT_EQ(S(T::htmlMakePropertyTable(u"Drive & co", list, nullptr)), table(""));
  EXPECT_EQ(S(T::htmlMakePropertyTable(u"Drive & co", list, u"<b>x</b>")), table("<br/><b>x</b>"));
}

TEST(DataCard, OnlyForTopLevelObjects) {
  EXPECT_EQ(S(T::htmlObjectDataCard(Info(u"Spooler", {Prop(u"a", u"1")}), u"nav")), "");

  const OReportObjInfo root = Info(u"WS01", {Prop(u"OS", u"Windows", u"System", kStamp), Prop(u"Owner", u"Anna"),
                                             Prop(u"Free", u"5", u"Disk")},
                                   u"", 1, u"Computer", u"kestrava.test<x>");
  const QString card = T::htmlObjectDataCard(root, u"<a href='index.htm'>REPORT HOME</a>");
  const std::string head =
      "<table class='rootObjectDataCard'>\n\t\t\t\t\t\t\t\t\t\t<tr>\n\t\t\t\t\t\t\t\t\t\t\t<td colspan='2'>"
      "<span class='robjName'><a href='index.htm'>REPORT HOME</a> &gt; WS01</span>"
      "<span class='robjSource'>  from  kestrava.test&lt;x&gt;</span></td>\n\t\t\t\t\t\t\t\t\t\t</tr>\n"
      "\t\t\t\t\t\t\t\t\t\t<tr>\n\t\t\t\t\t\t\t\t\t\t\t<td valign='top' class='image_size_large'>\n"
      "\t\t\t\t\t\t\t\t\t\t\t<img class='icon_Computer' alt='' src='img/noImage.png' /></td>";
  EXPECT_EQ(S(card.left(static_cast<qsizetype>(head.size()))), head);
  // sorted by category: the uncategorised ones first, under "Root Properties"
  const qsizetype rootProps = card.indexOf(QStringLiteral("'>Root Properties</span>"));
  const qsizetype disk = card.indexOf(QStringLiteral("'>Disk</span>"));
  const qsizetype system = card.indexOf(QStringLiteral("'>System</span>"));
  EXPECT_TRUE(rootProps > 0 && rootProps < disk && disk < system) << S(card);
  EXPECT_TRUE(Has(card, "'>System</span>\n\t\t\t\t\t\t<br/><img alt='' class='histdata_icon' src='img/noImage.png'/>"
                        "<span class='prop_inv'>Queried on: " + Display(kStamp) + "</span>"));
  EXPECT_TRUE(Has(card, "'>Disk</span>\n\t\t\t\t\t\t<br/><span class='prop_inv'>Queried on: " + Display(kRecorded)));
  EXPECT_EQ(card.count(QStringLiteral("<li>")), 3);

  const QString plain = T::htmlObjectDataCard(Info(kHostile, {}, u"", 1, u"Computer"), nullptr);
  EXPECT_TRUE(Has(plain, "<span class='robjName'>&lt;img src=x onerror=alert(1)&gt;</span><span class='robjSource'></span>"));
}

TEST(ObjectList, RowsOpenEachPage) {
  EXPECT_EQ(S(T::htmlObjectListSelector(nullptr)), "");
  DATA_SCOPE_OBJECTS objects;
  EXPECT_EQ(S(T::htmlObjectListSelector(&objects)), "");

  DATA_SCOPE_OBJECT user;
  user.sType = QStringLiteral("User");
  user.sName = QStringLiteral("anna");
  user.sOwnerSource = QStringLiteral("KESTRAVA<");
  user.tsTimestamp.SetString(kRecorded);
  user.sPageFile = QStringLiteral("C:\\R\\User_anna_1.html");
  objects.push_back(user);
  const QString one = T::htmlObjectListSelector(&objects);
  const std::string row =
      "<tr onclick='goToURL(\"User_anna_1.html\");'>\t\t\t\t\t\t\t<td><span class='obj_name'>anna</span></td>"
      "\t\t\t\t\t\t\t<td><span class='obj_source'>KESTRAVA&lt;</span></td>\t\t\t\t\t\t\t"
      "<td><span class='obj_LastUpdate'>" + Display(kRecorded) + "</span></td>";
  EXPECT_TRUE(Has(one, "\t\t\t\t\t\t\t</thead>\r\n" + row + "</table>")) << S(one);
  EXPECT_TRUE(one.startsWith(QStringLiteral("<table class='rootObjectList_Table' cellpadding='10'>")));
  EXPECT_TRUE(Has(one, "<img class='icon_User' alt='' src='img/noImage.png' />"));

  DATA_SCOPE_OBJECT computer;
  computer.sType = QStringLiteral("Computer");
  computer.sName = QStringLiteral("WS01");
  computer.sOwnerName = QStringLiteral("Owner's");
  objects.push_back(computer);
  const QString two = T::htmlObjectListSelector(&objects);
  EXPECT_EQ(two.count(QStringLiteral("<tr onclick=")), 2);
  EXPECT_TRUE(Has(two, "<img class='icon_User' alt=''")) << "the first record's image stands for all";
  EXPECT_TRUE(Has(two, "goToURL(\"\");'>\t\t\t\t\t\t\t<td><span class='obj_name'>Owner's</span>"));
  EXPECT_EQ(S(T::htmlCategoryList({QStringLiteral("a")})), "");
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
