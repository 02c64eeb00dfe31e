// The About box with real widgets, built once per program with that program's resources and
// version block (and once without a version block): caption, the three lines, OK and Esc.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestrel_mfc_testing.h>

#include "AboutDlg.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::testing;

struct AboutExpectation {
    const char16_t* caption;
    const char16_t* title;
    const char16_t* description;
    const char16_t* legalCopyright;
};

#if defined(ABOUT_TEST_WREN)
constexpr AboutExpectation kExpected = {u"About SRAM Test", u"SRAM Test V1.0",
                                        u"SRAM driver test application",
                                        u"© Velmora. All rights reserved."};
#elif defined(ABOUT_TEST_PLOVER)
constexpr AboutExpectation kExpected = {u"About IF Update", u"IF Update V1.0",
                                        u"IF module firmware update tool",
                                        u"© Velmora. All rights reserved."};
#else
// Without a version block the title is the application title and " V"; the placeholders of
// the other lines are overwritten with empty texts.
constexpr AboutExpectation kExpected = {u"About SRAM Test", u"SRAM Test V", u"", u""};
#endif

class AboutDlgTest : public ::testing::Test {
protected:
    AboutDlgTest() { StartHeadless(); }
    ~AboutDlgTest() override { StopHeadless(); }
};

TEST_F(AboutDlgTest, ShowsTitleDescriptionAndLegalNotice) {
    std::u16string caption;
    std::u16string lines[3];
    WhenShown(IDD_ABOUTBOX, [&](HWND dialog) {
        caption = Text(dialog, 0);
        lines[0] = Text(dialog, IDC_ABOUT_TITLE);
        lines[1] = Text(dialog, IDC_ABOUT_DESCRIPTION);
        lines[2] = Text(dialog, IDC_ABOUT_LEGAL);
        Click(dialog, IDOK);
    });
    CAboutDlg dlg(IDD_ABOUTBOX);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(caption, kExpected.caption);
    EXPECT_EQ(lines[0], kExpected.title);
    EXPECT_EQ(lines[1], kExpected.description);
    EXPECT_EQ(lines[2], kExpected.legalCopyright);
}

TEST_F(AboutDlgTest, EnterAndEscClose) {
    for (const Key key : {Key::Enter, Key::Escape}) {
        WhenShown(IDD_ABOUTBOX, [key](HWND dialog) { PressKey(dialog, 0, key); });
        CAboutDlg dlg(IDD_ABOUTBOX);
        EXPECT_EQ(dlg.DoModal(), key == Key::Enter ? IDOK : IDCANCEL);
    }
}

// Every static text of every dialog template of the program fits its control, the About box
// with the lines of the program's version block.
TEST_F(AboutDlgTest, EveryStaticTextFitsItsControl) {
    for (const UINT id : DialogTemplateIds()) {
        SCOPED_TRACE(id);
        std::vector<std::string> misfits = {"not shown"};
        WhenShown(id, [&](HWND dialog) {
            misfits = TextsThatDoNotFit(dialog);
            ::EndDialog(dialog, IDCANCEL);
        });
        if (id == IDD_ABOUTBOX) {
            CAboutDlg dlg(id);
            dlg.DoModal();
        } else {
            CDialog dlg(id);
            dlg.DoModal();
        }
        EXPECT_EQ(misfits, std::vector<std::string>());
    }
}

} // namespace
