// gdi32 as the programs use it: logical fonts (LOGFONTW) and GDI objects. Fonts are
// realised by the dialog framework (kestrel_mfc) with Qt's fonts.
#pragma once

#include <windef.h>

// Describes a font in a fixed-size LOGFONTW record, which CreateFontIndirectW turns into a handle
// that the owner later gives to DeleteObject. GetObjectW goes the other way and fills a caller's
// buffer of c bytes, while GetStockObject hands out shared objects by index.
#define LF_FACESIZE 32

typedef struct tagLOGFONTW {
    // Negative asks for a character height, positive for a cell height, zero for a default.
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    // The 32 characters include the terminating null, so a name has at most 31.
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;
typedef LOGFONTW LOGFONT;
typedef LPLOGFONTW LPLOGFONT;

#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_EXTRALIGHT 200
#define FW_LIGHT 300
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_SEMIBOLD 600
#define FW_BOLD 700
#define FW_EXTRABOLD 800
#define FW_HEAVY 900

#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SYMBOL_CHARSET 2
#define OEM_CHARSET 255

#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define DRAFT_QUALITY 1
#define PROOF_QUALITY 2
#define NONANTIALIASED_QUALITY 3
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5

#define DEFAULT_PITCH 0
// Pitch and family share lfPitchAndFamily: FIXED_PITCH | FF_MODERN is 0x31.
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_DONTCARE (0 << 4)
#define FF_ROMAN (1 << 4)
#define FF_SWISS (2 << 4)
#define FF_MODERN (3 << 4)
#define FF_SCRIPT (4 << 4)
#define FF_DECORATIVE (5 << 4)

// Stock objects.
#define ANSI_FIXED_FONT 11
#define ANSI_VAR_FONT 12
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf);
BOOL WINAPI DeleteObject(HGDIOBJ ho);
int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv);
HGDIOBJ WINAPI GetStockObject(int i);

#define CreateFontIndirect CreateFontIndirectW
#define GetObject GetObjectW
