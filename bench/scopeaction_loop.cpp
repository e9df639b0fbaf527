// The KesBase side of the scope-action bench, in a file of its own: KesBase's computer headers and the
// scope-action model's cannot meet in one file.
#include <QString>

#include "bench/scopeaction_loop.h"
#include "outside/kesbase/objects/computer.h"

LibraryStartup::Step BenchComputerObjectsStep() { return ComputerObjectsStep(); }

std::size_t BenchKesBaseLoop(const kes::demo::Network& network) {
  std::size_t acted = 0;
  for (const kes::demo::NetworkComputer& c : network.computers) {
    CKesComputer computer;
    const QString bind = QString::fromStdString("LDAP://" + c.dn);
    if (FAILED(computer.Bind(reinterpret_cast<const char16_t*>(bind.utf16())))) continue;
    Services::KCoS::Operator::OMacMemoryInfo memory;
    if (FAILED(computer.get_MemoryInformation(memory)) || memory.GetOSPhysKB() == 0) continue;
    Services::KCoS::Operator::OOSInfoSnapshot os;
    computer.get_OSInfo(os);
    if (SUCCEEDED(computer.exec_GPUpdate(1, 1, 0, 0, nullptr))) ++acted;
  }
  return acted;
}
