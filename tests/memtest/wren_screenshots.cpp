// Renders Wren's dialogs as the user sees them into PNG files, for the README: the main
// dialog, the About box and the Advanced dialog, on a test machine with the default card.
// Usage: wren_screenshots <output folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <testing/test_machine.h>

#include "AdvancedDlg.h"
#include "WrenDlg.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::testing;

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

bool Save(HWND window, const std::filesystem::path& path) {
    if (!SaveScreenshot(window, path.string())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    kestrel::testing::TestMachine machine("[[card]]\n");
    FillMemory(machine.Card());
    kestrel::kernel::System::Boot(machine.Machine());
    StartHeadless();

    bool ok = true;
    WhenShown(IDD_WREN_DIALOG, [&](HWND dialog) {
        Pump(100);
        ok = Save(dialog, folder / "wren-main.png") && ok;

        WhenShown(IDD_ABOUTBOX, [&](HWND about) {
            Pump(100);
            ok = Save(about, folder / "wren-about.png") && ok;
            Click(about, IDOK);
        });
        RightClick(dialog);
        ok = ChooseMenuItem(IDM_ABOUTBOX) && ok;
        PumpUntil([] { return FindDialog(IDD_ABOUTBOX) == nullptr; });
        Pump(50);

        WhenShown(IDD_ADVANCED, [&](HWND advanced) {
            Pump(100);
            ok = Save(advanced, folder / "wren-advanced.png") && ok;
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
