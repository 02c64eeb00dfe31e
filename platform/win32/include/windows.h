// The platform's master header for user-mode programs: base types, kernel32/advapi32,
// error numbers, version resources, and the user32/gdi32/comctl32 declarations of the dialog
// framework when it is present.
#pragma once

#include <nttypes.h>

#include <windef.h>
#include <winerror.h>
#include <winnt.h>

#include <kestrel_wchar.h>
#include <shellapi.h>
#include <winbase.h>
#include <winver.h>

#include <kestrel_resources.h>

#if __has_include(<wingdi.h>)
#include <wingdi.h>
#endif
#if __has_include(<winuser.h>)
#include <winuser.h>
#endif
#if __has_include(<commctrl.h>)
#include <commctrl.h>
#endif
