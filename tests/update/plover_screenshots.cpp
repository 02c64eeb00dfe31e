// Renders Plover's dialogs as the user sees them into PNG files, for the README: the main
// dialog in service mode, the About box, the transfer dialog while it writes an image and at
// its end, and the Intern dialog, on a test machine with the default card.
// Usage: plover_screenshots <output folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <testing/screenshots.h>
#include <testing/test_machine.h>

#include "FirmwareImage.h"
#include "KestrelUpdaterDlg.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::testing;
using kestrel::testing::PictureFolder;
using kestrel::testing::SaveAboutBoxPicture;
using kestrel::testing::SavePicture;

// An image of two sectors for the default card (device 0x9C3E) at the flash address 0x80000.
std::string Image() {
    std::vector<BYTE> payload(0x20000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<BYTE>(i * 13 + (i >> 8));
    std::string text =
        "<Firmware Dev=\"0x9C3E\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"4\" Len=\"" +
        std::to_string(payload.size()) + "\" Chk=\"" +
        std::to_string(ImageChecksum(payload.data(), static_cast<DWORD>(payload.size()))) +
        "\" BootOffsHi=\"0x80000\"/>";
    text.push_back('\0');
    text.append(payload.begin(), payload.end());
    return text;
}

// The percentage of the caption "N% - Transfer", or -1.
int CaptionPercent(HWND dialog) {
    const std::u16string caption = Text(dialog, 0);
    const std::size_t end = caption.find(u"% - Transfer");
    if (end == std::u16string::npos || end == 0)
        return -1;
    return std::stoi(std::string(caption.begin(), caption.begin() + static_cast<long>(end)));
}

} // namespace

int main(int argc, char** argv) {
    const auto pictureFolder = PictureFolder(argc, argv);
    if (!pictureFolder) {
        return 2;
    }
    const std::filesystem::path& folder = *pictureFolder;

    // The default card with its flash timings, so that the transfer takes a moment.
    kestrel::testing::TestMachine machine("[[card]]\n");
    const std::filesystem::path imagePath = machine.Folder() / "39998_0.pci";
    std::ofstream(imagePath, std::ios::binary) << Image();
    const std::string imageName = imagePath.string();
    kestrel::kernel::System::Boot(machine.Machine());
    StartHeadless();

    ScriptedUser user;
    user.ChooseFile(std::u16string(imageName.begin(), imageName.end()));
    user.AnswerMessageBox(IDNO); // the power-off question as the main dialog closes
    bool ok = true;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND dialog) {
        Pump(100);
        ok = SavePicture(dialog, folder / "plover-main.png") && ok;

        ok = SaveAboutBoxPicture(dialog, IDD_ABOUTBOX, IDM_ABOUTBOX, folder / "plover-about.png") &&
             ok;

        WhenShown(IDD_TRANSFER, [&](HWND transfer) {
            ok = PumpUntil([&] { return CaptionPercent(transfer) >= 30; }, 60000) && ok;
            ok = SavePicture(transfer, folder / "plover-transfer.png") && ok;
            ok = PumpUntil([&] { return IsEnabled(transfer, IDCANCEL); }, 60000) && ok;
            Pump(50);
            ok = SavePicture(transfer, folder / "plover-transfer-finished.png") && ok;
            Click(transfer, IDCANCEL);
        });
        Click(dialog, IDC_UPDATE);

        WhenShown(IDD_INTERN, [&](HWND intern) {
            Pump(100);
            ok = SavePicture(intern, folder / "plover-intern.png") && ok;
            Click(intern, IDCANCEL);
        });
        Click(dialog, IDC_INTERN);
        Click(dialog, IDCANCEL);
    });
    {
        CKestrelUpdaterDlg dlg(TRUE);
        dlg.DoModal();
    }
    ok = user.Done() && user.Failures().empty() && ok;

    StopHeadless();
    kestrel::kernel::System::Shutdown();
    return ok ? 0 : 1;
}
