// Plover's string table as LoadStringW gives it: every text exactly, line breaks included.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "FirmwareImage.h"
#include "resource.h"

namespace {

// Looks up the resource unit registered as "Plover" and loads strings from it by id. One test
// compares a table of ids with their full texts and lengths. The other sends image outcomes
// through ImageOutcomeMessage to get an id and asks only that some text comes back.
TEST(PloverStrings, LoadExactly) {
    const HINSTANCE hPlover = kestrel::win32::FindResourceUnit("Plover");
    ASSERT_NE(hPlover, nullptr);
    struct {
        UINT id;
        std::u16string text;
    } cases[] = {
        {101, u"&About IF Update..."},
        {102, u"You must switch off/on the power supply of the PC before the changes will take "
              u"effect.\n\nDo you want to power off now?"},
        {103, u"Cannot restart system."},
        {104, u"No IF device present."},
        {105, u"Another instance of IF Updater is already running."},
        {106, u"The file has an invalid size!\nMaybe a wrong file has been specified."},
        {107, u"An invalid file was specified!\nUse another file."},
        {108, u"The file does not contain valid data for the device."},
        {109, u"The file version is too low."},
        {110, u"The file version is too high."},
        {111, u"The file has an invalid checksum. Maybe the file has been corrupted."},
        {112, u"The IF device is not supported."},
        {57344, u"IF Update"},
    };
    for (const auto& c : cases) {
        WCHAR szText[256] = {};
        const int n = LoadStringW(hPlover, c.id, szText, 256);
        // Building the string from szText stops at the first zero unit, so the count returned by
        // LoadStringW is checked separately. An id missing from the table gives a count of 0 and
        // an empty text, and c.id names it.
        EXPECT_EQ(std::u16string(szText), c.text) << c.id;
        EXPECT_EQ(n, static_cast<int>(c.text.size())) << c.id;
    }
}

// A new outcome must be added to this list by hand, or its message goes unchecked.
TEST(PloverStrings, EveryImageOutcomeHasItsMessage) {
    const HINSTANCE hPlover = kestrel::win32::FindResourceUnit("Plover");
    for (int outcome : {IMAGE_INVALID, IMAGE_WRONG_DEVICE, IMAGE_BAD_CHECKSUM, IMAGE_BAD_SIZE,
                        IMAGE_VERSION_TOO_LOW, IMAGE_VERSION_TOO_HIGH}) {
        WCHAR szText[256] = {};
        EXPECT_GT(LoadStringW(hPlover, ImageOutcomeMessage(outcome), szText, 256), 0) << outcome;
    }
}

} // namespace
