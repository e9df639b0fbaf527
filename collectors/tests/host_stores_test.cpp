// The software, update, firewall, power and audit collectors on the Linux host's own root: no live
// source applies to them, so they answer from the root's stores and change only those.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "collectors/agentkeys.h"
#include "collectors/audit.h"
#include "collectors/firewall.h"
#include "collectors/software.h"
#include "collectors/updates.h"
#include "platform/fs/winpath.h"
#include "platform/power/power.h"
#include "platform/tests/host_root.h"
#include "platform/text/utf.h"

using namespace kes::collectors;
using kes::machine::Machine;

namespace {

class HostStoresTest : public kes::testing::HostRootTest {};

TEST_F(HostStoresTest, AnswersFromTheRootsStores) {
  // Nothing installed yet: an empty list, not a missing Uninstall key.
  CoreObjects::ODataObjectList products;
  EXPECT_EQ(GetInstalledProducts(host_, products), 0u);
  EXPECT_EQ(products.GetCount(), 0);
  const kes::fs::PathResult package = kes::fs::fromWindowsPath(u"C:\\Packages\\tool.msi", host_.name());
  ASSERT_TRUE(package);
  std::filesystem::create_directories(package.path.parent_path());
  std::ofstream(package.path) << R"({"ProductCode": "{55555555-2222-4333-8444-555555555555}", "Name": "Tool"})";
  EXPECT_EQ(InstallPackage(host_, u"C:\\Packages\\tool.msi", false, u""), 0);
  GetInstalledProducts(host_, products);
  EXPECT_EQ(products.GetCount(), 1);

  Services::KCoS::Operator::OMacWUS_Settings settings;
  EXPECT_EQ(CWUSManager(host_).GetSettings(settings), S_OK);
  EXPECT_TRUE(settings.GetSrvON());

  CWFirewallSettings firewall(host_);
  bool on = false;
  EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
  FirewallPortState state;
  EXPECT_EQ(SetFirewallState(host_, false, {true, 6200}, state), S_OK);
  EXPECT_EQ(firewall.IsFirewallOn(on), S_OK);
  EXPECT_FALSE(on);

  // The host's console user logs on at the first pass.
  CRealTimeAuditor auditor(host_);
  auditor.ProcessPass(AuditSettings(), AuditHandlers());
  std::vector<std::u16string> lines;
  ASSERT_EQ(ReadAgentList(host_, u"RTSrvAudit", u"LogginHistory", lines), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(host_.name() + u"|")) << kes::text::toUtf8(lines[0]);
  kes::power::PowerRecord power;
  ASSERT_EQ(kes::power::Power(host_).read(power), 0u);
  EXPECT_EQ(power.state, kes::power::PowerState::On);
}

}  // namespace
