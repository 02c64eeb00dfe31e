// The dialog framework with real widgets: data exchange, edit notifications, the up-down
// control, the sorted combo box, the dialog keys, timers, message boxes, file dialogs, the
// system menu, dialog units, CString formatting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_dialog.h"

namespace testing_mfc = kestrel::mfc::testing;
using testing_mfc::Key;

namespace {

// GoogleTest runs SetUp once before the first test and TearDown after the last, so the tests in
// this program can open windows without starting the headless mode themselves.
class Headless : public ::testing::Environment {
public:
    void SetUp() override { testing_mfc::StartHeadless(); }
    void TearDown() override { testing_mfc::StopHeadless(); }
};

// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object and deletes it; deleting it here as well would free it twice. The
// pointer exists only to make the registration happen, hence the attribute.
[[maybe_unused]] auto* const gHeadless = ::testing::AddGlobalTestEnvironment(new Headless);

// Runs the test dialog modally; `script` drives it once it is shown and should end it.
class FrameworkTest : public ::testing::Test {
protected:
    // DoModal does not return until the dialog ends, so the script has to be registered before the
    // call and runs inside the modal loop. The result is the code the dialog ended with: IDOK if
    // the script pressed OK, IDCANCEL if the posted command below had to close it.
    INT_PTR RunDialog(const std::function<void(HWND)>& script) {
        testing_mfc::WhenShown(IDD_TEST, [&, script](HWND dialog) {
            // The cancel is posted after the script has run, not sent, so it is handled by the
            // message loop once this callback has returned. A script that fails an ASSERT returns
            // early from itself alone, and the dialog still closes.
            script(dialog);
            // A script that leaves the dialog open cancels it; a closed one ignores this.
            ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        return dlg.DoModal();
    }

    // Catches what a script did not notice, such as a message box that nobody had announced.
    // Comparing with an empty list, rather than testing for emptiness, prints the failures
    // themselves.
    void TearDown() override { EXPECT_EQ(user.Failures(), std::vector<std::string>()); }

    // Members are built in this order and destroyed in reverse, so the resources and the scripted
    // user are in place before the dialog is created and outlive it. Keep the dialog last.
    TestResources resources;
    testing_mfc::ScriptedUser user;
    CTestDlg dlg;
};

std::u16string Str(const CString& s) {
    return s.Str();
}

TEST_F(FrameworkTest, DataExchangeShowsMembersAndReadsThemBackOnOk) {
    // Set before the dialog opens: the opening exchange has to turn -12 into the text that the
    // script reads first.
    dlg.m_nNumber = -12;
    dlg.m_strName = u"Wren";
    const INT_PTR result = RunDialog([&](HWND d) {
        EXPECT_EQ(testing_mfc::Text(d, IDC_NUMBER), u"-12");
        EXPECT_EQ(testing_mfc::Text(d, IDC_NAME), u"Wren");
        testing_mfc::Retype(d, IDC_NUMBER, u"42");
        testing_mfc::Retype(d, IDC_NAME, u"Plover");
        testing_mfc::Click(d, IDOK);
    });
    // OK reads the controls back before the dialog closes, so both members hold the retyped values
    // although the window is gone by now. The object must also have let go of its window handle.
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.m_nNumber, 42);
    EXPECT_EQ(Str(dlg.m_strName), u"Plover");
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST_F(FrameworkTest, IntegerThatIsNotOneFailsTheExchangeWithTheMessage) {
    struct Case {
        const char16_t* typed;
        bool accepted;
        int value;
    };
    // Blanks around the number and a leading sign are accepted; trailing letters, an empty text
    // and 2147483648, one more than the largest 32-bit int, are not.
    const Case cases[] = {{u"12x", false, 0}, {u"", false, 0},           {u" 15 ", true, 15},
                          {u"-7", true, -7},  {u"2147483648", false, 0}, {u"+3", true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        // The message box opens inside UpdateData and blocks it, so its answer has to be queued
        // before the dialog runs. An accepted case queues none, and a box there would fail the
        // test.
        if (!c.accepted) {
            user.AnswerMessageBox(IDOK);
        }
        // None of the cases yields 1, so finding 1 afterwards proves that a refused text left the
        // member alone.
        dlg.m_nNumber = 1;
        BOOL exchanged = FALSE;
        RunDialog([&](HWND d) {
            ::SetDlgItemTextW(d, IDC_NUMBER, c.typed);
            // The exchange is called directly and the dialog then ends through the cancel of
            // RunDialog. Ending with OK would exchange again and raise a second box for each
            // refused text.
            exchanged = dlg.UpdateData(TRUE);
        });
        EXPECT_EQ(exchanged, c.accepted ? TRUE : FALSE);
        EXPECT_EQ(dlg.m_nNumber, c.accepted ? c.value : 1);
    }
    // The scripted user lives as long as the test, so the boxes of all six cases add up here: one
    // each for "12x", the empty text and 2147483648.
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, u"Please enter an integer.");
    EXPECT_EQ(boxes[0].caption, u"Framework Test");
    EXPECT_EQ(boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_OK | MB_ICONEXCLAMATION));
}

TEST_F(FrameworkTest, EditSendsChangeForEveryNewTextAndNoneForTheSameText) {
    RunDialog([&](HWND d) {
        // Filling the dialog may already have counted changes, so the checks below are relative to
        // this value.
        const int start = dlg.m_nNameChanges;
        ::SetDlgItemTextW(d, IDC_NAME, u"first");
        EXPECT_EQ(dlg.m_nNameChanges, start) << "same text";
        ::SetDlgItemTextW(d, IDC_NAME, u"second");
        EXPECT_EQ(dlg.m_nNameChanges, start + 1);
        // Typing sends one change per character and appends to the text: one change for "second"
        // plus two for "ab" makes start + 3, and the Backspace makes it start + 4.
        testing_mfc::Type(d, IDC_NAME, u"ab");
        EXPECT_EQ(dlg.m_nNameChanges, start + 3);
        EXPECT_EQ(testing_mfc::Text(d, IDC_NAME), u"secondab");
        testing_mfc::PressKey(d, IDC_NAME, Key::Backspace);
        EXPECT_EQ(dlg.m_nNameChanges, start + 4);
    });
}

TEST_F(FrameworkTest, DigitsOnlyEditRefusesOtherTypedCharactersButNotProgramText) {
    RunDialog([&](HWND d) {
        // The letter and the minus sign are dropped one by one and the digits around them stay, so
        // "1a2-3" becomes "123". Text set by the program is not filtered, as "x9" shows.
        testing_mfc::Type(d, IDC_DIGITS, u"1a2-3");
        EXPECT_EQ(testing_mfc::Text(d, IDC_DIGITS), u"123");
        ::SetDlgItemTextW(d, IDC_DIGITS, u"x9");
        EXPECT_EQ(testing_mfc::Text(d, IDC_DIGITS), u"x9");
        ::SendDlgItemMessageW(d, IDC_DIGITS, EM_LIMITTEXT, 3, 0);
        ::SetDlgItemTextW(d, IDC_DIGITS, u"");
        // The edit was emptied first, so the limit of three characters cuts "12345" after the 3.
        testing_mfc::Type(d, IDC_DIGITS, u"12345");
        EXPECT_EQ(testing_mfc::Text(d, IDC_DIGITS), u"123");
    });
}

TEST_F(FrameworkTest, MultiLineEditKeepsCarriageReturnLineFeed) {
    RunDialog([&](HWND d) {
        ::SetDlgItemTextW(d, IDC_OUTPUT, u"line 1\r\nline 2");
        EXPECT_EQ(testing_mfc::Text(d, IDC_OUTPUT), u"line 1\r\nline 2");
        WCHAR buffer[8];
        EXPECT_EQ(::GetDlgItemTextW(d, IDC_OUTPUT, buffer, 8), 7u);
        EXPECT_EQ(std::u16string(buffer), u"line 1\r");
    });
}

TEST_F(FrameworkTest, UpDownAsksBeforeItMovesWrapsAndWritesHexadecimalBuddyText) {
    RunDialog([&](HWND d) {
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0000");
        testing_mfc::SpinUp(d, IDC_BYTE_SPIN);
        // The notification carries the position before the step and the proposed change, here 0
        // and +1; the buddy shows 0x0001 only after the dialog has let it pass.
        ASSERT_EQ(dlg.m_deltas.size(), 1u);
        EXPECT_EQ(dlg.m_deltas[0].iPos, 0);
        EXPECT_EQ(dlg.m_deltas[0].iDelta, 1);
        EXPECT_EQ(dlg.m_deltas[0].hdr.idFrom, UINT_PTR(IDC_BYTE_SPIN));
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0001");
        // Two steps down from 1 go to 0 and then round to the top of the range, 0xFF. The next
        // step up goes back to 0.
        testing_mfc::SpinDown(d, IDC_BYTE_SPIN, 2);
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x00FF") << "wraps below the range";
        testing_mfc::SpinUp(d, IDC_BYTE_SPIN);
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0000") << "wraps above the range";
        // The position is read from the buddy's text before a step.
        testing_mfc::Retype(d, IDC_BYTE, u"7F");
        // The retyped "7F" has no 0x prefix and is still read as hexadecimal, so the notification
        // reports 0x7F and the step leads to 0x80.
        testing_mfc::SpinUp(d, IDC_BYTE_SPIN);
        EXPECT_EQ(dlg.m_deltas.back().iPos, 0x7F);
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0080");
        // A non-zero answer refuses the step.
        dlg.m_bRefuseDelta = TRUE;
        // The refused step must change neither the text nor the stored position, so both are
        // checked.
        testing_mfc::SpinUp(d, IDC_BYTE_SPIN);
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0080");
        EXPECT_EQ(dlg.m_spinByte.GetPos32(), 0x80);
        dlg.m_bRefuseDelta = FALSE;
        // Arrow keys in the buddy step the control.
        testing_mfc::PressKey(d, IDC_BYTE, Key::Up, 2);
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0082");
        // Text that is no position leaves the position and reports the error.
        ::SetDlgItemTextW(d, IDC_BYTE, u"zz");
        BOOL error = FALSE;
        // "zz" cannot be read as a number, so the last good position, 0x82, is returned with the
        // error flag set. The 16-bit GetPos has no flag argument and reports the same error
        // through a non-zero high word.
        EXPECT_EQ(dlg.m_spinByte.GetPos32(&error), 0x82);
        EXPECT_TRUE(error);
        EXPECT_NE(HIWORD(dlg.m_spinByte.GetPos()), 0);
    });
}

TEST_F(FrameworkTest, UpDownRangesAndDecimalBuddyWithoutWrapStopAtTheEnds) {
    RunDialog([&](HWND d) {
        const HWND spin = ::GetDlgItem(d, IDC_COUNT_SPIN);
        ::SendMessageW(spin, UDM_SETRANGE32, 0, 524288);
        // Starting at -1 shows that the message really wrote both ends, as 0 would otherwise pass
        // for the lower one. The upper end does not fit into 16 bits, hence the 32-bit messages.
        int low = -1;
        int high = -1;
        ::SendMessageW(spin, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                       reinterpret_cast<LPARAM>(&high));
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 524288);
        ::SendMessageW(spin, UDM_SETPOS32, 0, 524287);
        EXPECT_EQ(testing_mfc::Text(d, IDC_COUNT), u"524,287") << "thousands separators by default";
        // Only the first of the three steps has room, from 524287 to 524288; the other two stop at
        // the end because this control does not wrap.
        testing_mfc::SpinUp(d, IDC_COUNT_SPIN, 3);
        EXPECT_EQ(testing_mfc::Text(d, IDC_COUNT), u"524,288");
        ::SendMessageW(spin, UDM_SETRANGE, 0, MAKELPARAM(10, 0));
        // The 16-bit message packs the upper end into the low word and the lower end into the high
        // word, so MAKELONG(10, 0) is the range 0 to 10.
        EXPECT_EQ(::SendMessageW(spin, UDM_GETRANGE, 0, 0), MAKELONG(10, 0));
        // The up-down control sits at the right edge of its buddy, inside its old width.
        const RECT buddy = testing_mfc::ControlRect(d, IDC_COUNT);
        const RECT arrows = testing_mfc::ControlRect(d, IDC_COUNT_SPIN);
        // The buddy gives up part of its width, so the left edge of the arrows meets its new right
        // edge.
        EXPECT_EQ(arrows.left, buddy.right);
        EXPECT_EQ(arrows.top, buddy.top);
    });
}

TEST_F(FrameworkTest, SortedComboBoxInsertsInOrderAndKeepsItemDataWithTheItem) {
    RunDialog([&](HWND d) {
        EXPECT_EQ(dlg.m_cbList.GetCurSel(), CB_ERR) << "nothing selected at first";
        struct Add {
            const char16_t* text;
            DWORD_PTR data;
            int index;
        };
        // Each index is the place at the moment of insertion, not the final one: "Performance"
        // goes in at 0 and is pushed down three times to 3. The lower-case "cyclic" has to land
        // between "Complete" and "Performance", which shows that the order ignores case.
        const Add adds[] = {{u"Performance", 3, 0},
                            {u"Complete memory (random patterns)", 1, 0},
                            {u"cyclic write 1st byte (log file)", 2, 1},
                            {u"Alignment", 0, 0}};
        for (const Add& add : adds) {
            const int index = dlg.m_cbList.AddString(add.text);
            EXPECT_EQ(index, add.index) << std::string(add.text, add.text + 3);
            // The data is attached at the index AddString returned, because in a sorted list the
            // new item is not necessarily the last.
            dlg.m_cbList.SetItemData(index, add.data);
        }
        EXPECT_EQ(
            testing_mfc::Items(d, IDC_LIST),
            (std::vector<std::u16string>{u"Alignment", u"Complete memory (random patterns)",
                                         u"cyclic write 1st byte (log file)", u"Performance"}));
        // The data values were chosen as the final positions, so item i must hold i. If the data
        // stayed at an index while the texts moved, this would fail.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dlg.m_cbList.GetItemData(i), DWORD_PTR(i));
        }
        // Four items have the indices 0 to 3; asking for 7 fails and also leaves nothing selected.
        EXPECT_EQ(dlg.m_cbList.SetCurSel(7), CB_ERR);
        EXPECT_EQ(dlg.m_cbList.GetCurSel(), CB_ERR);
        testing_mfc::Select(d, IDC_LIST, 2);
        EXPECT_TRUE(dlg.UpdateData(TRUE));
        EXPECT_EQ(dlg.m_nIndex, 2);
        CString text;
        dlg.m_cbList.GetLBText(3, text);
        EXPECT_EQ(Str(text), u"Performance");
        dlg.m_cbList.ResetContent();
        EXPECT_EQ(dlg.m_cbList.GetCount(), 0);
    });
}

TEST_F(FrameworkTest, EnterPressesTheDefaultButtonOrTheFocusedOne) {
    // The focus is in an edit, so Enter goes to the default button, OK.
    EXPECT_EQ(RunDialog([&](HWND d) { testing_mfc::PressKey(d, IDC_NAME, Key::Enter); }), IDOK);
    CTestDlg second;
    testing_mfc::WhenShown(IDD_TEST, [&](HWND d) {
        // With the focus on a push button, Enter presses that button instead of OK: the handler
        // runs once and the dialog stays open for the next key.
        testing_mfc::PressKey(d, IDC_APPLY, Key::Enter);
        EXPECT_EQ(second.m_nApplied, 1);
        EXPECT_TRUE(::IsWindow(d));
        testing_mfc::PressKey(d, IDC_OUTPUT, Key::Enter);
    });
    EXPECT_EQ(second.DoModal(), IDOK) << "a read-only multi-line edit passes Enter on";
}

TEST_F(FrameworkTest, EscapeAndTheCloseBoxCancelUnlessCancelIsDisabled) {
    EXPECT_EQ(RunDialog([&](HWND d) { testing_mfc::PressKey(d, IDC_NUMBER, Key::Escape); }),
              IDCANCEL);
    CTestDlg second;
    testing_mfc::WhenShown(IDD_TEST, [&](HWND d) {
        ::EnableWindow(::GetDlgItem(d, IDCANCEL), FALSE);
        // Escape, Close from the system menu and a click all lead to the same Cancel button, so
        // disabling it blocks all three. Once it is enabled again, WM_CLOSE ends the dialog.
        testing_mfc::PressKey(d, IDC_NUMBER, Key::Escape);
        ::SendMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
        testing_mfc::Click(d, IDCANCEL);
        EXPECT_TRUE(::IsWindow(d)) << "a disabled Cancel keeps the dialog open";
        ::EnableWindow(::GetDlgItem(d, IDCANCEL), TRUE);
        ::SendMessageW(d, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(second.DoModal(), IDCANCEL);
}

TEST_F(FrameworkTest, TimerTicksReachTheDialogUntilKilled) {
    RunDialog([&](HWND d) {
        EXPECT_EQ(dlg.SetTimer(1, 10, nullptr), UINT_PTR(1));
        // Timer messages arrive only while messages are pumped, so the test waits for three ticks
        // instead of sleeping.
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return dlg.m_nTicks >= 3; }));
        EXPECT_TRUE(dlg.KillTimer(1));
        // Taken after KillTimer: 50 ms would be room for several ticks of a 10 ms timer, so an
        // unchanged count shows that it has stopped. Killing it a second time finds no timer and
        // fails.
        const int ticks = dlg.m_nTicks;
        testing_mfc::Pump(50);
        EXPECT_EQ(dlg.m_nTicks, ticks);
        EXPECT_FALSE(dlg.KillTimer(1));
        // 0x42 is no window, so no timer is created and the returned id is 0.
        EXPECT_EQ(::SetTimer(reinterpret_cast<HWND>(0x42), 1, 10, nullptr), UINT_PTR(0));
        (void)d;
    });
}

TEST_F(FrameworkTest, MessageBoxesCarryTheTitleIconsAndButtonsAndReturnTheAnswer) {
    // The answers are used in the order they were queued, one per box, so they must match the
    // order of the calls below.
    user.AnswerMessageBox(IDNO);
    user.AnswerMessageBox(IDOK);
    user.AnswerMessageBox(IDCANCEL);
    EXPECT_EQ(::MessageBoxW(nullptr, u"Power off?", nullptr,
                            MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND),
              IDNO);
    EXPECT_EQ(AfxMessageBox(u"No SRAM device present.", MB_ICONINFORMATION), IDOK);
    EXPECT_EQ(::MessageBoxW(nullptr, u"Retry?", u"Own caption", MB_OKCANCEL | MB_ICONERROR),
              IDCANCEL);
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    // A null caption falls back to the title of the application, while the third box keeps its
    // own.
    EXPECT_EQ(boxes[0].caption, u"Framework Test");
    // MB_SETFOREGROUND lies outside both masks, so only the buttons and the icon are compared.
    EXPECT_EQ(boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_YESNO | MB_ICONQUESTION));
    EXPECT_EQ(boxes[1].text, u"No SRAM device present.");
    EXPECT_EQ(boxes[1].type & MB_ICONMASK, UINT(MB_ICONINFORMATION));
    EXPECT_EQ(boxes[2].caption, u"Own caption");
    EXPECT_TRUE(user.Done());
}

TEST_F(FrameworkTest, ABoxOfANestedDialogBelongsToThatDialogNotToTheMainWindow) {
    CWinApp app(u"Framework Test");
    // With a main window set, a box could wrongly be given to it. The test needs this to tell the
    // main window from the active dialog as the owner.
    app.m_pMainWnd = &dlg;
    user.AnswerMessageBox(IDOK);
    user.AnswerMessageBox(IDOK);
    HWND main = nullptr;
    HWND nestedWindow = nullptr;
    RunDialog([&](HWND d) {
        main = d;
        CTestDlg nested; // no parent given: it belongs to the active dialog
        // Registered from inside the outer script, just before the nested DoModal, which blocks
        // that script until the inner one calls EndDialog.
        testing_mfc::WhenShown(IDD_TEST, [&](HWND n) {
            nestedWindow = n;
            nested.m_applyAction = [] {
                AfxMessageBox(u"Enter a range within the flash.", MB_OK | MB_ICONEXCLAMATION);
            };
            testing_mfc::Click(n, IDC_APPLY);
            nested.EndDialog(IDCANCEL);
        });
        nested.DoModal();
        // The nested dialog has ended, so the main dialog is the active one again and must own
        // this second box.
        AfxMessageBox(u"Back in the main dialog.", MB_OK);
    });
    app.m_pMainWnd = nullptr;
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, nestedWindow);
    EXPECT_TRUE(boxes[0].modal);
    EXPECT_EQ(boxes[1].owner, main);
    EXPECT_TRUE(boxes[1].modal);
}

// Does without the fixture on purpose: its TearDown requires an empty list of failures, and here
// one failure is the expected result.
TEST(ScriptedUserTest, AnUnexpectedMessageBoxIsAFailureAndIsCancelled) {
    TestResources resources;
    testing_mfc::ScriptedUser user;
    // No answer was queued, so the box is cancelled instead of waiting for a user, and its text is
    // kept in the failure.
    EXPECT_EQ(::MessageBoxW(nullptr, u"Surprise", nullptr, MB_OKCANCEL), IDCANCEL);
    ASSERT_EQ(user.Failures().size(), 1u);
    EXPECT_NE(user.Failures()[0].find("Surprise"), std::string::npos);
}

TEST_F(FrameworkTest, SaveDialogAddsTheDefaultExtensionAndAsksBeforeReplacing) {
    const auto folder = std::filesystem::temp_directory_path() / "kestrel_mfc_file_dialog";
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // dialog looks for it.
    std::ofstream(folder / "exists.txt") << "x";
    const std::u16string base = std::u16string(folder.u16string());
    // The queue serves three dialogs. The first takes "log"; the second takes "exists.txt" twice,
    // since the answer No sends the user back to choose again; the third is cancelled.
    user.ChooseFile(base + u"/log");
    user.ChooseFile(base + u"/exists.txt");
    user.AnswerMessageBox(IDNO);
    user.ChooseFile(base + u"/exists.txt");
    user.AnswerMessageBox(IDYES);
    user.CancelFileDialog();

    CFileDialog first(FALSE, u".txt", u"SramValue.txt", OFN_OVERWRITEPROMPT,
                      u"Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    ASSERT_EQ(first.DoModal(), IDOK);
    // "log" was given without an extension, so the default one is added. No such file exists, so
    // no question is asked.
    EXPECT_EQ(Str(first.GetPathName()), base + u"/log.txt");
    EXPECT_EQ(Str(first.GetFileName()), u"log.txt");
    CFileDialog second(FALSE, u".txt", u"SramValue.txt", OFN_OVERWRITEPROMPT, nullptr);
    ASSERT_EQ(second.DoModal(), IDOK);
    EXPECT_EQ(Str(second.GetPathName()), base + u"/exists.txt");
    CFileDialog third(TRUE, u"pci", u"00042_0", 0,
                      u"SRAM Firmware Files (00042_0.pci)|00042_0.pci|All Files (*.*)|*.*||");
    EXPECT_EQ(third.DoModal(), IDCANCEL);

    const auto dialogs = user.FileDialogs();
    // Three DoModal calls make four entries, because the choice repeated after No is recorded as a
    // dialog of its own. The open dialog is therefore entry 3.
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_FALSE(dialogs[0].open);
    EXPECT_EQ(dialogs[0].fileName, u"SramValue.txt");
    // The extension was passed as ".txt" and is reported without its dot.
    EXPECT_EQ(dialogs[0].defaultExtension, u"txt");
    EXPECT_EQ(dialogs[0].filter, u"Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    EXPECT_TRUE(dialogs[0].flags & OFN_OVERWRITEPROMPT);
    EXPECT_TRUE(dialogs[3].open);
    const auto boxes = user.MessageBoxes();
    // Both questions concern exists.txt, the first answered No and the second Yes.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, u"exists.txt already exists.\nDo you want to replace it?");
    EXPECT_EQ(boxes[0].type & (MB_TYPEMASK | MB_ICONMASK), UINT(MB_YESNO | MB_ICONWARNING));
    std::filesystem::remove_all(folder);
}

TEST_F(FrameworkTest, SystemMenuOpensOnAltSpaceAndRightClickAndSendsTheCommand) {
    const INT_PTR result = RunDialog([&](HWND d) {
        testing_mfc::PressKey(d, IDC_NAME, Key::AltSpace);
        auto items = testing_mfc::OpenMenuItems();
        // The checks below index from the end of the list, so it must hold at least the About
        // entry, its separator and one standard command.
        ASSERT_GE(items.size(), 3u);
        EXPECT_EQ(items.back().id, UINT(IDM_ABOUT));
        EXPECT_EQ(items.back().text, u"&About Framework Test...");
        EXPECT_TRUE(items[items.size() - 2].separator);
        ASSERT_TRUE(testing_mfc::ChooseMenuItem(IDM_ABOUT));
        // The chosen command reaches the dialog through the message loop, so the test pumps until
        // it has been recorded.
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return !dlg.m_sysCommands.empty(); }));
        EXPECT_EQ(dlg.m_sysCommands, std::vector<UINT>{IDM_ABOUT});
        testing_mfc::RightClick(d);
        EXPECT_FALSE(testing_mfc::OpenMenuItems().empty());
        ASSERT_TRUE(testing_mfc::ChooseMenuItem(SC_CLOSE));
        // The list still holds the About command, so the wait is for its last entry to become
        // Close, not for the list to fill.
        EXPECT_TRUE(
            testing_mfc::PumpUntil([&] { return dlg.m_sysCommands.back() == UINT(SC_CLOSE); }));
    });
    EXPECT_EQ(dlg.m_sysCommands.back(), UINT(SC_CLOSE));
    EXPECT_EQ(result, IDCANCEL) << "Close of the system menu cancels the dialog";
}

// Separators are skipped before the id is compared, so one that happens to carry the same id does
// not count as a command.
bool HasMenuItem(const std::vector<testing_mfc::MenuEntry>& items, UINT id) {
    for (const auto& item : items) {
        if (!item.separator && item.id == id) {
            return true;
        }
    }
    return false;
}

RECT Frame(HWND d) {
    RECT rect{};
    ::GetWindowRect(d, &rect);
    return rect;
}

TEST_F(FrameworkTest, SystemMenuMoveFollowsTheKeysAndItsEscapeLeavesTheDialogOpen) {
    // Clears the recorded commands first; otherwise an earlier Move would end the wait before the
    // new one has arrived, and the keys that follow would go to the dialog instead of the move.
    const auto chooseFromMenu = [&](HWND d, UINT command) {
        dlg.m_sysCommands.clear();
        testing_mfc::RightClick(d);
        ASSERT_TRUE(testing_mfc::ChooseMenuItem(command));
        EXPECT_TRUE(testing_mfc::PumpUntil(
            [&] { return !dlg.m_sysCommands.empty() && dlg.m_sysCommands.back() == command; }));
    };
    const INT_PTR result = RunDialog([&](HWND d) {
        // A fixed frame without minimise and maximise boxes: Move and Close only.
        testing_mfc::RightClick(d);
        const auto items = testing_mfc::OpenMenuItems();
        EXPECT_TRUE(HasMenuItem(items, SC_MOVE));
        EXPECT_TRUE(HasMenuItem(items, SC_CLOSE));
        for (const UINT absent : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE}) {
            EXPECT_FALSE(HasMenuItem(items, absent)) << absent;
        }
        ASSERT_TRUE(testing_mfc::ChooseMenuItem(SC_MOVE));
        // The arrow keys move the window only once the Move command has been handled, so this wait
        // must come before the first key.
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return !dlg.m_sysCommands.empty(); }));

        const RECT start = Frame(d);
        // Each press moves the frame by 8 pixels: two to the right give 16, one down gives 8.
        testing_mfc::PressKey(d, 0, Key::Right, 2);
        testing_mfc::PressKey(d, 0, Key::Down);
        EXPECT_EQ(Frame(d).left, start.left + 16);
        EXPECT_EQ(Frame(d).top, start.top + 8);
        // Escape puts the dialog back and ends the move only.
        testing_mfc::PressKey(d, 0, Key::Escape);
        testing_mfc::Pump();
        EXPECT_EQ(Frame(d).left, start.left);
        EXPECT_EQ(Frame(d).top, start.top);
        // The Escape that ended the move must not also reach the dialog, where it would count as a
        // cancel.
        EXPECT_EQ(dlg.m_nCancels, 0);

        // Enter keeps the new place; the next Escape is the dialog's again.
        chooseFromMenu(d, SC_MOVE);
        testing_mfc::PressKey(d, 0, Key::Left);
        testing_mfc::PressKey(d, 0, Key::Enter);
        EXPECT_EQ(Frame(d).left, start.left - 8);
        EXPECT_EQ(dlg.m_nCancels, 0);
        // The move ended with Enter, so this Escape is an ordinary one and cancels the dialog.
        testing_mfc::PressKey(d, IDC_NAME, Key::Escape);
        EXPECT_EQ(dlg.m_nCancels, 1);
    });
    EXPECT_EQ(result, IDCANCEL);
}

// The fixture always runs the fixed-frame template, so this test sets up the resources, the user
// and the dialog itself and has to check the failures at its end.
TEST(SystemMenuSizeTest, ASizableDialogOffersSizeAndFollowsTheKeys) {
    TestResources resources;
    testing_mfc::ScriptedUser user;
    CTestDlg dlg(IDD_TEST_SIZABLE);
    testing_mfc::WhenShown(IDD_TEST_SIZABLE, [&](HWND d) {
        testing_mfc::RightClick(d);
        EXPECT_TRUE(HasMenuItem(testing_mfc::OpenMenuItems(), SC_SIZE));
        ASSERT_TRUE(testing_mfc::ChooseMenuItem(SC_SIZE));
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return !dlg.m_sysCommands.empty(); }));
        RECT start{};
        ::GetClientRect(d, &start);
        // Each key moves an edge by 8 pixels: one Right widens the client area by 8, two Ups make
        // it 16 lower.
        testing_mfc::PressKey(d, 0, Key::Right);
        testing_mfc::PressKey(d, 0, Key::Up, 2);
        testing_mfc::PressKey(d, 0, Key::Enter);
        RECT sized{};
        ::GetClientRect(d, &sized);
        EXPECT_EQ(sized.right, start.right + 8);
        EXPECT_EQ(sized.bottom, start.bottom - 16);
        EXPECT_EQ(dlg.m_nCancels, 0);
        // RunDialog is not used here, so nothing posts a cancel; without this call DoModal would
        // not return.
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(FrameworkTest, ControlsArePlacedInDialogUnitsOfTheDialogFont) {
    RunDialog([&](HWND d) {
        // Position and size of the name edit as the dialog template gives them, in dialog units.
        // MapDialogRect converts them to pixels in place, with the font of this dialog, so the
        // comparison holds for whatever font is in use.
        RECT rect{50, 22, 50 + 60, 22 + 14};
        ASSERT_TRUE(::MapDialogRect(d, &rect));
        const RECT name = testing_mfc::ControlRect(d, IDC_NAME);
        EXPECT_EQ(name.left, rect.left);
        EXPECT_EQ(name.top, rect.top);
        EXPECT_EQ(name.right, rect.right);
        EXPECT_EQ(name.bottom, rect.bottom);
        RECT client{};
        ::GetClientRect(d, &client);
        // The size of the whole template in dialog units; the client area, without frame and
        // caption, must match it.
        RECT dialogUnits{0, 0, 227, 159};
        ::MapDialogRect(d, &dialogUnits);
        EXPECT_EQ(client.right, dialogUnits.right);
        EXPECT_EQ(client.bottom, dialogUnits.bottom);
        const LONG units = ::GetDialogBaseUnits();
        // The low word is the average character width and the high word the character height, so
        // these are lower limits for a usable font, not exact sizes.
        EXPECT_GT(LOWORD(units), 3);
        EXPECT_GT(HIWORD(units), 9);
        // The mnemonic of a label is not shown; the program sees the text as given.
        EXPECT_EQ(testing_mfc::Text(d, IDC_STATIC), u"&Number:");
    });
}

TEST_F(FrameworkTest, ScreenshotOfADialogIsAPng) {
    const auto path = std::filesystem::temp_directory_path() / "kestrel_mfc_dialog.png";
    RunDialog([&](HWND d) { EXPECT_TRUE(testing_mfc::SaveScreenshot(d, path.string())); });
    std::ifstream png(path, std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the comparison begins
    // at the second byte.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    std::filesystem::remove(path);
}

TEST(CStringTest, FormatFollowsThePlatformRules) {
    struct Case {
        // Format takes a variable list of arguments of different types, which a table cannot
        // store, so each case carries the whole call.
        std::function<void(CString&)> format;
        const char16_t* expected;
    };
    // Several values are picked to expose a wrong width or sign: 4000000000 is negative when read
    // as a signed 32-bit number, and -1 shifted left by 40 is lost entirely in 32 bits. %s takes
    // wide text here and %hs narrow text. The last case takes its format from string resource 300.
    const Case cases[] = {
        {[](CString& s) { s.Format(u"%d kB", 524288 / 1024); }, u"512 kB"},
        {[](CString& s) { s.Format(u"0x%06X: ", 0x1F8); }, u"0x0001F8: "},
        {[](CString& s) { s.Format(u"%02X ", 0x7E); }, u"7E "},
        {[](CString& s) { s.Format(u"%X", 0xA); }, u"A"},
        {[](CString& s) { s.Format(u"Cycles: %lu", static_cast<ULONG>(4000000000u)); },
         u"Cycles: 4000000000"},
        {[](CString& s) { s.Format(u"%ld", static_cast<LONG>(-5)); }, u"-5"},
        {[](CString& s) { s.Format(u"%I64d", static_cast<LONGLONG>(-1) << 40); },
         u"-1099511627776"},
        {[](CString& s) { s.Format(u"%s and %hs", u"wide", "narrow"); }, u"wide and narrow"},
        {[](CString& s) { s.Format(u"%c%c", u'o', u'k'); }, u"ok"},
        {[](CString& s) { s.Format(u"0x%02x (%03d)", 42, 42); }, u"0x2a (042)"},
        {[](CString& s) { s.Format(u"%d%% - Transfer", 42); }, u"42% - Transfer"},
        {[](CString& s) { s.Format(u"%05u_0", 42u); }, u"00042_0"},
        {[](CString& s) { s.Format(300, 2, u"three"); }, u"Format 2 of three"},
    };
    // Needed for the case that loads its format by number.
    TestResources resources;
    for (const Case& c : cases) {
        CString text;
        c.format(text);
        EXPECT_EQ(text.Str(), std::u16string(c.expected));
    }
}

TEST(CStringTest, OperationsAndResources) {
    TestResources resources;
    CString s(u"Hello World");
    EXPECT_EQ(s.Mid(6).Str(), u"World");
    EXPECT_EQ(s.Left(5).Str(), u"Hello");
    EXPECT_EQ(s.Right(3).Str(), u"rld");
    EXPECT_EQ(s.Find(u'o'), 4);
    EXPECT_EQ(s.Find(u"World"), 6);
    // "Hello World" has an o at 4 and at 7; Find returns the first and ReverseFind the last.
    EXPECT_EQ(s.ReverseFind(u'o'), 7);
    EXPECT_EQ(CString(u"MORVY").CompareNoCase(u"morvy"), 0);
    EXPECT_NE(CString(u"morvy2").CompareNoCase(u"morvy"), 0);
    CString upper(u"ab1");
    EXPECT_EQ(upper.MakeUpper().Str(), u"AB1");
    CString buffer;
    WCHAR* raw = buffer.GetBuffer(10);
    raw[0] = u'x';
    raw[1] = 0;
    // Called without a length, ReleaseBuffer measures up to the terminator written above, so the
    // length is 1 and not the 10 that were reserved.
    buffer.ReleaseBuffer();
    EXPECT_EQ(buffer.GetLength(), 1);
    CString title;
    EXPECT_TRUE(title.LoadString(57344));
    EXPECT_EQ(title.Str(), u"Framework Test");
    // A missing id returns FALSE and also empties the string, so the title loaded before does not
    // remain.
    EXPECT_FALSE(title.LoadString(4711));
    EXPECT_TRUE(title.IsEmpty());
    // A pointer made by MAKEINTRESOURCEW is a resource number, not an address, and the constructor
    // must load the string instead of reading through it.
    EXPECT_EQ(CString(MAKEINTRESOURCEW(57344)).Str(), u"Framework Test");
    CString sum = CString(u"a") + u"b" + u'c';
    sum += CString(u"d");
    EXPECT_TRUE(sum == u"abcd");
}

TEST_F(FrameworkTest, TheFocusedPushButtonIsTheDefaultUntilTheFocusLeavesPushButtons) {
    const auto styleOf = [](HWND d, int id) {
        return static_cast<DWORD>(::GetWindowLongW(::GetDlgItem(d, id), GWL_STYLE)) & BS_TYPEMASK;
    };
    // Checks both the drawing and the style bits of all three push buttons, so it fails when the
    // wrong one is the default and also when two are at once.
    const auto expectDefault = [&](HWND d, int id) {
        for (const int button : {static_cast<int>(IDC_APPLY), IDOK, IDCANCEL}) {
            SCOPED_TRACE(button);
            EXPECT_EQ(testing_mfc::IsDrawnAsDefault(d, button), button == id);
            EXPECT_EQ(styleOf(d, button),
                      static_cast<DWORD>(button == id ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON));
        }
    };
    const INT_PTR result = RunDialog([&](HWND d) {
        testing_mfc::Focus(d, IDC_APPLY);
        expectDefault(d, IDC_APPLY);
        testing_mfc::PressKey(d, IDC_APPLY, Key::Enter);
        EXPECT_EQ(dlg.m_nApplied, 1);

        // An edit is no push button, so the default goes back to the one the dialog names, OK.
        testing_mfc::Focus(d, IDC_NAME);
        expectDefault(d, IDOK);
        // The program's default button takes over where the focus is not on a push button.
        dlg.SetDefID(IDC_APPLY);
        expectDefault(d, IDC_APPLY);
        // The focus is still in the edit, so Enter now goes to Apply, the new default, and raises
        // its count to 2.
        testing_mfc::PressKey(d, IDC_NAME, Key::Enter);
        EXPECT_EQ(dlg.m_nApplied, 2);
        testing_mfc::Focus(d, IDCANCEL);
        expectDefault(d, IDCANCEL);
        // Cancel has the focus and is drawn as the default at this point; the new default button
        // shows once the focus has moved to the edit.
        dlg.SetDefID(IDOK);
        testing_mfc::Focus(d, IDC_NUMBER);
        expectDefault(d, IDOK);
        testing_mfc::PressKey(d, IDC_NUMBER, Key::Enter);
    });
    EXPECT_EQ(result, IDOK);
}

TEST_F(FrameworkTest, AHeldUpDownArrowOrArrowKeyStepsByTheAccelerationOfTheTimeHeld) {
    // Returns the steps notified since the last call and clears them, so each check below sees
    // only its own action.
    const auto deltas = [&] {
        std::vector<int> steps;
        for (const NMUPDOWN& delta : dlg.m_deltas) {
            steps.push_back(delta.iDelta);
        }
        dlg.m_deltas.clear();
        return steps;
    };
    RunDialog([&](HWND d) {
        // The default table: 1 at once, 5 after 2 s, 20 after 5 s.
        UDACCEL table[3] = {};
        // The return value is the number of entries in the table.
        ASSERT_EQ(dlg.m_spinByte.GetAccel(3, table), 3u);
        EXPECT_EQ(table[1].nSec, 2u);
        EXPECT_EQ(table[1].nInc, 5u);
        // The times are milliseconds since the press. The press itself steps once, so five times
        // give six steps: 1999 still steps by 1, 2000 is the first to step by 5 and 5000 the first
        // to step by 20. The sum is 33, shown as 0x0021.
        testing_mfc::HoldSpinArrow(d, IDC_BYTE_SPIN, true, {500, 1999, 2000, 4999, 5000});
        EXPECT_EQ(deltas(), (std::vector<int>{1, 1, 1, 5, 5, 20}));
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x0021");

        // The program's table replaces it; a click steps by its first increment.
        UDACCEL fast[] = {{0, 2}, {1, 16}};
        ASSERT_TRUE(dlg.m_spinByte.SetAccel(2, fast));
        // Now downwards: the press and 999 ms step by 2, and 1000 ms by 16, 20 in all, which takes
        // 33 to 13, shown as 0x000D.
        testing_mfc::HoldSpinArrow(d, IDC_BYTE_SPIN, false, {999, 1000});
        EXPECT_EQ(deltas(), (std::vector<int>{-2, -2, -16}));
        EXPECT_EQ(testing_mfc::Text(d, IDC_BYTE), u"0x000D");
        testing_mfc::SpinUp(d, IDC_BYTE_SPIN);
        EXPECT_EQ(deltas(), std::vector<int>{2});

        // A held arrow key in the buddy follows the same table, by the time it was held.
        testing_mfc::HoldArrowKey(d, IDC_BYTE, true, {500, 999, 1000, 3000});
        EXPECT_EQ(deltas(), (std::vector<int>{2, 2, 2, 16, 16}));
        testing_mfc::HoldArrowKey(d, IDC_BYTE, false, {1000});
        EXPECT_EQ(deltas(), (std::vector<int>{-2, -16}));
        // A new press starts again from the first entry.
        testing_mfc::PressKey(d, IDC_BYTE, Key::Up);
        // The key was held before, but the time starts again at zero with this press, so the step
        // is 2 and not 16.
        EXPECT_EQ(deltas(), std::vector<int>{2});
    });
}

} // namespace
