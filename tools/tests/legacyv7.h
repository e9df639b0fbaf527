// The previous generation's objects for tests and the demo: tools/tests/legacy-v7 (readable files written
// by hand) laid into this computer of the network root as Kestrava v7 left them: the data files in the
// central client's data folder, the saved credentials and batch templates encrypted with their ciphers,
// the v7 registry keys of the session user with the SMTP password enciphered, and a scheduled task for
// each scheduled scope action. Run after the central services started (KesBase's data folder is theirs).
#pragma once

#include <filesystem>
#include <string>

#include "outside/kescentral/kescentral.h"

namespace KES_MIGRATOR::testing {

std::filesystem::path LegacyV7Fixture();
// Empty on success, else what failed.
std::string LayLegacyV7(IKesCentral& central);
// The Linux path of a Windows path of this computer.
std::filesystem::path Local(const QString& windowsPath);

}  // namespace KES_MIGRATOR::testing
