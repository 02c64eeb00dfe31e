// Dialog templates and icons as data, the way an .rc file declares them: a program's resource
// unit lists its templates (in dialog units, controls in tab order) and icons as constexpr
// tables and registers them with one static object beside its string table:
//
//   using namespace kestrel::mfc::rc;
//   constexpr kestrel::mfc::DialogItem kMainItems[] = {
//       LTEXT(u"Vendor ID:", IDC_STATIC, 7, 7, 36, 8),
//       EDITTEXT(IDC_OFFSET, 48, 39, 50, 14, ES_NUMBER),
//       CONTROL(u"", IDC_SPIN, UpDown, UDS_WRAP | UDS_AUTOBUDDY, 98, 39, 11, 14),
//       DEFPUSHBUTTON(u"OK", IDOK, 114, 53, 50, 14)};
//   constexpr kestrel::mfc::DialogTemplate kDialogs[] = {
//       DIALOGEX(IDD_MAIN, 0, 0, 325, 221, u"SRAM Test", DS_MODALFRAME | WS_CAPTION | ...,
//                0, u"MS Shell Dlg", 8, kMainItems)};
//   static const kestrel::mfc::DialogResources kDialogResources(kDialogs, kIcons);
//
// Like the string table, the unit must be compiled into the executable itself.
#pragma once

#include <cstdint>
#include <span>

#include <windows.h>

namespace kestrel::mfc {

// The window classes of the platform's dialog controls.
enum class ControlClass : std::uint8_t { Button, Edit, Static, ComboBox, UpDown, Progress };

struct DialogItem {
    int id;
    ControlClass kind;
    const char16_t* text;
    short x, y, cx, cy; // dialog units
    DWORD style;
    DWORD exStyle;
    WORD resource; // the icon of an SS_ICON static

    // The item with style bits removed ("NOT WS_TABSTOP" in an .rc file).
    constexpr DialogItem Without(DWORD bits) const {
        DialogItem item = *this;
        item.style &= ~bits;
        return item;
    }
};

struct DialogTemplate {
    UINT id;
    short x, y, cx, cy; // dialog units
    const char16_t* caption;
    DWORD style;
    DWORD exStyle;
    const char16_t* fontName; // "MS Shell Dlg" is the system's sans-serif dialog font
    WORD fontSize;            // points
    std::span<const DialogItem> items;
};

// An icon drawn as pixel rows: each character of a row picks a colour from the palette,
// characters not in it are transparent.
struct IconColor {
    char key;
    std::uint32_t argb;
};

struct IconImage {
    UINT id;
    std::span<const char* const> rows;
    std::span<const IconColor> palette;
};

// Registers templates and icons for the object's lifetime. A later registration of the same
// id hides an earlier one until it ends.
class DialogResources {
public:
    DialogResources(std::span<const DialogTemplate> templates,
                    std::span<const IconImage> icons = {});
    ~DialogResources();
    DialogResources(const DialogResources&) = delete;
    DialogResources& operator=(const DialogResources&) = delete;

private:
    std::span<const DialogTemplate> m_templates;
    std::span<const IconImage> m_icons;
};

// The registered template or icon with this id, or nullptr.
const DialogTemplate* FindDialogTemplate(UINT id);
const IconImage* FindIconImage(UINT id);

// Statements of an .rc file, with the platform's default styles.
namespace rc {
using enum ControlClass;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

constexpr DialogItem LTEXT(const char16_t* text, int id, short x, short y, short cx, short cy,
                           DWORD style = 0, DWORD exStyle = 0) {
    return {id, Static, text, x, y, cx, cy, kChild | SS_LEFT | WS_GROUP | style, exStyle, 0};
}
constexpr DialogItem CTEXT(const char16_t* text, int id, short x, short y, short cx, short cy,
                           DWORD style = 0, DWORD exStyle = 0) {
    return {id, Static, text, x, y, cx, cy, kChild | SS_CENTER | WS_GROUP | style, exStyle, 0};
}
constexpr DialogItem RTEXT(const char16_t* text, int id, short x, short y, short cx, short cy,
                           DWORD style = 0, DWORD exStyle = 0) {
    return {id, Static, text, x, y, cx, cy, kChild | SS_RIGHT | WS_GROUP | style, exStyle, 0};
}
constexpr DialogItem ICON(WORD iconId, int id, short x, short y, short cx, short cy,
                          DWORD style = 0, DWORD exStyle = 0) {
    return {id, Static, u"", x, y, cx, cy, kChild | SS_ICON | style, exStyle, iconId};
}
constexpr DialogItem PUSHBUTTON(const char16_t* text, int id, short x, short y, short cx, short cy,
                                DWORD style = 0, DWORD exStyle = 0) {
    return {id,      Button, text, x, y, cx, cy, kChild | BS_PUSHBUTTON | WS_TABSTOP | style,
            exStyle, 0};
}
constexpr DialogItem DEFPUSHBUTTON(const char16_t* text, int id, short x, short y, short cx,
                                   short cy, DWORD style = 0, DWORD exStyle = 0) {
    return {id,      Button, text, x, y, cx, cy, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP | style,
            exStyle, 0};
}
constexpr DialogItem EDITTEXT(int id, short x, short y, short cx, short cy, DWORD style = 0,
                              DWORD exStyle = 0) {
    return {id,      Edit, u"", x, y, cx, cy, kChild | ES_LEFT | WS_BORDER | WS_TABSTOP | style,
            exStyle, 0};
}
constexpr DialogItem COMBOBOX(int id, short x, short y, short cx, short cy, DWORD style = 0,
                              DWORD exStyle = 0) {
    return {id, ComboBox, u"", x, y, cx, cy, kChild | WS_TABSTOP | style, exStyle, 0};
}
constexpr DialogItem CONTROL(const char16_t* text, int id, ControlClass kind, DWORD style, short x,
                             short y, short cx, short cy, DWORD exStyle = 0) {
    return {id, kind, text, x, y, cx, cy, kChild | style, exStyle, 0};
}
constexpr DialogTemplate DIALOGEX(UINT id, short x, short y, short cx, short cy,
                                  const char16_t* caption, DWORD style, DWORD exStyle,
                                  const char16_t* fontName, WORD fontSize,
                                  std::span<const DialogItem> items) {
    return {id, x, y, cx, cy, caption, style | DS_SETFONT, exStyle, fontName, fontSize, items};
}
} // namespace rc

} // namespace kestrel::mfc
