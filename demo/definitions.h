// The demo's scope actions, built through the scope-action model as the editor builds them (members found by
// path on a definition instance of the registered computer class) and saved by the definition writer:
//   "Demo Inventory"  the workstations and laptops: operating system, memory, drives, processors, software;
//   "Demo Low Disk"   one module a drive letter: where that drive has under 15 % free, its temporary files deleted;
//   "Demo Spooler"    the nested group "Office Printing": a stopped print spooler started.
// Needs Scopewright started (descriptors and scope objects) and the temporary folders among the accessible
// paths of this user (see kTemporaryFolderPaths). One thread at a time.
#pragma once

#include <QString>
#include <QStringList>

namespace kes::demo {

// The file names, in the order written.
QStringList definitionFiles();

// The accessible-path definition strings the low-disk action reaches files through.
QStringList temporaryFolderPaths();

// Writes the three definitions into `folder` (a path of this computer), each reporting into a folder of
// its name under `outputFolder`, for the domain whose root is `domainDn`. 0, or the failing step's code with
// `error` naming it (a member path the registered classes do not offer, a file that cannot be written).
unsigned long writeDefinitions(const QString& folder, const QString& outputFolder, const QString& domainDn, QString& error);

}  // namespace kes::demo
