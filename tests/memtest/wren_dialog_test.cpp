// Wren's start-up and main dialog with real widgets on test machines: the presence check, the
// service-mode flag, the identification fields, the dump, Read and Write, the byte edit and
// its spin, the spins' ranges, the tab order and the About command; and the hex dump itself.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <kestrel_win32.h>
#include <testing/test_machine.h>

#include "DeviceClient.h"
#include "HexDump.h"
#include "WrenApp.h"
#include "WrenDlg.h"
#include "resource.h"

// QueryDeviceId is wrapped at link time: a test can make the card go away just before the
// start-up asks for its device ID, so that the request really fails.
bool g_bRemoveCardBeforeDeviceId = false;

extern "C" BOOL __real__Z13QueryDeviceIdPvPt(HANDLE hDevice, WORD* pwDeviceId);
extern "C" BOOL __wrap__Z13QueryDeviceIdPvPt(HANDLE hDevice, WORD* pwDeviceId) {
    if (g_bRemoveCardBeforeDeviceId) {
        kestrel::kernel::System::Shutdown();
    }
    return __real__Z13QueryDeviceIdPvPt(hDevice, pwDeviceId);
}

namespace {

using namespace kestrel::mfc::testing;

constexpr DWORD kMemorySize = 512 * 1024;

std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(u"\r\n", start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::u16string::npos) {
            return lines;
        }
        start = end + 2;
    }
}

std::u16string Blanks(std::size_t count) {
    return std::u16string(count, u' ');
}

std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

class WrenTest : public ::testing::Test {
protected:
    // The settings are the built-in ones whatever the environment of whoever runs the tests:
    // an empty configuration folder and no service word from the environment.
    WrenTest() : m_configFolder(kestrel::testing::MakeTemporaryFolder("wren-config")) {
        ::setenv("XDG_CONFIG_HOME", m_configFolder.c_str(), 1);
        ::unsetenv("KESTREL_SERVICE_WORD");
        StartHeadless();
    }
    ~WrenTest() override {
        g_bRemoveCardBeforeDeviceId = false;
        StopHeadless();
        kestrel::kernel::System::Shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(m_configFolder, ignored);
    }

    // Boots a machine of this machine.toml text; its memory holds the bytes 00, 01, ... FF,
    // 00, ... from offset 0.
    void Boot(const std::string& machineToml) {
        m_machine = std::make_unique<kestrel::testing::TestMachine>(machineToml);
        kestrel::kernel::System::Boot(m_machine->Machine());
        if (!m_machine->Machine()->Cards().empty()) {
            std::vector<BYTE> bytes(Card().MemorySize());
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<BYTE>(i);
            }
            Card().PokeMemory(0, bytes);
        }
    }

    kestrel::machine::Card& Card() { return m_machine->Card(0); }

    BYTE MemoryAt(DWORD offset) {
        BYTE b = 0;
        Card().PeekMemory(offset, std::span(&b, 1));
        return b;
    }

    // Runs the main dialog modally; the script acts as the user and closes it.
    // A script that ends early (a failed assertion) leaves the dialog open: it is closed then.
    INT_PTR RunDialog(BOOL bServiceMode, std::function<void(HWND)> script) {
        WhenShown(IDD_WREN_DIALOG, [script](HWND dialog) {
            script(dialog);
            if (FindDialog(IDD_WREN_DIALOG) == dialog) {
                Click(dialog, IDCANCEL);
            }
        });
        CWrenDlg dlg(bServiceMode);
        return dlg.DoModal();
    }

    // Runs the application's start-up with this command line; TRUE if the main dialog showed
    // (the script then closes it at once).
    bool RunProgram(const std::vector<const char*>& args) {
        kestrel::win32::SetCommandLineFromArgv(static_cast<int>(args.size()), args.data());
        const auto shown = std::make_shared<bool>(false);
        WhenShown(IDD_WREN_DIALOG, [shown](HWND dialog) {
            *shown = true;
            Click(dialog, IDCANCEL);
        });
        EXPECT_FALSE(theApp.InitInstance());
        if (!*shown) {
            // A step cannot be withdrawn: a plain dialog of the template uses it up.
            CDialogEx unused(IDD_WREN_DIALOG);
            unused.DoModal();
            return false;
        }
        return true;
    }

    static std::u16string Output(HWND dialog) { return Text(dialog, IDC_OUTPUT); }

    // Sets offset and count as the user types them, then presses Read.
    static void Read(HWND dialog, DWORD offset, DWORD count) {
        Retype(dialog, IDC_READ_OFFSET, Wide(std::to_string(offset)));
        Retype(dialog, IDC_COUNT, Wide(std::to_string(count)));
        Click(dialog, IDC_READ);
    }

    const std::filesystem::path m_configFolder;
    std::unique_ptr<kestrel::testing::TestMachine> m_machine;
};

TEST_F(WrenTest, StartWithoutCardShowsOnlyMessage101AndEnds) {
    Boot("");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    EXPECT_FALSE(RunProgram({"wren"}));
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"No SRAM device present.");
    EXPECT_EQ(boxes[0].caption, u"SRAM Test");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_TRUE(boxes[0].programIcon) << "no window yet, but the program's icon";
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(WrenTest, StartWithCardThatDoesNotAnswerTheDeviceIdShowsMessage101AndEnds) {
    Boot("[[card]]\n");
    g_bRemoveCardBeforeDeviceId = true;
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    EXPECT_FALSE(RunProgram({"wren"}));
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"No SRAM device present.");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

TEST_F(WrenTest, StartWithCardShowsTheMainDialog) {
    Boot("[[card]]\n");
    ScriptedUser user;
    EXPECT_TRUE(RunProgram({"wren"}));
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

// The service-mode flag reaches the test runner, whose list has four entries only then.
TEST_F(WrenTest, ServiceModeWordOnTheCommandLine) {
    Boot("[[card]]\n");
    const struct {
        std::vector<const char*> args;
        bool bServiceMode;
    } cases[] = {
        {{"wren", "morvy"}, true},           {{"wren", "MORVY"}, true},
        {{"wren", "MoRvY"}, true},           {{"wren"}, false},
        {{"wren", "morvy", "morvy"}, false}, {{"wren", "morvy", "x"}, false},
        {{"wren", "service"}, false},        {{"wren", "morvyx"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        kestrel::win32::SetCommandLineFromArgv(static_cast<int>(c.args.size()), c.args.data());
        std::size_t nTests = 0;
        WhenShown(IDD_WREN_DIALOG, [&](HWND dialog) {
            WhenShown(IDD_ADVANCED, [&](HWND advanced) {
                nTests = Items(advanced, IDC_TEST_LIST).size();
                Click(advanced, IDCANCEL);
            });
            Click(dialog, IDC_ADVANCED);
            Click(dialog, IDCANCEL);
        });
        EXPECT_FALSE(theApp.InitInstance());
        EXPECT_EQ(nTests, c.bServiceMode ? 4u : 2u);
    }
}

TEST_F(WrenTest, IdentificationFields) {
    const struct {
        const char* card;
        const char16_t* deviceId;
        const char16_t* firmware;
        const char16_t* size;
    } cases[] = {
        {"[[card]]\n", u"9C3E", u"3", u"512 kB"},
        {"[[card]]\ndevice_id = 0x000A\nrevision_id = 17\n", u"A", u"17", u"512 kB"},
        {"[[card]]\ndevice_id = 0x0F00\nrevision_id = 255\nmemory_size = 2047\n", u"F00", u"255",
         u"1 kB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        Boot(c.card);
        RunDialog(FALSE, [&](HWND dialog) {
            EXPECT_EQ(Text(dialog, IDC_VENDOR_ID), u"7D4B");
            EXPECT_EQ(Text(dialog, IDC_DEVICE_ID), c.deviceId);
            EXPECT_EQ(Text(dialog, IDC_FIRMWARE_VERSION), c.firmware);
            EXPECT_EQ(Text(dialog, IDC_SRAM_SIZE), c.size);
            Click(dialog, IDCANCEL);
        });
        kestrel::kernel::System::Shutdown();
    }
}

TEST_F(WrenTest, WithoutDeviceEveryValueShowsNa) {
    Boot("");
    RunDialog(FALSE, [&](HWND dialog) {
        for (const int id :
             {IDC_VENDOR_ID, IDC_DEVICE_ID, IDC_FIRMWARE_VERSION, IDC_SRAM_SIZE, IDC_OUTPUT}) {
            EXPECT_EQ(Text(dialog, id), u"n/a") << id;
        }
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"256");
        // The ranges are 0 to 0: the spins stay at 0.
        SpinUp(dialog, IDC_READ_OFFSET_SPIN);
        SpinUp(dialog, IDC_COUNT_SPIN);
        EXPECT_EQ(Text(dialog, IDC_READ_OFFSET), u"0");
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"0");
        Click(dialog, IDC_READ);
        EXPECT_EQ(Output(dialog), u"n/a");
        Click(dialog, IDCANCEL);
    });
}

// The card goes away just before the dialog asks for its device ID: what was read before that
// shows, the rest shows "n/a".
TEST_F(WrenTest, ACardThatStopsAnsweringShowsNaFromThatQueryOn) {
    Boot("[[card]]\n");
    g_bRemoveCardBeforeDeviceId = true;
    RunDialog(FALSE, [&](HWND dialog) {
        EXPECT_EQ(Text(dialog, IDC_FIRMWARE_VERSION), u"3");
        EXPECT_EQ(Text(dialog, IDC_SRAM_SIZE), u"512 kB");
        for (const int id : {IDC_DEVICE_ID, IDC_VENDOR_ID, IDC_OUTPUT}) {
            EXPECT_EQ(Text(dialog, id), u"n/a") << id;
        }
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, InitialState) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"256");
        EXPECT_EQ(Text(dialog, IDC_READ_OFFSET), u"0");
        EXPECT_EQ(Text(dialog, IDC_WRITE_OFFSET), u"0");
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"00");
        const auto lines = Lines(Output(dialog));
        ASSERT_EQ(lines.size(), 16u);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            char head[32];
            std::snprintf(head, sizeof head, "0x%06zX: ", i * 16);
            EXPECT_TRUE(lines[i].starts_with(Wide(head))) << i;
            EXPECT_EQ(lines[i].size(), 74u) << i;
        }
        EXPECT_EQ(lines[0], u"0x000000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                            u"................");
        EXPECT_EQ(lines[4], u"0x000040: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
                            u"@ABCDEFGHIJKLMNO");
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, ReadCounts) {
    Boot("[[card]]\n");
    const struct {
        DWORD offset;
        DWORD count;
        std::vector<std::u16string> lines;
    } cases[] = {
        {0x10, 0, {u"n/a"}},
        {0x41, 1, {u"0x000041: 41" + Blanks(46) + u"A"}},
        {0x30, 16, {u"0x000030: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?"}},
        {0x30,
         17,
         {u"0x000030: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?",
          u"0x000040: 40                                              @"}},
        // At the end of memory the read is shortened to the bytes that exist.
        {kMemorySize - 3, 16, {u"0x07FFFD: FD FE FF" + Blanks(40) + u"..."}},
        // A read at the end of memory fails.
        {kMemorySize, 16, {u"n/a"}},
    };
    RunDialog(FALSE, [&](HWND dialog) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.offset << " " << c.count);
            Read(dialog, c.offset, c.count);
            EXPECT_EQ(Lines(Output(dialog)), c.lines);
            EXPECT_EQ(WaitCursorDepth(), 0);
        }
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, CharacterColumn) {
    Boot("[[card]]\n");
    const BYTE bytes[] = {0x20, 0x21, 0x7E, 0x7F, 0x80, 0xFF, 0x00, 0x0D};
    Card().PokeMemory(0x100, bytes);
    RunDialog(FALSE, [&](HWND dialog) {
        Read(dialog, 0x100, sizeof bytes);
        EXPECT_EQ(Output(dialog), u"0x000100: 20 21 7E 7F 80 FF 00 0D" + Blanks(25) + u".!~.....");
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, SpinRangesWrap) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        const std::u16string last = Wide(std::to_string(kMemorySize - 1));
        const std::u16string size = Wide(std::to_string(kMemorySize));
        // Offsets run from 0 to size - 1.
        for (const int id : {IDC_READ_OFFSET_SPIN, IDC_WRITE_OFFSET_SPIN}) {
            const int edit = id == IDC_READ_OFFSET_SPIN ? IDC_READ_OFFSET : IDC_WRITE_OFFSET;
            SpinDown(dialog, id);
            EXPECT_EQ(Text(dialog, edit), last) << id;
            SpinUp(dialog, id);
            EXPECT_EQ(Text(dialog, edit), u"0") << id;
            SpinUp(dialog, id);
            EXPECT_EQ(Text(dialog, edit), u"1") << id;
        }
        // The count runs from 0 to size.
        Retype(dialog, IDC_COUNT, Wide(std::to_string(kMemorySize - 1)));
        SpinUp(dialog, IDC_COUNT_SPIN);
        EXPECT_EQ(Text(dialog, IDC_COUNT), size);
        SpinUp(dialog, IDC_COUNT_SPIN);
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"0");
        SpinDown(dialog, IDC_COUNT_SPIN);
        EXPECT_EQ(Text(dialog, IDC_COUNT), size);
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, ByteEditAcceptsAtMostTwoHexDigits) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        Type(dialog, IDC_BYTE, u"G");
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"00");
        Retype(dialog, IDC_BYTE, u"a5");
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"a5");
        PressKey(dialog, IDC_BYTE, Key::End);
        Type(dialog, IDC_BYTE, u"1");
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"a5");
        PressKey(dialog, IDC_BYTE, Key::End);
        PressKey(dialog, IDC_BYTE, Key::Backspace, 2);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"");
        Type(dialog, IDC_BYTE, u"7");
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"7");
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, ByteSpinStepsInHexAndWraps) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        SpinDown(dialog, IDC_BYTE_SPIN);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"FF");
        SpinUp(dialog, IDC_BYTE_SPIN);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"00");
        SpinUp(dialog, IDC_BYTE_SPIN, 10);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"0A");
        Retype(dialog, IDC_BYTE, u"7f");
        SpinUp(dialog, IDC_BYTE_SPIN);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"80");
        Click(dialog, IDCANCEL);
    });
}

// A change of the byte edit shows every member again: a count or offset that was typed but
// not used by Read or Write goes back to its stored value.
TEST_F(WrenTest, ByteChangeResetsUnusedCountAndOffsets) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        const std::u16string dump = Output(dialog);
        Retype(dialog, IDC_COUNT, u"5");
        Retype(dialog, IDC_READ_OFFSET, u"7");
        Retype(dialog, IDC_WRITE_OFFSET, u"9");
        Type(dialog, IDC_BYTE, u"G");
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"256");
        EXPECT_EQ(Text(dialog, IDC_READ_OFFSET), u"0");
        EXPECT_EQ(Text(dialog, IDC_WRITE_OFFSET), u"0");
        EXPECT_EQ(Output(dialog), dump);

        Retype(dialog, IDC_COUNT, u"5");
        SpinUp(dialog, IDC_BYTE_SPIN);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"01");
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"256");

        // A count used by Read stays.
        Read(dialog, 0, 5);
        Retype(dialog, IDC_BYTE, u"3");
        EXPECT_EQ(Text(dialog, IDC_COUNT), u"5");
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, WriteOneByte) {
    Boot("[[card]]\n");
    ScriptedUser user;
    RunDialog(FALSE, [&](HWND dialog) {
        // The offset after the byte: a change of the byte puts an unused offset back.
        Retype(dialog, IDC_BYTE, u"c3");
        Retype(dialog, IDC_WRITE_OFFSET, u"4660");
        Click(dialog, IDC_WRITE);
        EXPECT_EQ(MemoryAt(4660), 0xC3);
        Retype(dialog, IDC_BYTE, u"7");
        EXPECT_EQ(Text(dialog, IDC_WRITE_OFFSET), u"4660");
        Click(dialog, IDC_WRITE);
        EXPECT_EQ(MemoryAt(4660), 0x07);
        // No refresh of the dump.
        EXPECT_EQ(Lines(Output(dialog)).size(), 16u);
        Click(dialog, IDCANCEL);
    });
    EXPECT_TRUE(user.MessageBoxes().empty());
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(WrenTest, RefusedWriteShowsTheErrorNumber) {
    Boot("[[card]]\n");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    RunDialog(FALSE, [&](HWND dialog) {
        Retype(dialog, IDC_BYTE, u"55");
        Retype(dialog, IDC_WRITE_OFFSET, Wide(std::to_string(kMemorySize)));
        Click(dialog, IDC_WRITE);
        Click(dialog, IDCANCEL);
    });
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Can not write to SRAM. Error: 87");
    EXPECT_EQ(boxes[0].caption, u"SRAM Test");
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, static_cast<UINT>(MB_OK));
}

// An interrupted self-test left its journal: putting it back would undo the byte, so the write
// is refused with a message and nothing is written.
TEST_F(WrenTest, APendingSelfTestJournalRefusesTheWrite) {
    Boot("[[card]]\n");
    m_machine->SetAsDefault();
    const std::filesystem::path journal = m_machine->Folder() / "selftest-journal";
    std::filesystem::create_directory(journal);
    std::ofstream(journal / "journal") << "kestrel self-test journal 1\nmemory 0\n";
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    RunDialog(FALSE, [&](HWND dialog) {
        Retype(dialog, IDC_BYTE, u"55");
        Retype(dialog, IDC_WRITE_OFFSET, u"16");
        Click(dialog, IDC_WRITE);
        Click(dialog, IDCANCEL);
    });
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.find(u"An interrupted self-test left the module memory and the flash "
                                 u"changed: its journal "),
              0u);
    EXPECT_EQ(MemoryAt(16), 16);
}

TEST_F(WrenTest, WriteWithoutDeviceShowsTheLastError) {
    Boot("");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    RunDialog(FALSE, [&](HWND dialog) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        Click(dialog, IDC_WRITE);
        Click(dialog, IDCANCEL);
    });
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Can not write to SRAM. Error: 2");
}

// An empty byte text names no byte: nothing is written and the user is told what is missing.
TEST_F(WrenTest, WriteWithEmptyByteWritesNothing) {
    Boot("[[card]]\n");
    ScriptedUser user;
    user.AnswerMessageBox(IDOK);
    RunDialog(FALSE, [&](HWND dialog) {
        PressKey(dialog, IDC_BYTE, Key::End);
        PressKey(dialog, IDC_BYTE, Key::Backspace, 2);
        EXPECT_EQ(Text(dialog, IDC_BYTE), u"");
        Retype(dialog, IDC_WRITE_OFFSET, u"16");
        Click(dialog, IDC_WRITE);
        Click(dialog, IDCANCEL);
    });
    EXPECT_EQ(MemoryAt(16), 16);
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Enter the byte to write as one or two hexadecimal digits.");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
}

TEST_F(WrenTest, TabOrder) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        const int order[] = {IDCANCEL,     IDC_OUTPUT, IDC_READ, IDC_COUNT,        IDC_READ_OFFSET,
                             IDC_ADVANCED, IDC_WRITE,  IDC_BYTE, IDC_WRITE_OFFSET, IDCANCEL};
        // Focus the first control; the window becomes active once its events have run.
        PressKey(dialog, IDCANCEL, Key::Tab, 0);
        PumpUntil([&] { return HasFocus(dialog, IDCANCEL); });
        for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
            ASSERT_TRUE(HasFocus(dialog, order[i])) << i;
            // Tab in the multi-line pane is the dialog's, as with the other controls.
            PressKey(dialog, order[i], Key::Tab);
            EXPECT_TRUE(HasFocus(dialog, order[i + 1])) << i;
        }
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, EnterOpensAdvancedAndEscCloses) {
    Boot("[[card]]\n");
    bool bAdvancedShown = false;
    const INT_PTR result = RunDialog(FALSE, [&](HWND dialog) {
        WhenShown(IDD_ADVANCED, [&](HWND advanced) {
            bAdvancedShown = true;
            Click(advanced, IDCANCEL);
        });
        PressKey(dialog, IDC_READ_OFFSET, Key::Enter);
        EXPECT_TRUE(PumpUntil([&] { return bAdvancedShown; }));
        PressKey(dialog, IDC_READ_OFFSET, Key::Escape);
    });
    EXPECT_TRUE(bAdvancedShown);
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(WrenTest, SystemMenuOpensTheAboutBox) {
    Boot("[[card]]\n");
    std::vector<std::u16string> about;
    RunDialog(FALSE, [&](HWND dialog) {
        RightClick(dialog);
        const auto items = OpenMenuItems();
        ASSERT_GE(items.size(), 2u);
        EXPECT_TRUE(items[items.size() - 2].separator);
        EXPECT_EQ(items.back().id, static_cast<UINT>(IDM_ABOUTBOX));
        EXPECT_EQ(items.back().text, u"&About SRAM Test...");
        WhenShown(IDD_ABOUTBOX, [&](HWND box) {
            about = {Text(box, IDC_ABOUT_TITLE), Text(box, IDC_ABOUT_DESCRIPTION),
                     Text(box, IDC_ABOUT_LEGAL)};
            Click(box, IDOK);
        });
        ASSERT_TRUE(ChooseMenuItem(IDM_ABOUTBOX));
        EXPECT_TRUE(PumpUntil([&] { return !about.empty(); }));
        Click(dialog, IDCANCEL);
    });
    const std::vector<std::u16string> expected = {
        u"SRAM Test V1.0", u"SRAM driver test application", u"© Velmora. All rights reserved."};
    EXPECT_EQ(about, expected);
}

TEST(HexDump, LinesHeadsAndFill) {
    const BYTE bytes[] = {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x57, 0x6F, 0x72,
                          0x6C, 0x64, 0x0D, 0x0A, 0x00, 0xFF, 0x7E, 0x41};
    const std::u16string text = FormatHexDump(bytes, sizeof bytes, 0x1F8);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"0x0001F8: 48 65 6C 6C 6F 20 57 6F 72 6C 64 0D 0A 00 FF 7E "
                        u"Hello.World....~");
    EXPECT_EQ(lines[1], u"0x000208: 41" + Blanks(46) + u"A");
    EXPECT_EQ(lines[1].size(), 59u);

    EXPECT_EQ(FormatHexDump(bytes, 0, 0), u"");
    // The head widens past six digits.
    EXPECT_EQ(FormatHexDump(bytes, 1, 0x1000000), u"0x1000000: 48" + Blanks(46) + u"H");
}

TEST_F(WrenTest, TheDefaultButtonFollowsTheFocus) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        // At start the focus is on Close, the first tab stop: Close is the default one.
        ASSERT_TRUE(PumpUntil([&] { return HasFocus(dialog, IDCANCEL); }));
        EXPECT_TRUE(IsDrawnAsDefault(dialog, IDCANCEL));
        EXPECT_FALSE(IsDrawnAsDefault(dialog, IDC_ADVANCED));
        // In an edit, Advanced is the default again.
        Focus(dialog, IDC_COUNT);
        EXPECT_TRUE(IsDrawnAsDefault(dialog, IDC_ADVANCED));
        EXPECT_FALSE(IsDrawnAsDefault(dialog, IDCANCEL));
        Click(dialog, IDCANCEL);
    });
}

TEST_F(WrenTest, TheHexDumpPaneShowsTheWholeInitialDumpInALegibleFixedPitchFace) {
    Boot("[[card]]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        // "Lucida Console" is missing here: a face whose 0, 8, O and D stay apart stands in.
        const FontSeen font = ControlFont(dialog, IDC_OUTPUT);
        EXPECT_EQ(font.family, u"DejaVu Sans Mono");
        // A cell height of 10 logical units, scaled as the dialog units are (13 pixels per
        // base-unit height on the platform's 96 DPI): its capitals and descenders fill the
        // cell, so the em is at least the cell high.
        const double cell = 10.0 * HIWORD(::GetDialogBaseUnits()) / 13.0;
        EXPECT_GE(font.pixelSize, std::lround(cell));
        // The lines keep the cell's pitch: the pane, sized by its template, shows the whole
        // initial dump of sixteen lines, and a line of 74 characters fits its width.
        EXPECT_EQ(WholeLinesShown(dialog, IDC_OUTPUT), 16);
        EXPECT_TRUE(ShowsLongestLineWhole(dialog, IDC_OUTPUT));
        Click(dialog, IDCANCEL);
    });
}

} // namespace
