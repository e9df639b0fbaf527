// Folders of the simulated computer, named by Windows paths (platform/fs maps them onto its machine
// root): creating a folder with its missing parents, and the temporary and special folders. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "platform/fs/root.h"

// The Linux path of a Windows path, with the drive's root folder made when missing (a drive always has
// one); the Win32 code of the mapping otherwise.
kes::fs::PathResult MapWindowsPath(const std::u16string& windowsPath);

// True when the folder exists afterwards; otherwise false with the Win32 last error. Paths shorter than
// 4 characters or without a separator after position 0 fail with ERROR_INVALID_PARAMETER. A parent that
// ends in ":" or "$", or is a "\\server\share" root, is taken as existing.
bool CreateDirectoryPath(const std::u16string& path);

// TEMP, else TMP, else "C:\tmp"; with a subfolder "<temp>\<sub>", created (one level) when asked.
std::u16string GetTempFolder(const std::u16string& sub = {}, bool create = false);

// The application-data folder of the user ("C:\Documents and Settings\<user>\Application Data") or of
// all users ("C:\Documents and Settings\All Users\Application Data"), in the profile layout of the
// computer's registry (kes::accounts::appDataFolder), created; with a subfolder "<folder>\<sub>", created
// with its parents. When the folder can't be made, the temporary folder takes its place.
std::u16string GetSpecialFolder(const std::u16string& sub = {}, bool allUsers = false);
