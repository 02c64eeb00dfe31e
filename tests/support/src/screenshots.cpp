/*
 * Saves pictures of live windows as files, printing the path on success and the reason for a
 * failed save on standard error. The About box routine drives the main dialog's menu and reuses
 * the plain save from a handler that also closes the box.
 */
#include "testing/screenshots.h"

#include <cstdio>

#include <kestrel_mfc_testing.h>

namespace kestrel::testing {

using namespace kestrel::mfc::testing;

std::optional<std::filesystem::path> PictureFolder(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return std::nullopt;
    }
    std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    return folder;
}

bool SavePicture(HWND window, const std::filesystem::path& path) {
    if (!SaveScreenshot(window, path.string())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

bool SaveAboutBoxPicture(HWND mainDialog, UINT aboutTemplate, UINT aboutCommand,
                         const std::filesystem::path& path) {
    bool ok = true;
    // Set up before the menu command, so that it is waiting when the box appears.
    WhenShown(aboutTemplate, [&](HWND about) {
        Pump(100);
        ok = SavePicture(about, path);
        Click(about, IDOK);
    });
    RightClick(mainDialog);
    // ok is read after the menu call, so a failed save recorded during that call is kept.
    ok = ChooseMenuItem(aboutCommand) && ok;
    PumpUntil([aboutTemplate] { return FindDialog(aboutTemplate) == nullptr; });
    Pump(50);
    return ok;
}

} // namespace kestrel::testing
