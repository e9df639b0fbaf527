#include <gtest/gtest.h>

#include <string>

#include "scopeaction/reports/category.h"
#include "scopeaction/reports/htmltemplate.h"

namespace nsScopeActionReportGenerator {
namespace {

struct Word {
  const char16_t* text;
  int category;
};

TEST(GetCategory, EveryKeywordAndEachOverlapInRuleOrder) {
  const Word words[] = {
      {u"Physical Memory", 16}, {u"Account Information", 8}, {u"Computer Identity", 10},
      {u"Auto-Login", 11}, {u"Update History", 18}, {u"Available Updates", 18}, {u"Windows Update", 18},
      {u"Operating System", 12}, {u"OS Details", 12}, {u"Windows Features", 12}, {u"Kestrava Agent", 15},
      {u"Battery", 14}, {u"Processors", 24}, {u"Processes", 25}, {u"Shares", 22},
      {u"Startup Programs", 17}, {u"Software Products", 19}, {u"Hotfixes", 19}, {u"Installed Programs", 19},
      {u"Mapped Logical Disks", 20}, {u"Network Maps", 20}, {u"Sound Devices", 23}, {u"PnP Entities", 26},
      {u"USB Controllers", 26}, {u"Device Driver Services", 29}, {u"Services", 29}, {u"Devices", 27},
      {u"Remote Control Sessions", 28}, {u"Event Logs", 30}, {u"Drives", 21}, {u"Video Controllers", 31},
      {u"Network Adapters", 32}, {u"Files", 33}, {u"Directory", 33}, {u"Login History", 34},
      {u"Login Events", 34}, {u"Printers", 35}, {u"Environment Variables", 37}, {u"BIOS", 13},
      {u"Registry", 36}, {u"Extended AD Attributes", 9}, {u"Computer", 6}, {u"Local Users", 5},
      {u"Local Groups", 5}, {u"User", 4}, {u"Group", 7}, {u"Scope Container", 3},
      {u"report_goodnodes", 1}, {u"REPORT_BADNODES", 2}, {u"", 0}, {u"Something else", 0},
      // overlapping words: the earlier rule wins
      {u"Processor Process", 24}, {u"Startup Program Files", 17}, {u"Startup Hotfix", 0},
      {u"Device Driver Service Device", 29}, {u"Network Map Network", 20}, {u"Local User Group", 5},
      {u"Computer Identity Computer", 10}, {u"Memory Devices", 16}, {u"Windows Update Service", 18},
      {u"Printer Drivers", 21}, {u"Shared Printers", 22}, {u"User Groups", 4}, {u"Group Container", 7},
      {u"WINDOWS", 12}, {u"osx", 0}, {u"Kestrava Agent Service", 15},
      // the two last rules compare the whole text
      {u"report_goodnodes ", 0}, {u"my REPORT_BADNODES", 0},
  };
  for (const Word& w : words) {
    EXPECT_EQ(GetCategory(w.text), w.category) << std::string(QString::fromUtf16(w.text).toUtf8());
  }
  EXPECT_EQ(GetCategory(static_cast<const char16_t*>(nullptr)), 0);
}

// Opens the protected class operations to the test.
struct Template : CSAHtmlTemplate {
  using CSAHtmlTemplate::htmlObjectTypeColor;
  using CSAHtmlTemplate::htmlObjectTypeImage;
};

TEST(CategoryStyle, ColourAndIconOfEveryCategory) {
  struct Style {
    const char16_t* name;  // a text GetCategory maps to the category of that row
    const char* color;
    const char* image;
  };
  const Style styles[kCategoryCount] = {
      {u"nothing", "cat_color", "icon_Generic"},
      {u"REPORT_GOODNODES", "cat_colorExecRept_GoodNodes", "icon_ExecRept_GoodNodes"},
      {u"REPORT_BADNODES", "cat_colorExecRept_BadNodes", "icon_ExecRept_BadNodes"},
      {u"Container", "cat_colorContainer", "icon_Container"},
      {u"User", "cat_colorUser", "icon_User"},
      {u"Local Group", "cat_colorLocalSAM", "icon_LocalSAM"},
      {u"Computer", "cat_colorComputer", "icon_Computer"},
      {u"Group", "cat_colorGroup", "icon_Group"},
      {u"Account Information", "cat_colorAct_Info", "icon_ActInformation"},
      {u"Extended AD", "cat_colorExtendedAD", "icon_ExtendedAD"},
      {u"Computer Identity", "cat_colorComputerID", "icon_ComputerIdentity"},
      {u"Auto-Login", "cat_colorAutoLogin", "icon_AutoLogin"},
      {u"Operating System", "cat_colorOS", "icon_OS"},
      {u"BIOS", "cat_colorBios", "icon_Bios"},
      {u"Battery", "cat_colorBattery", "icon_Battery"},
      {u"Kestrava Agent", "cat_colorKesAgents", "icon_KesAgents"},
      {u"Memory", "cat_colorMemory", "icon_Memory"},
      {u"Startup Programs", "cat_colorStartupProg", "icon_StartupProgs"},
      {u"Windows Update", "cat_colorWUS", "icon_WUS"},
      {u"Software Products", "cat_colorSoftware", "icon_Software"},
      {u"Network Map", "cat_colorDriveMap", "icon_DriveMap"},
      {u"Drives", "cat_colorDrive", "icon_Drive"},
      {u"Shares", "cat_colorShare", "icon_Share"},
      {u"Sound", "cat_colorSound", "icon_Sound"},
      {u"Processor", "cat_colorCPU", "icon_CPU"},
      {u"Process", "cat_colorProgram", "icon_Process"},
      {u"USB", "cat_colorPNP", "icon_USB"},
      {u"Device", "cat_colorHWDevice", "icon_HWDevice"},
      {u"Remote Control Session", "cat_colorRC_Audit", "icon_RCSession"},
      {u"Service", "cat_colorSysService", "icon_Service"},
      {u"Event Log", "cat_colorWinEvent", "icon_EventLog"},
      {u"Video", "cat_colorVideo", "icon_Video"},
      {u"Network", "cat_colorNetwork", "icon_Network"},
      {u"File", "cat_colorFileSys", "icon_FileSystem"},
      {u"Login History", "cat_colorLoginEvent", "icon_LoginHistory"},
      {u"Printers", "cat_colorPrinter", "icon_Printer"},
      {u"Registry", "cat_colorRegistry", "icon_Registry"},
      {u"Variables", "cat_colorEnvVar", "icon_EVars"},
  };
  for (int category = 0; category < kCategoryCount; ++category) {
    const Style& s = styles[category];
    ASSERT_EQ(GetCategory(s.name), category);
    EXPECT_EQ(Template::htmlObjectTypeColor(s.name).toStdString(), s.color);
    EXPECT_EQ(Template::htmlObjectTypeImage(s.name, true).toStdString(),
              std::string("<img class='") + s.image + "' alt='' src='img/noImage.png' />");
    EXPECT_EQ(Template::htmlObjectTypeImage(s.name, false).toStdString(),
              std::string("<img class='") + s.image + "_sml' alt='' src='img/noImage.png' />");
  }
  EXPECT_EQ(QString::fromUtf16(GetCategoryStyle(38).imageClass), QStringLiteral("icon_Generic"));
  EXPECT_EQ(QString::fromUtf16(GetCategoryStyle(-1).colorSuffix), QString());
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
