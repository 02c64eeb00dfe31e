// Resources as data and GDI objects: the registered dialog templates and icons, logical fonts
// realised as Qt fonts (with the dialog font's base units), icons and cursors by handle.
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyle>

#include "runtime.h"
#include "window.h"

namespace kestrel::mfc::detail {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::span<const DialogTemplate>> templates;
    std::vector<std::span<const IconImage>> icons;
};

Registry& R() {
    static auto* registry = new Registry;
    return *registry;
}

// GDI objects by handle: logical fonts and icons (an icon is a resource id of the program or
// a standard icon id).
struct Gdi {
    std::mutex mutex;
    std::unordered_map<HFONT, LOGFONTW> fonts;
    std::unordered_map<HICON, UINT> icons; // handle -> resource id
    std::unordered_map<UINT, HICON> iconByResource;
    ULONG_PTR next = 0x30000;
};

Gdi& G() {
    static auto* gdi = new Gdi;
    return *gdi;
}

constexpr UINT kStandardBase = 32512;

HICON IconHandle(UINT resource) {
    Gdi& g = G();
    std::lock_guard lock(g.mutex);
    const auto it = g.iconByResource.find(resource);
    if (it != g.iconByResource.end()) {
        return it->second;
    }
    const auto icon = reinterpret_cast<HICON>(g.next);
    g.next += 4;
    g.icons.emplace(icon, resource);
    g.iconByResource.emplace(resource, icon);
    return icon;
}

bool IsFixedPitchFace(const QString& face) {
    static const char* const kFixed[] = {"Lucida Console", "Courier New", "Courier",
                                         "Consolas",       "Fixedsys",    "Terminal"};
    for (const char* name : kFixed) {
        if (face.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// The platform's dialog fonts become the system's sans-serif font.
bool IsShellFace(const QString& face) {
    static const char* const kShell[] = {"MS Shell Dlg",         "MS Shell Dlg 2", "MS Sans Serif",
                                         "Microsoft Sans Serif", "Tahoma",         "Segoe UI"};
    for (const char* name : kShell) {
        if (face.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return face.isEmpty();
}

int PixelsOfPoints(int points) {
    return MulDiv(points, 96, 72);
}

// The platform's dialog base-unit height of "MS Shell Dlg" 8 at 96 DPI: logical units of that
// scale become pixels of ours as dialog units do.
constexpr int kPlatformBaseUnitHeight = 13;

// The fixed-pitch face that stands in for a missing one: its 0, 8, O and D stay apart at small
// sizes.
constexpr char kFixedPitchFallback[] = "DejaVu Sans Mono";

QFont FixedPitchFallback() {
    const QString face = QLatin1String(kFixedPitchFallback);
    if (QFontDatabase::hasFamily(face)) {
        return QFont(face);
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

// A logical height in pixels: scaled as the dialog units of the dialog font are.
double PixelsOfLogicalUnits(LONG height) {
    DialogTemplate shell{};
    shell.fontName = u"MS Shell Dlg";
    shell.fontSize = 8;
    return static_cast<double>(height) * DialogBaseUnits(DialogFont(shell)).height() /
           kPlatformBaseUnitHeight;
}

// The pixel size (em) of a font whose cell (ascent plus descent) is this many pixels high.
int PixelSizeOfCell(QFont font, double cellPixels) {
    constexpr int kReference = 100;
    font.setPixelSize(kReference);
    const QFontMetricsF metrics(font);
    return std::max(1, qRound(cellPixels * kReference / (metrics.ascent() + metrics.descent())));
}

// The pixel size of a stand-in face whose capitals and descenders fill a cell this many pixels
// high, as the glyphs of the missing face do; its ascent above the capitals (room for accents)
// is left out, so it is as legible as the face it stands in for. Lines keep the cell's pitch.
int PixelSizeOfStandInCell(QFont font, double cellPixels) {
    constexpr int kReference = 100;
    font.setPixelSize(kReference);
    const QFontMetricsF metrics(font);
    return std::max(1, qRound(cellPixels * kReference / (metrics.capHeight() + metrics.descent())));
}

} // namespace

std::vector<UINT> RegisteredDialogTemplateIds() {
    auto& r = R();
    std::lock_guard lock(r.mutex);
    std::vector<UINT> ids;
    for (const auto& unit : r.templates) {
        for (const DialogTemplate& dialog : unit) {
            ids.push_back(dialog.id);
        }
    }
    return ids;
}

QFont FontFromHandle(HFONT font) {
    LOGFONTW logFont{};
    {
        Gdi& g = G();
        std::lock_guard lock(g.mutex);
        const auto it = g.fonts.find(font);
        if (it == g.fonts.end()) {
            return QApplication::font();
        }
        logFont = it->second;
    }
    const QString face = QString::fromUtf16(logFont.lfFaceName);
    QFont qfont;
    const bool fixedPitch = (logFont.lfPitchAndFamily & 0x3) == FIXED_PITCH ||
                            (logFont.lfPitchAndFamily & 0xF0) == FF_MODERN ||
                            IsFixedPitchFace(face);
    bool standIn = false;
    if (!face.isEmpty() && QFontDatabase::hasFamily(face)) {
        qfont.setFamily(face);
    } else if (fixedPitch) {
        qfont = FixedPitchFallback();
        standIn = true;
    } else if (IsShellFace(face)) {
        qfont = QApplication::font();
    }
    // A negative height is the character height (em), a positive one the cell height.
    if (logFont.lfHeight < 0) {
        qfont.setPixelSize(std::max(1, qRound(PixelsOfLogicalUnits(-logFont.lfHeight))));
    } else if (logFont.lfHeight > 0) {
        const double cell = PixelsOfLogicalUnits(logFont.lfHeight);
        qfont.setPixelSize(standIn ? PixelSizeOfStandInCell(qfont, cell)
                                   : PixelSizeOfCell(qfont, cell));
    }
    if (logFont.lfWeight != 0) {
        qfont.setWeight(static_cast<QFont::Weight>(std::clamp<int>(logFont.lfWeight, 100, 900)));
    }
    qfont.setItalic(logFont.lfItalic != 0);
    qfont.setUnderline(logFont.lfUnderline != 0);
    qfont.setStrikeOut(logFont.lfStrikeOut != 0);
    return qfont;
}

std::optional<int> CellPixels(HFONT font) {
    LONG height = 0;
    {
        Gdi& g = G();
        std::lock_guard lock(g.mutex);
        const auto it = g.fonts.find(font);
        if (it == g.fonts.end()) {
            return std::nullopt;
        }
        height = it->second.lfHeight;
    }
    if (height <= 0) {
        return std::nullopt;
    }
    return std::max(1, qRound(PixelsOfLogicalUnits(height)));
}

QFont DialogFont(const DialogTemplate& dialog) {
    QFont font = QApplication::font();
    const QString face = ToQt(dialog.fontName);
    if (!IsShellFace(face) && QFontDatabase::hasFamily(face)) {
        font.setFamily(face);
    }
    font.setPixelSize(PixelsOfPoints(dialog.fontSize != 0 ? dialog.fontSize : 8));
    return font;
}

// The dialog base units of a font: the average width of the alphabet and the text height.
QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((width / 26 + 1) / 2, metrics.height());
}

QIcon IconFromHandle(HICON icon) {
    UINT resource = 0;
    {
        Gdi& g = G();
        std::lock_guard lock(g.mutex);
        const auto it = g.icons.find(icon);
        if (it == g.icons.end()) {
            return QIcon();
        }
        resource = it->second;
    }
    QStyle* style = QApplication::style();
    switch (resource) {
    case kStandardBase + 1:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case kStandardBase + 2:
        return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case kStandardBase + 3:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case kStandardBase + 4:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case kStandardBase:
    case kStandardBase + 5:
    case kStandardBase + 6:
        return style->standardIcon(QStyle::SP_ComputerIcon);
    default:
        break;
    }
    const IconImage* image = FindIconImage(resource);
    if (image == nullptr || image->rows.empty()) {
        return style->standardIcon(QStyle::SP_ComputerIcon);
    }
    const QImage pixels = IconPixels(*image);
    QIcon result;
    for (int size : {16, 32, 48}) {
        result.addPixmap(QPixmap::fromImage(
            pixels.scaled(size, size, Qt::KeepAspectRatio, Qt::FastTransformation)));
    }
    return result;
}

QIcon ProgramIcon() {
    std::optional<UINT> first;
    {
        auto& r = R();
        std::lock_guard lock(r.mutex);
        for (const auto& unit : r.icons) {
            for (const IconImage& icon : unit) {
                if (!first || icon.id < *first) {
                    first = icon.id;
                }
            }
        }
    }
    return first ? IconFromHandle(IconHandle(*first)) : QIcon();
}

void UseProgramIcon() {
    if (QApplication::windowIcon().isNull()) {
        QApplication::setWindowIcon(ProgramIcon());
    }
}

bool IsProgramIcon(const QIcon& icon) {
    const QIcon program = ProgramIcon();
    return !icon.isNull() && !program.isNull() &&
           icon.pixmap(16, 16).toImage() == program.pixmap(16, 16).toImage();
}

QImage IconPixels(const IconImage& image) {
    const int height = static_cast<int>(image.rows.size());
    const int width = height > 0 ? static_cast<int>(std::strlen(image.rows[0])) : 0;
    QImage pixels(width, height, QImage::Format_ARGB32);
    pixels.fill(Qt::transparent);
    for (int y = 0; y < height; ++y) {
        const char* row = image.rows[y];
        for (int x = 0; x < width && row[x] != 0; ++x) {
            for (const IconColor& color : image.palette) {
                if (color.key == row[x]) {
                    pixels.setPixel(x, y, color.argb);
                }
            }
        }
    }
    return pixels;
}

HFONT DefaultGuiFont() {
    static const HFONT font = [] {
        LOGFONTW logFont{};
        logFont.lfHeight = -11;
        const char16_t face[] = u"MS Shell Dlg";
        std::copy(std::begin(face), std::end(face), logFont.lfFaceName);
        return CreateFontIndirectW(&logFont);
    }();
    return font;
}

} // namespace kestrel::mfc::detail

namespace kestrel::mfc {

DialogResources::DialogResources(std::span<const DialogTemplate> templates,
                                 std::span<const IconImage> icons)
    : m_templates(templates), m_icons(icons) {
    auto& r = detail::R();
    std::lock_guard lock(r.mutex);
    r.templates.push_back(templates);
    r.icons.push_back(icons);
}

DialogResources::~DialogResources() {
    auto& r = detail::R();
    std::lock_guard lock(r.mutex);
    for (auto it = r.templates.rbegin(); it != r.templates.rend(); ++it) {
        if (it->data() == m_templates.data()) {
            r.templates.erase(std::next(it).base());
            break;
        }
    }
    for (auto it = r.icons.rbegin(); it != r.icons.rend(); ++it) {
        if (it->data() == m_icons.data()) {
            r.icons.erase(std::next(it).base());
            break;
        }
    }
}

const DialogTemplate* FindDialogTemplate(UINT id) {
    auto& r = detail::R();
    std::lock_guard lock(r.mutex);
    for (auto unit = r.templates.rbegin(); unit != r.templates.rend(); ++unit) {
        for (const DialogTemplate& dialog : *unit) {
            if (dialog.id == id) {
                return &dialog;
            }
        }
    }
    return nullptr;
}

const IconImage* FindIconImage(UINT id) {
    auto& r = detail::R();
    std::lock_guard lock(r.mutex);
    for (auto unit = r.icons.rbegin(); unit != r.icons.rend(); ++unit) {
        for (const IconImage& icon : *unit) {
            if (icon.id == id) {
                return &icon;
            }
        }
    }
    return nullptr;
}

} // namespace kestrel::mfc

using namespace kestrel::mfc;
using namespace kestrel::mfc::detail;

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf) {
    if (lplf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Gdi& g = G();
    std::lock_guard lock(g.mutex);
    const auto font = reinterpret_cast<HFONT>(g.next);
    g.next += 4;
    g.fonts.emplace(font, *lplf);
    return font;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    Gdi& g = G();
    std::lock_guard lock(g.mutex);
    return g.fonts.erase(static_cast<HFONT>(ho)) != 0 ? TRUE : FALSE;
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) {
    Gdi& g = G();
    std::lock_guard lock(g.mutex);
    const auto it = g.fonts.find(static_cast<HFONT>(h));
    if (it == g.fonts.end()) {
        return 0;
    }
    if (pv == nullptr) {
        return static_cast<int>(sizeof(LOGFONTW));
    }
    if (c < static_cast<int>(sizeof(LOGFONTW))) {
        return 0;
    }
    *static_cast<LOGFONTW*>(pv) = it->second;
    return static_cast<int>(sizeof(LOGFONTW));
}

HGDIOBJ WINAPI GetStockObject(int i) {
    switch (i) {
    case DEFAULT_GUI_FONT:
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
        return DefaultGuiFont();
    case ANSI_FIXED_FONT: {
        static const HFONT fixed = [] {
            LOGFONTW logFont{};
            logFont.lfHeight = -12;
            logFont.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
            return CreateFontIndirectW(&logFont);
        }();
        return fixed;
    }
    default:
        return nullptr;
    }
}

HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR lpIconName) {
    if (!IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const auto id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpIconName));
    const bool standard = id >= kStandardBase && id <= kStandardBase + 6;
    if (!standard && FindIconImage(id) == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return IconHandle(id);
}

HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR lpCursorName) {
    if (!IS_INTRESOURCE(lpCursorName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Cursors are handles of their own kind: the standard cursor ids live above the icons'.
    return IconHandle(0x10000 + static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpCursorName)));
}

HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
    static std::atomic<HCURSOR> current{nullptr};
    return current.exchange(hCursor);
}

BOOL WINAPI DestroyIcon(HICON) {
    // Icons loaded from resources are shared and live as long as the program.
    return TRUE;
}

BOOL WINAPI DrawIcon(HDC, int, int, HICON hIcon) {
    // A minimised window shows its own icon; there is no client area to draw into.
    return hIcon != nullptr ? TRUE : FALSE;
}

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every control class is always available.
    return TRUE;
}

void WINAPI InitCommonControls() {}
