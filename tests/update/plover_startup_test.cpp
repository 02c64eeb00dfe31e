// Plover's start-up and main dialog on simulated machines: the checks in their order with
// their messages, one instance across processes, the service-mode word, the version display,
// the open dialog of Update, and the About box.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KestrelUpdaterDlg.h"
#include "plover_fixture.h"
#include "resource.h"

// Starts Plover against simulated machines and checks what a user would see: message boxes, dialog
// texts, enabled and visible buttons, file dialogs. A test first boots a machine, then queues the
// scripted answers and the handlers for coming dialogs, and only then runs the start, because the
// handlers run inside it and have to close the dialogs themselves. Cases with two instances use a
// helper process, whose printed lines also tell the test how far the helper has come.
extern char** environ;

namespace plover_test {
namespace {

// Another start of Plover in a process of its own (the helper program plover_instance), with
// its standard input and output as pipes.
class PloverProcess {
public:
    PloverProcess(const std::string& mode, std::vector<std::string> arguments = {}) {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the parent's pipe ends out of the helper. If the helper inherited
        // the write end of its own input, closing that end here would never give it an end of
        // file, and "hold" would wait forever.
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 don't carry the close-on-exec flag, so of these pipes only the
        // helper's standard input and output survive the exec.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const std::string program = PLOVER_INSTANCE;
        // The array only borrows its pointers, so program, mode and arguments must stay alive and
        // unchanged until posix_spawn returns. Taking arguments by value gives writable strings
        // that last that long.
        std::vector<char*> argv{const_cast<char*>(program.c_str()),
                                const_cast<char*>(mode.c_str())};
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ),
                  0);
        // The parent also gives up the helper's two ends. While it still held the write end of the
        // output pipe, reading would block after the helper's exit instead of reporting the end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        m_output = ::fdopen(fromChild[0], "r");
    }
    // Finish does nothing the second time, so a test may call it for the exit code or leave early
    // through an ASSERT; either way the helper is released and reaped.
    ~PloverProcess() { Finish(); }

    // The next line it printed, without its line break; empty at its end.
    std::string ReadLine() {
        // fgets keeps one byte for the terminator, so a line of more than 511 characters comes
        // back in pieces.
        char line[512] = {};
        if (std::fgets(line, sizeof line, m_output) == nullptr)
            return {};
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // Closes its input and reads the rest of what it printed; returns its exit code.
    int Finish(std::vector<std::string>* pLines = nullptr) {
        // m_pid is positive only while a helper still has to be collected; later calls return the
        // stored exit code and leave pLines untouched.
        if (m_pid <= 0)
            return m_nExitCode;
        ::close(m_input);
        // Closing the input has ended the wait of a "hold" helper. Its output is drained before
        // waitpid, since a helper blocked on a full pipe would never exit. An empty string can
        // mark the end because the helper starts each line with a word and turns line breaks in
        // box texts into '~'.
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
            if (pLines != nullptr)
                pLines->push_back(line);
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_output);
        m_pid = 0;
        // A helper ended by a signal has no exit code and yields -1, so a crash can't pass for the
        // expected 0.
        m_nExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_nExitCode;
    }

private:
    pid_t m_pid = 0;
    int m_input = -1;
    FILE* m_output = nullptr;
    int m_nExitCode = -1;
};

const std::u16string kAppTitle = u"IF Update";

class PloverStartupTest : public PloverTest {};

// A start that ends with a message: which one, and the main dialog never shows.
struct StartupFailure {
    const char* name;
    // Configuration text for the simulated machine; an empty one gives a machine without a card.
    std::string machine;
    std::u16string message;

    // Test names show the case, not its bytes.
    friend void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.name; }
};

class PloverStartupFailureTest : public PloverStartupTest,
                                 public testing::WithParamInterface<StartupFailure> {};

TEST_P(PloverStartupFailureTest, ShowsItsMessageAndEnds) {
    Boot(GetParam().machine);
    ScriptedUser user;
    // One answer is enough for the single message expected; the box count below catches a second
    // one.
    user.AnswerMessageBox(IDOK);

    EXPECT_FALSE(RunPlover());

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, GetParam().message);
    EXPECT_EQ(boxes[0].caption, kAppTitle);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    // The message comes before the main dialog exists, so there is no window to own it.
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_TRUE(boxes[0].programIcon) << "no window yet, but the program's icon";
    EXPECT_TRUE(user.Failures().empty());
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
}

// 0x9C3F differs from the default card's 0x9C3E in the lowest bit alone, so the case fails if the
// check accepts near matches.
INSTANTIATE_TEST_SUITE_P(
    Plover, PloverStartupFailureTest,
    testing::Values(StartupFailure{"NoCard", "", u"No IF device present."},
                    // A card whose identifier cannot be read answers like no card at all.
                    StartupFailure{"NoDeviceIdentifier", "[[card]]\nbus_interface_at_add = false\n",
                                   u"No IF device present."},
                    StartupFailure{"UnsupportedCard", "[[card]]\ndevice_id = 0x9C3F\n",
                                   u"The IF device is not supported."},
                    StartupFailure{"UnsupportedNeighbour", "[[card]]\ndevice_id = 0x3A6D\n",
                                   u"The IF device is not supported."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PloverStartupTest, TheDeviceCheckComesBeforeTheInstanceCheck) {
    Boot("");
    // Both reasons to refuse hold at once: no card, and the mutex standing in for a running
    // instance. The one message that appears shows which check ran first.
    const HANDLE hOther = CreateMutexW(nullptr, TRUE, u"VlSramUpdater");
    ASSERT_NE(hOther, nullptr);
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);

    RunPlover();

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"No IF device present.");
    CloseHandle(hOther);
}

TEST_F(PloverStartupTest, AStartWhileAnotherProcessRunsPloverShows105AndLeavesItAlone) {
    Boot(Card());
    PloverProcess first("hold");
    // Waiting for this line makes sure the first instance has its dialog open before the second
    // start; otherwise the two would race.
    ASSERT_EQ(first.ReadLine(), "running 3");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);

    EXPECT_FALSE(RunPlover());

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Another instance of IF Updater is already running.");
    EXPECT_EQ(boxes[0].caption, kAppTitle);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_TRUE(boxes[0].programIcon);

    // The first one still shows its dialog, ends normally and saw no message.
    std::vector<std::string> lines;
    // Finish closes the helper's input, which lets it print its version again and close. "running
    // 3" was already read above, so two lines remain, with no "box" line between them.
    EXPECT_EQ(first.Finish(&lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"still 3", "end"}));

    // With the first one gone, Plover starts again.
    ScriptedUser again;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [](HWND dialog) { Click(dialog, IDCANCEL); });
    RunPlover();
    EXPECT_TRUE(again.MessageBoxes().empty());
}

TEST_F(PloverStartupTest, ASecondProcessStartedWhilePloverRunsShows105) {
    Boot(Card());
    ScriptedUser user;
    std::vector<std::string> secondLines;
    int nSecondExit = -1;
    std::u16string versionAfter;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND dialog) {
        // The helper runs to its end inside this handler, while the dialog here is still open.
        // Finish can block because "once" doesn't wait for input and confirms its own message
        // boxes.
        PloverProcess second("once");
        nSecondExit = second.Finish(&secondLines);
        versionAfter = Text(dialog, IDC_FIRMWARE_VERSION);
        EXPECT_TRUE(IsEnabled(dialog, IDC_UPDATE));
        Click(dialog, IDCANCEL);
    });

    RunPlover();

    EXPECT_EQ(nSecondExit, 0);
    // The type is printed in decimal: MB_OK is 0 and MB_ICONINFORMATION is 0x40, so the line
    // starts with "box 64". The absence of a "dialog" line shows that the second main dialog never
    // opened.
    EXPECT_EQ(secondLines, (std::vector<std::string>{
                               "box " + std::to_string(MB_OK | MB_ICONINFORMATION) +
                                   " IF Update|Another instance of IF Updater is already running.",
                               "end"}));
    EXPECT_EQ(versionAfter, u"3");
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

// The command line and whether the Intern button shows.
struct ServiceModeCase {
    const char* name;
    std::vector<std::string> arguments;
    bool bInternShown;

    // Test names show the case, not its bytes.
    friend void PrintTo(const ServiceModeCase& c, std::ostream* os) { *os << c.name; }
};

class PloverServiceModeTest : public PloverStartupTest,
                              public testing::WithParamInterface<ServiceModeCase> {};

TEST_P(PloverServiceModeTest, DecidesWhetherInternShows) {
    Boot(Card());
    // Without this flag, a start that never reached the dialog would pass the cases that expect a
    // hidden button, since bVisible starts as false.
    bool bShown = false;
    bool bVisible = false;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND dialog) {
        bShown = true;
        bVisible = IsVisible(dialog, IDC_INTERN);
        Click(dialog, IDCANCEL);
    });

    RunPlover(GetParam().arguments);

    EXPECT_TRUE(bShown);
    EXPECT_EQ(bVisible, GetParam().bInternShown);
}

// The button shows only for exactly one argument that equals the word in any letter case; a second
// argument hides it even if it repeats the word, and "morvys" shows that a matching beginning
// isn't enough.
INSTANTIATE_TEST_SUITE_P(
    Plover, PloverServiceModeTest,
    testing::Values(ServiceModeCase{"NoArgument", {}, false},
                    ServiceModeCase{"Word", {"morvy"}, true},
                    ServiceModeCase{"WordInCapitals", {"MORVY"}, true},
                    ServiceModeCase{"WordMixedCase", {"mOrVy"}, true},
                    ServiceModeCase{"WordAsSecondOfTwo", {"update", "morvy"}, false},
                    ServiceModeCase{"WordWithAnotherAfter", {"morvy", "morvy"}, false},
                    ServiceModeCase{"LongerWord", {"morvys"}, false},
                    ServiceModeCase{"OtherWord", {"service"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

class PloverMainDialogTest : public PloverTest {};

TEST_F(PloverMainDialogTest, ShowsTheFirmwareVersionWithUpdateEnabledAndInternHidden) {
    // A revision other than the 3 seen in the other tests proves that the displayed version
    // follows the card.
    Boot(Card("revision_id = 7\n"));
    ScriptedUser user;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [](HWND dialog) {
        EXPECT_EQ(Text(dialog, 0), u"IF Update");
        EXPECT_EQ(Text(dialog, IDC_FIRMWARE_VERSION), u"7");
        EXPECT_TRUE(IsEnabled(dialog, IDC_UPDATE));
        EXPECT_FALSE(IsVisible(dialog, IDC_INTERN));
        Click(dialog, IDCANCEL);
    });

    RunPlover();

    // Closing without a flash write asks nothing.
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(PloverMainDialogTest, WithoutAVersionShowsNaAndDisablesUpdateButInternStaysUsable) {
    // The dialog on its own, on a machine where its device object finds no card.
    Boot("");
    ScriptedUser user;
    bool bInternShown = false;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND dialog) {
        EXPECT_EQ(Text(dialog, IDC_FIRMWARE_VERSION), u"n/a");
        EXPECT_FALSE(IsEnabled(dialog, IDC_UPDATE));
        EXPECT_TRUE(IsVisible(dialog, IDC_INTERN));
        EXPECT_TRUE(IsEnabled(dialog, IDC_INTERN));
        // The handler must be in place before the click that opens the Intern dialog.
        WhenShown(IDD_INTERN, [&](HWND intern) {
            bInternShown = true;
            EXPECT_EQ(Text(intern, IDC_OFFSET), u"080000");
            Click(intern, IDCANCEL);
        });
        Click(dialog, IDC_INTERN);
        // A click on the disabled Update button does nothing.
        Click(dialog, IDC_UPDATE);
        Click(dialog, IDCANCEL);
    });

    // A full start would end at the device check on this machine, so the dialog is built directly;
    // TRUE turns on service mode, which shows Intern.
    CKestrelUpdaterDlg dlg(TRUE);
    dlg.DoModal();

    EXPECT_TRUE(bInternShown);
    EXPECT_EQ(dlg.m_strVersion, u"n/a");
    EXPECT_FALSE(dlg.m_bRestartNeeded);
    EXPECT_TRUE(user.FileDialogs().empty());
    EXPECT_TRUE(user.MessageBoxes().empty());
}

TEST_F(PloverMainDialogTest, UpdateProposesTheImageOfThisModuleAndCancellingStartsNothing) {
    Boot(Card());
    ScriptedUser user;
    user.CancelFileDialog();
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [](HWND dialog) {
        Click(dialog, IDC_UPDATE);
        // Back in the main dialog, which still works.
        EXPECT_EQ(FindDialog(IDD_TRANSFER), nullptr);
        EXPECT_TRUE(IsEnabled(dialog, IDC_UPDATE));
        Click(dialog, IDCANCEL);
    });

    RunPlover();

    const auto dialogs = user.FileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].open);
    // 0x9C3E is 39998.
    EXPECT_EQ(dialogs[0].fileName, u"39998_0");
    EXPECT_EQ(dialogs[0].defaultExtension, u"pci");
    EXPECT_EQ(dialogs[0].filter,
              u"SRAM Firmware Files (39998_0.pci)|39998_0.pci|All Files (*.*)|*.*||");
    // The overwrite question belongs to saving; this dialog opens an existing image.
    EXPECT_EQ(dialogs[0].flags & OFN_OVERWRITEPROMPT, 0u);
    EXPECT_TRUE(dialogs[0].answer.empty());
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(PloverMainDialogTest, TheSystemMenuOpensTheAboutBox) {
    Boot(Card());
    ScriptedUser user;
    std::vector<std::u16string> aboutTexts;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND dialog) {
        WhenShown(IDD_ABOUTBOX, [&](HWND about) {
            aboutTexts = {Text(about, 0), Text(about, IDC_ABOUT_TITLE),
                          Text(about, IDC_ABOUT_DESCRIPTION), Text(about, IDC_ABOUT_LEGAL)};
            Click(about, IDOK);
        });
        RightClick(dialog);
        const std::vector<MenuEntry> items = OpenMenuItems();
        EXPECT_GE(items.size(), 2u);
        // EXPECT_GE doesn't stop the test, and with fewer than two entries the unsigned size() - 2
        // would wrap round to a huge index.
        if (items.size() >= 2) {
            EXPECT_TRUE(items[items.size() - 2].separator);
            EXPECT_EQ(items.back().id, static_cast<UINT>(IDM_ABOUTBOX));
            EXPECT_EQ(items.back().text, u"&About IF Update...");
        }
        EXPECT_TRUE(ChooseMenuItem(IDM_ABOUTBOX));
        // The texts are filled in by the About box's handler, so this wait keeps the main dialog
        // from being closed before the box has been read.
        EXPECT_TRUE(PumpUntil([&] { return !aboutTexts.empty(); }));
        Click(dialog, IDCANCEL);
    });

    RunPlover();

    EXPECT_EQ(aboutTexts, (std::vector<std::u16string>{u"About IF Update", u"IF Update V1.0",
                                                       u"IF module firmware update tool",
                                                       u"© Velmora. All rights reserved."}));
}

} // namespace
} // namespace plover_test
