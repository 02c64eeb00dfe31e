// Plover's transfer dialog on simulated cards: a full update through the main dialog (what
// lands in the flash, the caption rising to "Transfer finished", Cancel held until the end, the
// dialog that cannot be closed meanwhile), every failure message of an image write with the
// end that follows it, and the power-off question when the main dialog closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <semaphore>
#include <string>
#include <vector>

#include <Public.h>

#include "KestrelUpdaterDlg.h"
#include "TransferDlg.h"
#include "plover_fixture.h"
#include "resource.h"

// DeviceIoControl is wrapped at link time, so that a test can hold the transfer's worker at the
// start of a flash command until the dialog has shown what the test waits for.
class CommandHold {
public:
    // Holds the worker at the next frame that starts with this command byte.
    static void Arm(BYTE bCommand) { s_nCommand.store(bCommand); }
    // True while the worker waits at the command.
    static bool Holding() { return s_bHolding.load(); }
    static void Release() {
        s_bHolding.store(false);
        s_release.release();
    }

    // On the worker: each request before it reaches the device.
    static void Pass(DWORD dwCode, LPVOID pInput, DWORD dwInput) {
        thread_local bool bFrameStart = false;
        if (dwCode == IOCTL_SRAM_ENABLE_PROG_IF) {
            bFrameStart = true;
            return;
        }
        if (dwCode != IOCTL_SRAM_PROG_IF_TRANSFER || !bFrameStart || dwInput != 1)
            return;
        bFrameStart = false;
        int nCommand = *static_cast<const BYTE*>(pInput);
        if (s_nCommand.compare_exchange_strong(nCommand, -1)) {
            s_bHolding.store(true);
            s_release.acquire();
        }
    }

private:
    static inline std::atomic<int> s_nCommand{-1};
    static inline std::atomic<bool> s_bHolding{false};
    static inline std::binary_semaphore s_release{0};
};

extern "C" BOOL __real__Z15DeviceIoControlPvjS_jS_jPjP11_OVERLAPPED(HANDLE, DWORD, LPVOID, DWORD,
                                                                    LPVOID, DWORD, LPDWORD,
                                                                    LPOVERLAPPED);
extern "C" BOOL __wrap__Z15DeviceIoControlPvjS_jS_jPjP11_OVERLAPPED(HANDLE hDevice, DWORD dwCode,
                                                                    LPVOID pInput, DWORD dwInput,
                                                                    LPVOID pOutput, DWORD dwOutput,
                                                                    LPDWORD pdwReturned,
                                                                    LPOVERLAPPED pOverlapped) {
    CommandHold::Pass(dwCode, pInput, dwInput);
    return __real__Z15DeviceIoControlPvjS_jS_jPjP11_OVERLAPPED(
        hDevice, dwCode, pInput, dwInput, pOutput, dwOutput, pdwReturned, pOverlapped);
}

namespace plover_test {
namespace {

// What the transfer dialog showed at one moment.
struct Sample {
    std::u16string caption;
    std::u16string button;
    bool bCancelEnabled;
};

// The transfer dialog's state at its end, and whether the flash was written.
struct TransferEnd {
    HWND dialog = nullptr;
    std::u16string caption;
    std::u16string phase;
    std::u16string button;
    bool bCancelEnabled = false;
    int nProgress = -1;
    BOOL bFlashWritten = FALSE;
};

// The percentage of a caption "N% - Transfer", or -1.
int CaptionPercent(const std::u16string& caption) {
    const std::u16string suffix = u"% - Transfer";
    if (caption.size() <= suffix.size() ||
        caption.compare(caption.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    return std::stoi(Narrow(caption.substr(0, caption.size() - suffix.size())));
}

// Waits inside a transfer dialog for its end, noting what it showed on the way and at the end,
// then closes it. onPump sees what the dialog shows at every turn of the wait.
void WaitForTransferEnd(HWND dialog, TransferEnd* pEnd, std::vector<Sample>* pSamples = nullptr,
                        const std::function<void(const Sample&)>& onPump = {}) {
    const bool bDone = PumpUntil(
        [&] {
            const Sample sample{Text(dialog, 0), Text(dialog, IDCANCEL),
                                IsEnabled(dialog, IDCANCEL)};
            if (pSamples != nullptr &&
                (pSamples->empty() || pSamples->back().caption != sample.caption ||
                 pSamples->back().bCancelEnabled != sample.bCancelEnabled))
                pSamples->push_back(sample);
            if (onPump)
                onPump(sample);
            return sample.bCancelEnabled;
        },
        300000);
    EXPECT_TRUE(bDone);
    if (pEnd != nullptr) {
        pEnd->dialog = dialog;
        pEnd->caption = Text(dialog, 0);
        pEnd->phase = Text(dialog, IDC_TRANSFER_PHASE);
        pEnd->button = Text(dialog, IDCANCEL);
        pEnd->bCancelEnabled = IsEnabled(dialog, IDCANCEL);
        const CTransferDlg* pDlg = DialogObject<CTransferDlg>(dialog);
        EXPECT_NE(pDlg, nullptr);
        if (pDlg != nullptr) {
            pEnd->nProgress = pDlg->m_progress.GetPos();
            pEnd->bFlashWritten = pDlg->m_bFlashWritten;
        }
    }
    Click(dialog, IDCANCEL);
}

// Once the next transfer dialog shows: waits for its end and closes it.
void CloseTransferWhenDone(TransferEnd* pEnd = nullptr) {
    WhenShown(IDD_TRANSFER, [pEnd](HWND dialog) { WaitForTransferEnd(dialog, pEnd); });
}

// What a transfer that failed shows at its end.
void ExpectFailedEnd(const TransferEnd& end) {
    EXPECT_EQ(end.caption, u"Transfer finished");
    EXPECT_EQ(end.phase, u"Transfer finished");
    EXPECT_EQ(end.button, u"Close");
    EXPECT_TRUE(end.bCancelEnabled);
    EXPECT_EQ(end.nProgress, 100);
    EXPECT_FALSE(end.bFlashWritten);
}

class PloverTransferTest : public PloverTest {
protected:
    // Update in the main dialog with the file; the transfer dialog is closed at its end.
    // nMessageAnswer answers a message box of the transfer.
    static void Update(HWND mainDialog, ScriptedUser& user, const std::u16string& path,
                       TransferEnd* pEnd = nullptr, int nMessageAnswer = 0) {
        user.ChooseFile(path);
        if (nMessageAnswer != 0)
            user.AnswerMessageBox(nMessageAnswer);
        CloseTransferWhenDone(pEnd);
        Click(mainDialog, IDC_UPDATE);
    }
};

TEST_F(PloverTransferTest, AFullUpdateWritesThePayloadAndShowsItsProgress) {
    Boot(Card());
    const std::vector<BYTE> before = Flash(0, 0x100000);
    const std::vector<BYTE> payload = Pattern(0x10123);
    const std::u16string path = WriteFile("39998_0.pci", ImageText(payload));
    ScriptedUser user;
    user.ChooseFile(path);
    user.AnswerMessageBox(IDNO);
    std::vector<Sample> samples;
    TransferEnd end;
    bool bHeldOpen = false;
    bool bWaitCursor = false;
    BOOL bRestartNeeded = FALSE;
    // The worker waits before the first page until 0% shows, and before the second sector's
    // erase until a percentage between 0 and 100 shows.
    CommandHold::Arm(FLASH_PP);
    int nHeld = 0;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND mainDialog) {
        WhenShown(IDD_TRANSFER, [&](HWND dialog) {
            WaitForTransferEnd(dialog, &end, &samples, [&](const Sample& sample) {
                if (!CommandHold::Holding())
                    return;
                const int nPercent = CaptionPercent(sample.caption);
                if (nHeld == 0 && nPercent == 0) {
                    ++nHeld;
                    bWaitCursor = WaitCursorDepth() > 0;
                    // Every way of closing is refused while the worker runs.
                    PressKey(dialog, 0, Key::Escape);
                    PressKey(dialog, 0, Key::Enter);
                    Click(dialog, IDCANCEL);
                    CWnd::FromHandle(dialog)->SendMessage(WM_CLOSE);
                    CWnd::FromHandle(dialog)->SendMessage(WM_COMMAND, IDCANCEL);
                    CWnd::FromHandle(dialog)->SendMessage(WM_COMMAND, IDOK);
                    bHeldOpen = FindDialog(IDD_TRANSFER) == dialog;
                    CommandHold::Arm(FLASH_SE);
                    CommandHold::Release();
                } else if (nHeld == 1 && nPercent > 0 && nPercent < 100) {
                    ++nHeld;
                    CommandHold::Release();
                }
            });
        });
        Click(mainDialog, IDC_UPDATE);
        bRestartNeeded = DialogObject<CKestrelUpdaterDlg>(mainDialog)->m_bRestartNeeded;
        Click(mainDialog, IDCANCEL);
    });

    RunPlover();
    EXPECT_EQ(nHeld, 2);

    std::vector<BYTE> expected = before;
    std::copy(payload.begin(), payload.end(), expected.begin() + kFirmwareAddress);
    EXPECT_EQ(Flash(0, 0x100000), expected);
    EXPECT_TRUE(end.bFlashWritten);
    EXPECT_TRUE(bRestartNeeded);
    EXPECT_TRUE(bHeldOpen);
    EXPECT_TRUE(bWaitCursor);
    EXPECT_EQ(WaitCursorDepth(), 0);
    EXPECT_EQ(end.caption, u"Transfer finished");
    EXPECT_EQ(end.phase, u"Transfer finished");
    EXPECT_EQ(end.button, u"Close");
    EXPECT_EQ(end.nProgress, 100);

    // The caption: the template's, then 0% from the first tick on, rising percentages with at
    // least one between 0 and 100, and "Transfer finished"; Cancel is held until then.
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples.front().caption, u"Transfer");
    EXPECT_EQ(samples[1].caption, u"0% - Transfer");
    EXPECT_EQ(samples.back().caption, u"Transfer finished");
    int nLast = 0;
    bool bBetween = false;
    for (const Sample& sample : samples) {
        if (sample.bCancelEnabled) {
            EXPECT_EQ(sample.caption, u"Transfer finished");
            EXPECT_EQ(sample.button, u"Close");
        }
        const int nPercent = CaptionPercent(sample.caption);
        if (nPercent < 0)
            continue;
        EXPECT_GE(nPercent, nLast) << Narrow(sample.caption);
        nLast = nPercent;
        bBetween = bBetween || (nPercent > 0 && nPercent < 100);
    }
    EXPECT_TRUE(bBetween);
    EXPECT_FALSE(samples[samples.size() - 2].bCancelEnabled);
    EXPECT_TRUE(samples.back().bCancelEnabled);

    // The question when the main dialog closed after the write; No leaves the machine on.
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"You must switch off/on the power supply of the PC before the "
                             u"changes will take effect.\n\nDo you want to power off now?");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND));
    EXPECT_TRUE(m_machine->Machine()->PoweredOn());
    EXPECT_TRUE(user.Failures().empty());
}

// One failing image write: the machine, the file and the message.
struct ImageFailure {
    const char* name;
    std::string card;
    std::optional<std::string> file; // nullopt: no file at all
    std::u16string message;

    // Test names show the case, not its bytes.
    friend void PrintTo(const ImageFailure& c, std::ostream* os) { *os << c.name; }
};

std::vector<ImageFailure> ImageFailures() {
    const std::vector<BYTE> payload = Pattern(0x200);
    return {
        {"MissingFile", Card(), std::nullopt, u"Can not open file. Error: 2"},
        {"EmptyFile", Card(), "", u"Can not get file size. Error: 0"},
        {"InvalidImage", Card(), "<Firmwre/>" + ImageText(payload),
         u"An invalid file was specified!\nUse another file."},
        {"WrongDevice", Card(), ImageText(payload, "0x3A6E"),
         u"The file does not contain valid data for the device."},
        {"BadChecksum", Card(), ImageText(payload, "0x9C3E", " BootOffsHi=\"0x80000\"", "1"),
         u"The file has an invalid checksum. Maybe the file has been corrupted."},
        {"NoBootOffsHi", Card(), ImageText(payload, "0x9C3E", ""),
         u"Can not read flash offset in XML header."},
        {"WriteProtectedFlash", Card("flash.write_protected = true\n"), ImageText(payload),
         u"Can not write firmware file to flash. Error: " +
             Widen(std::to_string(FLASH_ERROR_VERIFY))},
        // A transfer dialog whose device object found no card refuses the image at once.
        {"NoDevice", "", ImageText(payload), u"No IF device present."},
        {"BitsThatNeverProgram", Card("flash.program_fail_mask = 0x10\n"), ImageText(payload),
         u"Can not write firmware file to flash. Error: " +
             Widen(std::to_string(FLASH_ERROR_VERIFY))},
    };
}

class PloverImageFailureTest : public PloverTransferTest,
                               public testing::WithParamInterface<ImageFailure> {};

TEST_P(PloverImageFailureTest, ShowsItsMessageAndEndsWithAFullBarAndClose) {
    const ImageFailure& failure = GetParam();
    Boot(failure.card);
    const std::u16string path =
        failure.file ? WriteFile("39998_0.pci", *failure.file) : Path("missing.pci");
    const bool bCard = !failure.card.empty();
    const std::vector<BYTE> before = bCard ? Flash(kFirmwareAddress, 0x200) : std::vector<BYTE>{};
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    TransferEnd end;
    CloseTransferWhenDone(&end);

    CTransferDlg dlg(TRANSFER_FILE_TO_FLASH, path.c_str(), 0, 0);
    dlg.DoModal();

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, failure.message);
    EXPECT_EQ(boxes[0].caption, u"IF Update");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(boxes[0].fromWorker);
    // The box stays above the transfer dialog, which keeps no input meanwhile.
    EXPECT_EQ(boxes[0].owner, end.dialog);
    EXPECT_TRUE(boxes[0].modal);
    EXPECT_TRUE(boxes[0].programIcon);
    ExpectFailedEnd(end);
    EXPECT_FALSE(dlg.m_bFlashWritten);
    if (bCard && failure.card.find("program_fail_mask") == std::string::npos) {
        EXPECT_EQ(Flash(kFirmwareAddress, 0x200), before);
    }
}

TEST_F(PloverTransferTest, ALongPathKeepsItsFileNameOnOneLine) {
    Boot(Card());
    const std::string folder = "a folder whose name alone is wider than the transfer dialog";
    const std::u16string path = Path(folder + "/R&D_39998_0.pci");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    std::u16string shown;
    bool bOneLine = false;
    WhenShown(IDD_TRANSFER, [&](HWND dialog) {
        shown = ShownText(dialog, IDC_TRANSFER_PATH);
        bOneLine = ShowsOneLineWithin(dialog, IDC_TRANSFER_PATH);
        EXPECT_EQ(Text(dialog, IDC_TRANSFER_PATH), path);
        WaitForTransferEnd(dialog, nullptr);
    });
    CTransferDlg dlg(TRANSFER_FILE_TO_FLASH, path.c_str(), 0, 0);
    dlg.DoModal();
    EXPECT_TRUE(bOneLine);
    const std::u16string name = u"\u2026/R&D_39998_0.pci";
    ASSERT_GT(shown.size(), name.size()) << Narrow(shown);
    EXPECT_EQ(shown.substr(shown.size() - name.size()), name);
    EXPECT_EQ(shown.front(), u'/') << "the start of the path is kept as far as it fits";
    EXPECT_EQ(user.MessageBoxes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Plover, PloverImageFailureTest, testing::ValuesIn(ImageFailures()),
                         [](const auto& info) { return std::string(info.param.name); });

// An interrupted self-test left its journal: putting it back would undo an update, so the update
// is refused with a message and the flash stays as it was.
TEST_F(PloverTransferTest, APendingSelfTestJournalRefusesTheUpdate) {
    Boot(Card());
    const std::filesystem::path journal = m_machine->Folder() / "selftest-journal";
    std::filesystem::create_directory(journal);
    std::ofstream(journal / "journal") << "kestrel self-test journal 1\nmemory 0\n";
    const std::vector<BYTE> before = Flash(0, 0x100000);
    const std::u16string path = WriteFile("39998_0.pci", ImageText(Pattern(0x100)));
    ScriptedUser user;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND mainDialog) {
        user.ChooseFile(path);
        user.AnswerMessageBox(IDOK);
        Click(mainDialog, IDC_UPDATE);
        EXPECT_FALSE(DialogObject<CKestrelUpdaterDlg>(mainDialog)->m_bRestartNeeded);
        Click(mainDialog, IDCANCEL);
    });

    RunPlover({"morvy"});

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Narrow(boxes[0].text)
                  .find("An interrupted self-test left the module memory and the "
                        "flash changed: its journal " +
                        journal.string()),
              0u)
        << Narrow(boxes[0].text);
    EXPECT_EQ(Flash(0, 0x100000), before);
}

// The power-off question when the main dialog closes.
class PloverPowerOffTest : public PloverTransferTest {};

TEST_F(PloverPowerOffTest, NoQuestionWithoutASuccessfulWrite) {
    Boot(Card());
    const std::u16string invalid = WriteFile("bad.pci", "<Firmware/>");
    ScriptedUser user;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND mainDialog) {
        TransferEnd end;
        Update(mainDialog, user, invalid, &end, IDOK);
        ExpectFailedEnd(end);
        // A dump in the Intern dialog writes no flash either.
        WhenShown(IDD_INTERN, [&](HWND intern) {
            Retype(intern, IDC_LENGTH, u"10");
            user.ChooseFile(Path("dump.bin"));
            CloseTransferWhenDone();
            Click(intern, IDC_SAVE);
            Click(intern, IDCANCEL);
        });
        Click(mainDialog, IDC_INTERN);
        EXPECT_FALSE(DialogObject<CKestrelUpdaterDlg>(mainDialog)->m_bRestartNeeded);
        Click(mainDialog, IDCANCEL);
    });

    RunPlover({"morvy"});

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"An invalid file was specified!\nUse another file.");
    EXPECT_EQ(ReadFile("dump.bin").size(), 0x10u);
    EXPECT_TRUE(user.Failures().empty());
    EXPECT_TRUE(m_machine->Machine()->PoweredOn());
}

// After two successful writes, one question; the answer and what the machine then does.
struct PowerOffCase {
    const char* name;
    std::string machineKeys;
    int nAnswer;
    bool bPoweredOnAfter;
    bool bRefusedMessage;

    // Test names show the case, not its bytes.
    friend void PrintTo(const PowerOffCase& c, std::ostream* os) { *os << c.name; }
};

class PloverPowerOffAnswerTest : public PloverPowerOffTest,
                                 public testing::WithParamInterface<PowerOffCase> {};

TEST_P(PloverPowerOffAnswerTest, AsksOnceAfterTwoWrites) {
    const PowerOffCase& c = GetParam();
    Boot(c.machineKeys + Card());
    const std::u16string first = WriteFile("first.pci", ImageText(Pattern(0x300, 1)));
    const std::vector<BYTE> second = Pattern(0x280, 2);
    const std::u16string secondPath = WriteFile("second.pci", ImageText(second));
    ScriptedUser user;
    WhenShown(IDD_KESTRELUPDATER_DIALOG, [&](HWND mainDialog) {
        TransferEnd end;
        Update(mainDialog, user, first, &end);
        EXPECT_TRUE(end.bFlashWritten);
        Update(mainDialog, user, secondPath, &end);
        EXPECT_TRUE(end.bFlashWritten);
        user.AnswerMessageBox(c.nAnswer);
        if (c.bRefusedMessage)
            user.AnswerMessageBox(IDOK);
        Click(mainDialog, IDCANCEL);
    });

    RunPlover();

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), c.bRefusedMessage ? 2u : 1u);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND));
    EXPECT_EQ(boxes[0].caption, u"IF Update");
    if (c.bRefusedMessage) {
        EXPECT_EQ(boxes[1].text, u"Cannot restart system.");
        EXPECT_EQ(boxes[1].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    }
    EXPECT_TRUE(user.Failures().empty());
    EXPECT_EQ(m_machine->Machine()->PoweredOn(), c.bPoweredOnAfter);
    EXPECT_EQ(Flash(kFirmwareAddress, second.size()), second);
}

INSTANTIATE_TEST_SUITE_P(Plover, PloverPowerOffAnswerTest,
                         testing::Values(PowerOffCase{"No", "", IDNO, true, false},
                                         PowerOffCase{"Yes", "", IDYES, false, false},
                                         PowerOffCase{"YesRefused", "power_off_refused = true\n",
                                                      IDYES, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace plover_test
