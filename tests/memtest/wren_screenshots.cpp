// Renders Wren's dialogs as the user sees them into PNG files, for the README: the main
// dialog, the About box and the Advanced dialog, on a test machine with the default card.
// Usage: wren_screenshots <output folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <testing/screenshots.h>
#include <testing/test_machine.h>

#include "AdvancedDlg.h"
#include "WrenDlg.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::testing;
using kestrel::testing::PictureFolder;
using kestrel::testing::SaveAboutBoxPicture;
using kestrel::testing::SavePicture;

// A memory whose first bytes read as text, so that the dump shows both columns.
void FillMemory(kestrel::machine::Card& card) {
    const std::string text = "Kestrel SRAM module - battery-backed memory of the PC card. ";
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i < 128 ? static_cast<std::uint8_t>(text[i % text.size()])
                           : static_cast<std::uint8_t>(i * 7);
    }
    card.PokeMemory(0, bytes);
}

} // namespace

int main(int argc, char** argv) {
    const auto pictureFolder = PictureFolder(argc, argv);
    if (!pictureFolder) {
        return 2;
    }
    const std::filesystem::path& folder = *pictureFolder;

    kestrel::testing::TestMachine machine("[[card]]\n");
    FillMemory(machine.Card());
    kestrel::kernel::System::Boot(machine.Machine());
    StartHeadless();

    bool ok = true;
    WhenShown(IDD_WREN_DIALOG, [&](HWND dialog) {
        Pump(100);
        ok = SavePicture(dialog, folder / "wren-main.png") && ok;

        ok = SaveAboutBoxPicture(dialog, IDD_ABOUTBOX, IDM_ABOUTBOX, folder / "wren-about.png") &&
             ok;

        WhenShown(IDD_ADVANCED, [&](HWND advanced) {
            Pump(100);
            ok = SavePicture(advanced, folder / "wren-advanced.png") && ok;
            Click(advanced, IDCANCEL);
        });
        Click(dialog, IDC_ADVANCED);
        Click(dialog, IDCANCEL);
    });
    {
        CWrenDlg dlg(TRUE);
        dlg.DoModal();
    }

    StopHeadless();
    kestrel::kernel::System::Shutdown();
    return ok ? 0 : 1;
}
