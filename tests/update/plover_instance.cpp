// Helper process of Plover's start-up tests: one more start of Plover's application object on
// the default machine, headless, with a scripted user that confirms every message box.
//   plover_instance once [arguments]  the start; prints each message box as
//                                      "box <type> <caption>|<text>" and "dialog <version>" if
//                                      the main dialog showed (it is closed at once), then "end".
//   plover_instance hold [arguments]  the start; once the main dialog shows, prints
//                                      "running <version>" and keeps it open until its standard
//                                      input closes, then prints "still <version>", closes it
//                                      and prints what message boxes it saw and "end".
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <kestrel_mfc_testing.h>
#include <kestrel_win32.h>

#include "KestrelUpdaterApp.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::testing;

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (const char16_t c : text)
        narrow += c == u'\n' ? '~' : static_cast<char>(c);
    return narrow;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    std::vector<const char*> arguments{"plover"};
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    kestrel::win32::SetCommandLineFromArgv(static_cast<int>(arguments.size()), arguments.data());

    StartHeadless();
    ScriptedUser user;
    for (int i = 0; i < 4; ++i)
        user.AnswerMessageBox(IDOK);

    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&mode](HWND dialog) {
        const std::string version = Narrow(Text(dialog, IDC_FIRMWARE_VERSION));
        if (mode == "hold") {
            Say("running " + version);
            char byte = 0;
            while (::read(STDIN_FILENO, &byte, 1) > 0) {
            }
            Say("still " + Narrow(Text(dialog, IDC_FIRMWARE_VERSION)));
        } else {
            Say("dialog " + version);
        }
        Click(dialog, IDCANCEL);
    });

    theApp.InitInstance();
    theApp.ExitInstance();

    for (const MessageBoxSeen& box : user.MessageBoxes())
        Say("box " + std::to_string(box.type) + " " + Narrow(box.caption) + "|" + Narrow(box.text));
    Say("end");
    StopHeadless();
    return 0;
}
