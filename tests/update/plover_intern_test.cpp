// Plover's Intern dialog on a simulated card: the edit rule, the up-down controls with their
// wrap, and Save with its save dialog and the dump transfer, including its failures and the
// values Save refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "InternDlg.h"
#include "TransferDlg.h"
#include "plover_fixture.h"
#include "resource.h"

namespace plover_test {
namespace {

constexpr DWORD kFlashSize = 0x100000;

class PloverInternTest : public PloverTest {
protected:
    // Boots the card with a flash full of a known pattern.
    void BootWithFlash(const std::string& machineToml = Card()) {
        Boot(machineToml);
        if (!machineToml.empty()) {
            m_flash = Pattern(kFlashSize, 11);
            m_machine->Card().PokeFlash(0, m_flash);
        }
    }

    // Runs the Intern dialog with step inside it; the step's end closes the dialog.
    static void RunIntern(const std::function<void(HWND)>& step) {
        WhenShown(IDD_INTERN, [step](HWND dialog) {
            step(dialog);
            Click(dialog, IDCANCEL);
        });
        CInternDlg dlg;
        dlg.DoModal();
    }

    // Once the next transfer dialog shows: waits for its end, notes its texts and closes it.
    static void CloseTransferWhenDone(std::vector<std::u16string>* pEndTexts) {
        WhenShown(IDD_TRANSFER, [pEndTexts](HWND dialog) {
            EXPECT_TRUE(PumpUntil([&] { return IsEnabled(dialog, IDCANCEL); }, 300000));
            if (pEndTexts != nullptr)
                *pEndTexts = {Text(dialog, 0), Text(dialog, IDC_TRANSFER_PATH),
                              Text(dialog, IDC_TRANSFER_PHASE), Text(dialog, IDCANCEL)};
            Click(dialog, IDCANCEL);
        });
    }

    std::vector<BYTE> m_flash;
};

TEST_F(PloverInternTest, SavingTheFirstValuesDumpsTheUpperHalfOfTheFlash) {
    BootWithFlash();
    // The name typed without extension gets the default one.
    const std::u16string path = Path("fw.bin");
    ScriptedUser user;
    user.ChooseFile(Path("fw"));
    std::vector<std::u16string> endTexts;
    RunIntern([&](HWND dialog) {
        EXPECT_EQ(Text(dialog, 0), u"Intern");
        EXPECT_EQ(Text(dialog, IDC_OFFSET), u"080000");
        EXPECT_EQ(Text(dialog, IDC_LENGTH), u"080000");
        CloseTransferWhenDone(&endTexts);
        Click(dialog, IDC_SAVE);
        // The dialog stays open for further dumps.
        EXPECT_EQ(FindDialog(IDD_INTERN), dialog);
    });

    const auto dialogs = user.FileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(dialogs[0].open);
    EXPECT_EQ(dialogs[0].fileName, u"fw.bin");
    // ".bin" as the platform takes it: the extension without its dot.
    EXPECT_EQ(dialogs[0].defaultExtension, u"bin");
    EXPECT_EQ(dialogs[0].filter, u"Firmware Files (*.bin)|*.bin|All Files (*.*)|*.*||");
    EXPECT_NE(dialogs[0].flags & OFN_OVERWRITEPROMPT, 0u);
    EXPECT_EQ(endTexts, (std::vector<std::u16string>{u"Transfer finished", path,
                                                     u"Transfer finished", u"Close"}));
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_EQ(ReadFile("fw.bin"),
              std::vector<BYTE>(m_flash.begin() + 0x80000, m_flash.begin() + 0x100000));
}

TEST_F(PloverInternTest, SavesTheRangeTheEditsShow) {
    BootWithFlash();
    ScriptedUser user;
    user.ChooseFile(Path("part.bin"));
    RunIntern([&](HWND dialog) {
        Retype(dialog, IDC_OFFSET, u"0abc1");
        Retype(dialog, IDC_LENGTH, u"123");
        CloseTransferWhenDone(nullptr);
        Click(dialog, IDC_SAVE);
    });

    EXPECT_EQ(ReadFile("part.bin"),
              std::vector<BYTE>(m_flash.begin() + 0xABC1, m_flash.begin() + 0xABC1 + 0x123));
    EXPECT_TRUE(user.MessageBoxes().empty());
}

TEST_F(PloverInternTest, ALengthOfZeroSavesAnEmptyFile) {
    BootWithFlash();
    const std::u16string path = WriteFile("empty.bin", "old contents");
    ScriptedUser user;
    user.ChooseFile(path);
    user.AnswerMessageBox(IDYES); // replace the existing file
    std::vector<std::u16string> endTexts;
    RunIntern([&](HWND dialog) {
        Retype(dialog, IDC_LENGTH, u"000000");
        CloseTransferWhenDone(&endTexts);
        Click(dialog, IDC_SAVE);
    });

    EXPECT_TRUE(ReadFile("empty.bin").empty());
    EXPECT_TRUE(std::filesystem::exists(m_folder / "empty.bin"));
    ASSERT_EQ(endTexts.size(), 4u);
    EXPECT_EQ(endTexts[0], u"Transfer finished");
    // Only the overwrite question, no failure.
    EXPECT_EQ(user.MessageBoxes().size(), 1u);
    EXPECT_TRUE(user.Failures().empty());
}

// A dump that fails: the machine, the path and the message.
struct DumpFailure {
    const char* name;
    std::string machine;
    std::string file; // inside the test's folder
    std::u16string message;
    bool bFileStaysEmpty;

    // Test names show the case, not its bytes.
    friend void PrintTo(const DumpFailure& c, std::ostream* os) { *os << c.name; }
};

class PloverDumpFailureTest : public PloverInternTest,
                              public testing::WithParamInterface<DumpFailure> {};

TEST_P(PloverDumpFailureTest, ShowsItsMessageAndEndsWithClose) {
    const DumpFailure& failure = GetParam();
    BootWithFlash(failure.machine);
    ScriptedUser user;
    user.ChooseFile(Path(failure.file));
    user.AnswerMessageBox(IDOK);
    std::vector<std::u16string> endTexts;
    testing::internal::CaptureStdout();
    RunIntern([&](HWND dialog) {
        Retype(dialog, IDC_LENGTH, u"100");
        CloseTransferWhenDone(&endTexts);
        Click(dialog, IDC_SAVE);
    });
    testing::internal::GetCapturedStdout();

    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, failure.message);
    EXPECT_EQ(boxes[0].caption, u"IF Update");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(boxes[0].fromWorker);
    ASSERT_EQ(endTexts.size(), 4u);
    EXPECT_EQ(endTexts[0], u"Transfer finished");
    EXPECT_EQ(endTexts[2], u"Transfer finished");
    EXPECT_EQ(endTexts[3], u"Close");
    EXPECT_EQ(std::filesystem::exists(m_folder / failure.file), failure.bFileStaysEmpty);
    if (failure.bFileStaysEmpty) {
        EXPECT_TRUE(ReadFile(failure.file).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plover, PloverDumpFailureTest,
    testing::Values(DumpFailure{"UncreatablePath", Card(), "no/such/folder/dump.bin",
                                u"Could not create file. Error: 3\n", false},
                    // A card without its programming interface: the flash cannot be read.
                    DumpFailure{"FlashReadFails", "[[card]]\nresources = [\"memory\"]\n",
                                "dump.bin", u"Can not save firmware.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PloverInternTest, CancellingTheSaveDialogStartsNoTransfer) {
    BootWithFlash();
    ScriptedUser user;
    user.CancelFileDialog();
    RunIntern([](HWND dialog) {
        Click(dialog, IDC_SAVE);
        EXPECT_EQ(FindDialog(IDD_TRANSFER), nullptr);
    });

    EXPECT_EQ(user.FileDialogs().size(), 1u);
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

// An edit that is empty or holds a number beyond 100000 is no range to save: Save says so
// and asks for no file.
TEST_F(PloverInternTest, SaveRefusesAnEmptyEditOrANumberBeyondTheRange) {
    BootWithFlash();
    const std::u16string message =
        u"Offset and length must be hexadecimal numbers from 000000 to 100000.";
    struct Case {
        int nEdit;
        std::u16string text;
    };
    for (const Case& c : {Case{IDC_OFFSET, u""}, Case{IDC_LENGTH, u""}, Case{IDC_OFFSET, u"100001"},
                          Case{IDC_LENGTH, u"FFFFFF"}}) {
        ScriptedUser user;
        user.AnswerMessageBox(IDOK);
        RunIntern([&](HWND dialog) {
            Retype(dialog, c.nEdit, c.text);
            EXPECT_EQ(Text(dialog, c.nEdit), c.text);
            Click(dialog, IDC_SAVE);
            EXPECT_EQ(FindDialog(IDD_TRANSFER), nullptr);
        });
        const auto boxes = user.MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << Narrow(c.text);
        EXPECT_EQ(boxes[0].text, message);
        EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
        EXPECT_TRUE(user.FileDialogs().empty());
    }
}

// The edit rule: typing into an edit that holds `before`; what it holds afterwards.
struct EditCase {
    const char* name;
    std::u16string before;
    std::u16string typed;
    std::u16string after;

    // Test names show the case, not its bytes.
    friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
};

class PloverEditRuleTest : public PloverInternTest, public testing::WithParamInterface<EditCase> {};

TEST_P(PloverEditRuleTest, KeepsOnlyUpToSixHexDigits) {
    BootWithFlash();
    const EditCase& c = GetParam();
    for (const int nEdit : {IDC_OFFSET, IDC_LENGTH}) {
        RunIntern([&](HWND dialog) {
            Retype(dialog, nEdit, c.before);
            ASSERT_EQ(Text(dialog, nEdit), c.before);
            PressKey(dialog, nEdit, Key::End);
            Type(dialog, nEdit, c.typed);
            EXPECT_EQ(Text(dialog, nEdit), c.after) << nEdit;
            // The other edit keeps its text.
            const int nOther = nEdit == IDC_OFFSET ? IDC_LENGTH : IDC_OFFSET;
            EXPECT_EQ(Text(dialog, nOther), u"080000");
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Plover, PloverEditRuleTest,
                         testing::Values(EditCase{"SeventhDigit", u"080000", u"1", u"080000"},
                                         EditCase{"Blank", u"12", u" ", u"12"},
                                         EditCase{"LetterBeyondF", u"12", u"G", u"12"},
                                         EditCase{"LowerCaseLetterBeyondF", u"12", u"g", u"12"},
                                         EditCase{"Sign", u"12", u"-", u"12"},
                                         EditCase{"LowerCaseDigits", u"12", u"ab", u"12ab"},
                                         EditCase{"UpToSix", u"", u"1234567", u"123456"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PloverInternTest, DeletingTheWholeTextLeavesTheEditEmpty) {
    BootWithFlash();
    RunIntern([](HWND dialog) {
        PressKey(dialog, IDC_OFFSET, Key::End);
        PressKey(dialog, IDC_OFFSET, Key::Backspace, 6);
        EXPECT_EQ(Text(dialog, IDC_OFFSET), u"");
        EXPECT_EQ(Text(dialog, IDC_LENGTH), u"080000");
    });
}

// A step of an up-down control (or of the arrow keys in its edit) from a text.
struct SpinCase {
    const char* name;
    std::u16string before;
    bool bUp;
    std::u16string after;

    // Test names show the case, not its bytes.
    friend void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }
};

class PloverSpinTest : public PloverInternTest, public testing::WithParamInterface<SpinCase> {};

TEST_P(PloverSpinTest, StepsInFixedFormAndWraps) {
    BootWithFlash();
    const SpinCase& c = GetParam();
    struct Pair {
        int nEdit, nSpin;
    };
    for (const Pair pair : {Pair{IDC_OFFSET, IDC_OFFSET_SPIN}, Pair{IDC_LENGTH, IDC_LENGTH_SPIN}}) {
        RunIntern([&](HWND dialog) {
            Retype(dialog, pair.nEdit, c.before);
            if (c.bUp)
                SpinUp(dialog, pair.nSpin);
            else
                SpinDown(dialog, pair.nSpin);
            EXPECT_EQ(Text(dialog, pair.nEdit), c.after) << pair.nSpin;
            // The arrow keys in the edit step the same way.
            Retype(dialog, pair.nEdit, c.before);
            PressKey(dialog, pair.nEdit, c.bUp ? Key::Up : Key::Down);
            EXPECT_EQ(Text(dialog, pair.nEdit), c.after) << pair.nEdit;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Plover, PloverSpinTest,
                         testing::Values(SpinCase{"DownFromZeroWraps", u"000000", false, u"100000"},
                                         SpinCase{"UpFromTheTopWraps", u"100000", true, u"000000"},
                                         SpinCase{"UpCarries", u"07FFFF", true, u"080000"},
                                         SpinCase{"DownBorrows", u"080000", false, u"07FFFF"},
                                         SpinCase{"ShortLowerCaseText", u"ff", true, u"000100"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PloverInternTest, SpinningAfterTypingSavesTheSteppedRange) {
    BootWithFlash();
    ScriptedUser user;
    user.ChooseFile(Path("stepped.bin"));
    RunIntern([&](HWND dialog) {
        Retype(dialog, IDC_OFFSET, u"0FFFFE");
        SpinUp(dialog, IDC_OFFSET_SPIN);
        Retype(dialog, IDC_LENGTH, u"000000");
        SpinDown(dialog, IDC_LENGTH_SPIN, 1);
        SpinUp(dialog, IDC_LENGTH_SPIN, 3);
        EXPECT_EQ(Text(dialog, IDC_OFFSET), u"0FFFFF");
        EXPECT_EQ(Text(dialog, IDC_LENGTH), u"000002");
        CloseTransferWhenDone(nullptr);
        Click(dialog, IDC_SAVE);
    });

    EXPECT_EQ(ReadFile("stepped.bin"),
              (std::vector<BYTE>{m_flash[0xFFFFF], m_flash[0]})); // the flash wraps at its end
}

} // namespace
} // namespace plover_test
