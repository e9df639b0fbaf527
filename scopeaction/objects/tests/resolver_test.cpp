// Scope resolution and the container object over the fixture network: the sources of a users and a groups
// scope, their status lines and warnings, groups expanded through a cycle, duplicates kept, input files of
// plain names, bind strings and damaged text.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "outside/kesbase/uxwin32.h"
#include "platform/directory/writer.h"
#include "platform/machine/faults.h"
#include "platform/machine/machine.h"
#include "platform/testing/acting_clock.h"
#include "platform/text/utf.h"
#include "scopeaction/engine/record/status.h"
#include "scopeaction/objects/container.h"
#include "scopeaction/objects/resolver.h"
#include "scopeaction/objects/tests/scope_fixture.h"

namespace kes::testing {
namespace {

// Takes every status line of a run, as the calling program does. The run waits for each line to be taken:
// `seen` acts while it does.
class StatusLines {
 public:
  explicit StatusLines(std::function<void(const QString&)> seen = {}) : seen_(std::move(seen)) {
    status_.InitializeStatus(&block_);
    block_.hUpdateEvent.reset();
    thread_ = std::thread([this] {
      while (!stop_) {
        if (block_.hUpdateEvent.wait(5) != 0) continue;
        const QString line = block_.StatusText.Get();
        {
          std::lock_guard guard(lock_);
          lines_ << line;
        }
        if (seen_) seen_(line);
        block_.hUpdateEvent.reset();
      }
    });
  }
  ~StatusLines() {
    stop_ = true;
    thread_.join();
    status_.ReleaseStatus(&block_);
  }
  KesScopeActionStatus* status() { return &status_; }
  QStringList lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::function<void(const QString&)> seen_;
  KSAS_STATUSINFO block_;
  KesScopeActionStatus status_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  QStringList lines_;
  std::thread thread_;
};

SAO_SCP_OBJECT Container(const QString& name, const QString& bind, const QString& filter, int recurse) {
  SAO_SCP_OBJECT record;
  record.Type = SOT_CONTAINER;
  record.Name = name;
  record.container.BindString = bind;
  record.container.Filter = filter;
  record.container.RecurseSubDirectory = recurse;
  return record;
}

SAO_SCP_OBJECT Object(const QString& bind, int isGroup) {
  SAO_SCP_OBJECT record;
  record.Type = SOT_BINDSTRING;
  record.Name = bind;
  record.object.BindString = bind;
  record.object.IsGroup = isGroup;
  return record;
}

SAO_SCP_OBJECT InputFile(const QString& name, const QString& path) {
  SAO_SCP_OBJECT record;
  record.Type = SOT_INPUT_FILE;
  record.Name = name;
  record.inputFile.FilePath = path;
  return record;
}

SAO_SCP_OBJECT IpRange(const QString& name, const QString& first, const QString& last) {
  SAO_SCP_OBJECT record;
  record.Type = SOT_IP_RANGE;
  record.Name = name;
  record.Source = first + u'-' + last;
  record.ipRange.IP_StartStr = first;
  record.ipRange.IP_EndStr = last;
  record.ipRange.MustPing = 0;
  return record;
}

class ResolverTest : public ScopeObjectsTest {
 protected:
  // Resolves the scope, which gives `expected`; the names of the objects, which are freed.
  QStringList Resolve(SAO_Scope& scope, StatusLines* lines = nullptr, HRESULT expected = S_OK) {
    SAO_SCOPE_OBJECT_LIST out;
    EXPECT_EQ(scope.GetScopeObjects(out, lines ? lines->status() : nullptr), expected);
    QStringList names;
    for (SA_baseObject* object : out) {
      names << object->m_csObjectName;
      delete object;
    }
    return names;
  }
  static std::string J(const QStringList& texts) { return texts.join(QStringLiteral(" | ")).toStdString(); }
  static QString Text(HRESULT hr) { return Uxwin32::GetErrorString(hr, 0); }
  // A file on this computer's drive C: "C:\\Lists\\<name>".
  QString Write(const char* name, const std::string& bytes) {
    const std::filesystem::path folder = root_ / "hosts" / "TESTHOST" / "drive_c" / "Lists";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return QStringLiteral("C:\\Lists\\") + QString::fromUtf8(name);
  }
};

TEST_F(ResolverTest, ContainerListsUsersAndGroupsWithOrWithoutAFilter) {
  struct Case {
    const char* name;
    const char16_t* path;
    int recurse;
    const char16_t* filter;
    SCOPE_TYPE type;
    QStringList expected;
  };
  const Case cases[] = {
      {"one level", u"LDAP://OU=Staff,DC=kestrava,DC=test", 0, nullptr, ST_USERS, {"anna", "former", "polsen"}},
      {"subtree", u"LDAP://OU=Staff,DC=kestrava,DC=test", 1, u"", ST_USERS, {"anna", "former", "polsen", "lholm"}},
      {"filter in upper case", u"LDAP://OU=Staff,DC=kestrava,DC=test", 1, u"OL", ST_USERS, {"polsen", "lholm"}},
      {"filter matching nothing", u"LDAP://OU=Sales,DC=kestrava,DC=test", 0, u"zz", ST_USERS, {}},
      {"groups", u"LDAP://CN=Groups,DC=kestrava,DC=test", 0, u"e", ST_GROUPS,
       {"Helpdesk", "Tier2", "Domain Users", "Domain Computers", "Mail Recipients", "File Readers"}},
      {"an NT domain", u"WinNT://KESTRAVA", 0, u"ANNA", ST_USERS, {"anna"}},
  };
  for (const Case& c : cases) {
    SA_ContainerObject container;
    ASSERT_EQ(container.Bind(c.path, c.recurse), S_OK) << c.name;
    SA_OBJECT_LIST list;
    const HRESULT hr = c.type == ST_USERS ? container.GetUserObjects(&list, c.filter)
                                          : container.GetGroupObjects(&list, c.filter);
    EXPECT_EQ(hr, S_OK) << c.name;
    QStringList names;
    for (const auto& o : list) names << o->m_csObjectName;
    EXPECT_EQ(J(names), J(c.expected)) << c.name;
    for (const auto& o : list) EXPECT_EQ(o->m_csObjectType, c.type == ST_USERS ? u"User" : u"Group");
  }

  // A directory entry binds by "LDAP://", an NT domain by "WinNT://".
  ADSNETOBJECT ou;
  ou.m_DN = QStringLiteral("OU=Sales,DC=kestrava,DC=test");
  ou.m_NTName = QStringLiteral("KESTRAVA");
  ou.m_Type = ADSNETOBJECT_OU;
  SA_ContainerObject sales;
  EXPECT_EQ(sales.Bind(&ou, 0), S_OK);
  EXPECT_EQ(sales.m_Container.get_Bindstring(), QStringLiteral("LDAP://OU=Sales,DC=kestrava,DC=test"));
  ou.m_Type = ADSNETOBJECT_NTDOMAIN;
  SA_ContainerObject domain;
  EXPECT_EQ(domain.Bind(&ou, 0), S_OK);
  EXPECT_EQ(domain.m_Container.get_Bindstring(), QStringLiteral("WinNT://KESTRAVA"));
  SA_ContainerObject missing;
  EXPECT_TRUE(FAILED(missing.Bind(u"LDAP://OU=Nowhere,DC=kestrava,DC=test", 0)));
}

TEST_F(ResolverTest, AUsersScopeOfEverySourceItCanHold) {
  const QString file = Write("users.txt", "polsen\r\nldap://cn=anna berg,ou=staff,dc=kestrava,dc=test\n\nnobody\n");
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  scope.AddScopeObject(Container("Sales", "LDAP://OU=Sales,DC=kestrava,DC=test", "", 0), u"Module A");
  scope.AddScopeObject(IpRange("Lab range", "192.168.10.20", "192.168.10.50"), u"Module A");
  scope.AddScopeObject(Object("LDAP://CN=Helpdesk,CN=Groups,DC=kestrava,DC=test", 1), u"Module A");
  scope.AddScopeObject(InputFile("Listed users", file), u"Module B");
  scope.AddScopeObject(Object(QString::fromUtf16(kLena), 0), u"Module B");
  scope.AddScopeObject(Object(QString::fromUtf16(kLena), 0), u"Module B");
  StatusLines lines;
  EXPECT_EQ(J(Resolve(scope, &lines, static_cast<HRESULT>(0x8007000D))),
            J({"JSmith", "jmueller", "anna", "JSmith", "polsen", "anna", "lholm", "lholm"}));
  EXPECT_EQ(J(scope.GetScopeFaults()), J({"Failed to include the IP Range: 'Lab range' in the scope. " + Text(0x8007000D).simplified()}));
  EXPECT_EQ(J(lines.lines()), J({
                               "Scope: AD Container Sales - Found 2 objects",
                               "Scope: Group R&D/Lab + Test - Found 2 objects",
                               "Scope: Group Tier2 - Found 0 objects",
                               "Scope: Group Helpdesk - Found 0 objects",
                               "Scope: Input File Listed users - Found 4 lines / 2 objects",
                               "Scope: complete scope includes 8 objects.",
                           }));
  EXPECT_EQ(J(Console()), J({
                           "48 Failed to include the IP Range: 'Lab range' in the scope.\n" + Text(0x8007000D),
                           "48 Failed to add the line 4 of the input file: 'Listed users' in the scope: 'nobody'.\n" +
                               Text(0x80072030),
                       }));
}

TEST_F(ResolverTest, AGroupsScopeTakesGroupsThemselves) {
  SAO_Scope scope;
  scope.SetScopeType(ST_GROUPS);
  scope.AddScopeObject(Object(QString::fromUtf16(kHelpdesk), 1), u"Groups");
  scope.AddScopeObject(Object("LDAP://CN=Nowhere,DC=kestrava,DC=test", 0), u"Groups");
  scope.AddScopeObject(Container("Groups", "LDAP://CN=Groups,DC=kestrava,DC=test", "tier", 0), u"Groups");
  SAO_SCP_OBJECT site;
  site.Type = SOT_AD_SITE;
  site.Name = QStringLiteral("Lab");
  site.site.Name = QStringLiteral("Lab");
  site.site.DistinguishedName = QStringLiteral("CN=Lab,CN=Sites,CN=Configuration,DC=kestrava,DC=test");
  scope.AddScopeObject(site, u"Groups");
  EXPECT_EQ(J(Resolve(scope, nullptr, static_cast<HRESULT>(0x80072030))), J({"Helpdesk", "Tier2"}));
  EXPECT_EQ(scope.GetScopeFaults().size(), 2);
  EXPECT_EQ(J(Console()),
            J({"48 Failed to add the object with bindstring: 'LDAP://CN=Nowhere,DC=kestrava,DC=test' in the "
                         "scope.\n" + Text(0x80072030),
                         "48 Failed to include the AD Site: 'Lab' in the scope.\n" + Text(0x8007000D)}));
}

// A member that is gone by the time it is bound (deleted while its group was expanded) is left out and
// named; it still counts as found, and the members after it are taken. A nested group gone by then is
// named the same way: its members are not in the run, and nothing else says so.
TEST_F(ResolverTest, AGroupMemberThatCannotBeBoundIsNamedAndTheNextOneRuns) {
  const QString lena = QString::fromUtf16(kLena);
  const QString readers = QStringLiteral("LDAP://CN=File Readers,CN=Groups,DC=kestrava,DC=test");
  const struct {
    const char* group;
    QString erased;
    std::vector<std::string> members;
    QStringList names;
    unsigned found;
  } cases[] = {
      {"Shift", lena, {lena.mid(7).toStdString(), "CN=Former Staff,OU=Staff,DC=kestrava,DC=test"},
       {"anna", "JSmith", "former"}, 2},
      {"Night", readers, {readers.mid(7).toStdString()}, {"anna", "JSmith"}, 0},
  };
  const kes::directory::DirectoryWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    ClearConsole();
    const std::string dn = std::string("CN=") + c.group + ",CN=Groups,DC=kestrava,DC=test";
    std::vector<std::string> members{"CN=R&D/Lab \\+ Test,CN=Groups,DC=kestrava,DC=test"};
    members.insert(members.end(), c.members.begin(), c.members.end());
    ASSERT_EQ(writer.create(kes::text::toUtf16(dn),
                            {{u"objectClass", {"top", "group"}}, {u"sAMAccountName", {c.group}}, {u"member", members}}),
              ERROR_SUCCESS);
    SAO_Scope scope;
    scope.SetScopeType(ST_USERS);
    scope.AddScopeObject(Object(QString::fromStdString("LDAP://" + dn), 1), u"M");
    DWORD erased = ERROR_INVALID_FUNCTION;
    StatusLines lines([&](const QString& line) {
      if (line.startsWith(QStringLiteral("Scope: Group R&D"))) erased = writer.erase(c.erased.mid(7).toStdU16String());
    });
    EXPECT_EQ(J(Resolve(scope, &lines)), J(c.names));
    EXPECT_EQ(erased, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(J(scope.GetScopeFaults()), "");
    EXPECT_EQ(J(lines.lines()),
              J({"Scope: Group R&D/Lab + Test - Found 2 objects",
                 QStringLiteral("Scope: Group %1 - Found %2 objects").arg(c.group).arg(c.found),
                 QStringLiteral("Scope: complete scope includes %1 objects.").arg(c.names.size())}));
    EXPECT_EQ(J(Console()), J({"48 Failed to bind to target object: '" + c.erased + "'.\n" + Text(0x80072030)}));
  }
}

TEST_F(ResolverTest, ABadSourceIsReportedAndTheNextOneRuns) {
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  scope.AddScopeObject(Container("Gone", "LDAP://OU=Gone,DC=kestrava,DC=test", "", 0), u"M");
  scope.AddScopeObject(InputFile("Missing", QStringLiteral("C:\\Lists\\none.txt")), u"M");
  scope.AddScopeObject(Object(QString::fromUtf16(kAnna), 1), u"M");  // a user is no group
  scope.AddScopeObject(Object(QString::fromUtf16(kAnna), 0), u"M");
  EXPECT_EQ(J(Resolve(scope, nullptr, static_cast<HRESULT>(0x80072030))), J({"anna"}));
  // Each source that cannot be read is named with its reason, for the run that fails on it.
  const QStringList faults = scope.GetScopeFaults();
  ASSERT_EQ(faults.size(), 3);
  EXPECT_TRUE(faults[0].startsWith(QStringLiteral("Failed to include the container with bindstring: 'LDAP://OU=Gone,")));
  EXPECT_EQ(faults[1], "Failed to include the input file: 'Missing' in the scope. " + Text(0x80070003).simplified());
  const QStringList console = Console();
  ASSERT_EQ(console.size(), 3);
  EXPECT_TRUE(console[0].startsWith(
      QStringLiteral("48 Failed to include the container with bindstring: 'LDAP://OU=Gone,DC=kestrava,DC=test'")));
  EXPECT_EQ(console[1].toStdString(), J({"48 Failed to include the input file: 'Missing' in the scope.\n" + Text(0x80070003)}));
  EXPECT_TRUE(console[2].startsWith(QStringLiteral("48 Failed to add the object with bindstring: 'LDAP://CN=Anna")));
}

TEST_F(ResolverTest, DamagedInputFilesGiveWarningsNeverACrash) {
  std::string bytes = "\xc3\x28 not utf-8 \xfd\n";
  bytes += std::string("polsen\0hidden\n", 14);
  bytes += "LDAP://" + std::string(1 << 20, 'x') + "\n";
  bytes += std::string(1 << 20, 'y') + "\n";
  bytes += "anna";
  const QString file = Write("damaged.txt", bytes);
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  scope.AddScopeObject(InputFile("Damaged", file), u"M");
  StatusLines lines;
  EXPECT_EQ(J(Resolve(scope, &lines)), J({"anna"}));
  EXPECT_EQ(J(lines.lines()), J(QStringList("Scope: Input File Damaged - Found 5 lines / 1 objects") + QStringList("Scope: complete scope includes 1 objects.")));
  const QStringList console = Console();
  ASSERT_EQ(console.size(), 4) << J(console);
  for (const QString& line : console) {
    EXPECT_TRUE(line.startsWith(QStringLiteral("48 Failed to add the line "))) << line.toStdString();
    EXPECT_LE(line.size(), 260);
  }
}

TEST_F(ResolverTest, AnAbortFromAnotherThreadEndsARunningScan) {
  SAO_Scope scope;
  scope.SetScopeType(ST_COMPUTERS);
  SAO_SCP_OBJECT wide = IpRange("Everything", "10.0.0.0", "10.255.255.255");
  wide.ipRange.MustPing = 1;
  scope.AddScopeObject(wide, u"M");
  scope.AddScopeObject(IpRange("Nothing", "172.16.0.1", "172.16.0.2"), u"M");
  // The resolution resets the signal when it starts: the abort comes from another thread while the scan
  // lists a computer's adapters.
  kes::machine::Machine pc01;
  ASSERT_EQ(kes::machine::Machine::open(u"PC01", pc01), 0u);
  ASSERT_EQ(pc01.faults().add(kes::machine::Fault{u"network", u"List", {}, 0, 1, 1}), 0u);
  bool aborted = false;
  const kes::machine::ScopedClock clock(std::make_shared<ActingClock>(kes::machine::currentClock(), [&] {
    std::thread([&scope] { scope.GetScopeObjectsAbort(); }).join();
    aborted = true;
  }));
  StatusLines lines;
  const QStringList names = Resolve(scope, &lines, static_cast<HRESULT>(0x800703E3));
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(names.isEmpty());
  EXPECT_EQ(J(Console()), J({"48 Failed to include the IP Range: 'Everything' in the scope.\n" + Text(0x800703E3),
                             "48 Failed to include the IP Range: 'Nothing' in the scope.\n" + Text(0x800703E3)}));
  EXPECT_EQ(J(lines.lines()), J({"Scope: IP Segment 10.0.0.0-10.255.255.255 - Found 0 objects",
                                 "Scope: IP Segment 172.16.0.1-172.16.0.2 - Found 0 objects",
                                 "Scope: complete scope includes 0 objects."}));
}

TEST_F(ResolverTest, NoResolverWithoutTheStartUpStep) {
  SAO_Scope::SetScopeResolver(nullptr);
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  scope.AddScopeObject(Object(QString::fromUtf16(kAnna), 0), u"M");
  EXPECT_TRUE(Resolve(scope).isEmpty());
  SAO_Scope::SetScopeResolver(&SAO_ResolveScope);
  EXPECT_EQ(J(Resolve(scope)), J({"anna"}));
}

}  // namespace
}  // namespace kes::testing
