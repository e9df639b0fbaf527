// Scope resolution of a container of 20,000 users with a name filter (the users scope object of every
// user that matches, 10,000), beside the container's listing of all its users through CKesContainer
// alone, in the same run. The directory lives in a network root of its own, made for the run; both read it
// from the same snapshot.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/janitor.h"
#include "core/startup.h"
#include "outside/kesbase/objects/container.h"
#include "platform/text/qstring.h"
#include "scopeaction/model/scope.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"

namespace {

constexpr int kUsers = 20000;
constexpr char16_t kContainer[] = u"LDAP://OU=People,DC=bench,DC=test";

void PrepareRoot() {
  static const bool made = [] {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    const std::filesystem::path root(pattern);
    std::filesystem::create_directories(root / "hosts" / "BENCHHOST" / "drive_c");
    std::ofstream ldif(root / "directory.ldif", std::ios::binary);
    ldif << "version: 1\n\ndn: DC=bench,DC=test\nobjectClass: top\nobjectClass: domainDNS\ndc: bench\n"
            "nETBIOSName: BENCH\n\ndn: OU=People,DC=bench,DC=test\nobjectClass: top\n"
            "objectClass: organizationalUnit\nou: People\n";
    for (int i = 0; i < kUsers; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "user%05d", i);
      ldif << "\ndn: CN=" << name << ",OU=People,DC=bench,DC=test\nobjectClass: top\nobjectClass: user\ncn: " << name
           << "\nsAMAccountName: " << name << "\n";
    }
    return true;
  }();
  (void)made;
}

struct Setup {
  LibraryStartup startup;
  Setup() {
    PrepareRoot();
    startup.Add(SAO_DescriptorsStep());
    startup.Add(SAO_ScopeObjectsStep());
    startup.Start();
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// The baseline: every user of the container as KesBase lists it.
void BM_ContainerListing(benchmark::State& state) {
  TheSetup();
  std::size_t listed = 0;
  for (auto _ : state) {
    CKesContainer container;
    if (FAILED(container.Bind(kContainer, 0))) std::abort();
    CKesRootObjectList users;
    if (FAILED(container.get_UserObjects(users))) std::abort();
    listed = users.size();
    benchmark::DoNotOptimize(users);
  }
  state.counters["objects"] = static_cast<double>(listed);
}

// The users scope of that container, filtered: every matching user as a bound scope object.
void BM_ResolveFilteredContainer(benchmark::State& state) {
  TheSetup();
  SAO_Scope scope;
  scope.SetScopeType(ST_USERS);
  SAO_SCP_OBJECT record;
  record.Type = SOT_CONTAINER;
  record.Name = QStringLiteral("People");
  record.container.BindString = kes::text::toQString(kContainer);
  record.container.Filter = QStringLiteral("USER1");
  scope.AddScopeObject(record, u"People");
  std::size_t resolved = 0;
  for (auto _ : state) {
    SAO_SCOPE_OBJECT_LIST objects;
    scope.GetScopeObjects(objects, nullptr);
    resolved = objects.size();
    for (SA_baseObject* object : objects) delete object;
  }
  if (resolved != 10000) std::abort();
  state.counters["objects"] = static_cast<double>(resolved);
}

BENCHMARK(BM_ContainerListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveFilteredContainer)->Unit(benchmark::kMillisecond);

}  // namespace
