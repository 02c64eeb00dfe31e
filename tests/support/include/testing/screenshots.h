// What the programs' picture renderers share: the output folder, saving a window's picture,
// and the About box opened from a main dialog's system menu.
#pragma once

#include <filesystem>
#include <optional>

#include <windows.h>

namespace kestrel::testing {

// The output folder named by the only argument, created; nullopt after the usage line.
std::optional<std::filesystem::path> PictureFolder(int argc, char** argv);

// Saves the window's picture as PNG and prints the path; false, with the reason on standard
// error, when it cannot.
bool SavePicture(HWND window, const std::filesystem::path& path);

// Opens the About box with the system-menu command of the main dialog, saves its picture and
// closes it again.
bool SaveAboutBoxPicture(HWND mainDialog, UINT aboutTemplate, UINT aboutCommand,
                         const std::filesystem::path& path);

} // namespace kestrel::testing
