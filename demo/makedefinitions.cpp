// make-definitions: writes the demo's scope actions through the definition writer (see definitions.h).
#include <cstdio>
#include <string>

#include <QString>

#include "core/startup.h"
#include "demo/definitions.h"
#include "outside/kesbase/objects/childobjects.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

int main(int argc, char** argv) {
  QString folder, output = QStringLiteral("C:\\Demo\\Reports"), domain = QStringLiteral("DC=kesdemo,DC=test");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--output" || arg == "--domain") && i + 1 < argc)
      (arg == "--output" ? output : domain) = QString::fromLocal8Bit(argv[++i]);
    else if (arg.rfind("-", 0) != 0 && folder.isEmpty())
      folder = QString::fromLocal8Bit(argv[i]);
    else
      folder.clear(), i = argc;
  }
  if (folder.isEmpty()) {
    std::fprintf(stderr,
                 "usage: make-definitions FOLDER [--output FOLDER] [--domain DN]\n"
                 "Writes the demo's scope actions into FOLDER, a Windows path of this computer (\"C:\\Demo\").\n");
    return 2;  // a command line it does not take, as every other program of ours
  }
  LibraryStartup startup;
  startup.Add(SAO_DescriptorsStep());
  startup.Add(SAO_ScopeObjectsStep());
  startup.Start();
  const DWORD saved = CKesComputerFileObject::SaveAccessiblePaths(kes::demo::temporaryFolderPaths());
  QString error;
  const unsigned long written = saved ? saved : kes::demo::writeDefinitions(folder, output, domain, error);
  startup.Shutdown();
  if (written) {
    std::fprintf(stderr, "make-definitions: %s (0x%08lX)\n",
                 error.isEmpty() ? "cannot keep the accessible paths" : error.toLocal8Bit().constData(), written);
    return 1;
  }
  for (const QString& file : kes::demo::definitionFiles())
    std::printf("%s\\%s\n", folder.toLocal8Bit().constData(), file.toLocal8Bit().constData());
  return 0;
}
