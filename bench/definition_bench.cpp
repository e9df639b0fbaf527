// Loading and saving a scope-action definition file of 500 and of 5,000 action items, beside pugixml
// parsing and printing the same file in the same run (the baseline), which writes its copy the way the
// definition file is written: synced, then renamed into place. The files live in a network root of their
// own, made for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "bench/janitor.h"
#include "bench/keepfreed.h"
#include "platform/fs/winpath.h"
#include "scopeaction/model/definition.h"

namespace {

// A fresh network root for the whole run; main removes it at the end.
const std::filesystem::path& BenchRoot() {
  static const std::filesystem::path root = [] {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    return std::filesystem::path(pattern);
  }();
  return root;
}

struct DefinitionFile {
  QString windowsPath;
  std::filesystem::path linuxPath;
};

// A definition whose one action module reports `items` members, saved once.
const DefinitionFile& FileOf(int items) {
  static std::map<int, DefinitionFile> files;
  auto found = files.find(items);
  if (found != files.end()) return found->second;
  BenchRoot();
  const std::u16string folder = u"C:\\Bench";
  std::filesystem::create_directories(kes::fs::fromWindowsPath(folder).path);
  KesScopeActionDefinition definition;
  definition.setSAO_DefinitionDir(folder.c_str());
  const QString name = QStringLiteral("Inventory %1").arg(items);
  definition.setSAO_Name(reinterpret_cast<const char16_t*>(name.utf16()));
  definition.GetScope()->SetScopeType(ST_COMPUTERS);
  definition.GetScope()->AddScopeSecPrincipal(u"LDAP://CN=PC1,DC=example,DC=local", 0, u"Main");
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Report");
  for (int i = 0; i < items; ++i) {
    SAO_ACTION_ITEM item;
    const QString member = QStringLiteral("Property %1").arg(i);
    item.SetAsAttribute(u"Computer", reinterpret_cast<const char16_t*>(member.utf16()), u"", SDT_TEXT, SDST_NONE, 0, 1, 1,
                        0, 0, 0, u"", 1);
    item.locator = "Computer." + member;
    module->GetActions()->AddAction(&item);
  }
  definition.GetActionModules()->AddModule(std::move(module));
  if (definition.SaveReportObject() != 0) std::abort();
  DefinitionFile file{definition.getSAO_DefinitionFilePath(), {}};
  file.linuxPath = kes::fs::fromWindowsPath(file.windowsPath.toStdU16String()).path;
  return files.emplace(items, file).first->second;
}

void BM_DefinitionLoadSave(benchmark::State& state) {
  const DefinitionFile& file = FileOf(static_cast<int>(state.range(0)));
  const auto* path = reinterpret_cast<const char16_t*>(file.windowsPath.utf16());
  for (auto _ : state) {
    KesScopeActionDefinition definition;
    if (definition.LoadReportObject(path, 1, 1, 0) != 0) state.SkipWithError("load failed");
    if (definition.SaveReportObject() != 0) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DefinitionLoadSave)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Written as the definition file is: a temporary file beside the target, synced, then renamed over it.
bool WriteDurably(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool synced = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  return synced && ::rename(temp.c_str(), path.c_str()) == 0;
}

void BM_PugixmlParsePrintBaseline(benchmark::State& state) {
  const DefinitionFile& file = FileOf(static_cast<int>(state.range(0)));
  const std::string copy = file.linuxPath.string() + ".pugi";
  for (auto _ : state) {
    pugi::xml_document document;
    if (!document.load_file(file.linuxPath.c_str())) state.SkipWithError("parse failed");
    std::ostringstream text;
    document.save(text);
    if (!WriteDurably(copy, text.str())) state.SkipWithError("print failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PugixmlParsePrintBaseline)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int code = kes::bench::runKeepingFreedMemory(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(BenchRoot(), ec);
  return code;
}
