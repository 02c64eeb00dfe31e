// Plover's version block: file version 1.0.0.1, product version 1.0.0.0 (the About box shows
// the product version).
#include <kestrel_version.h>

namespace {

constexpr kestrel::win32::VersionDescription kPloverVersion{
    .fileVersion = {1, 0, 0, 1},
    .productVersion = {1, 0, 0, 0},
    .stringTables = {{{u"040904b0",
                       {{
                           {u"CompanyName", u"Velmora"},
                           {u"FileDescription", u"IF module firmware update tool"},
                           {u"FileVersion", u"1.0.0.1"},
                           {u"InternalName", u"Plover"},
                           {u"LegalCopyright", u"© Velmora. All rights reserved."},
                           {u"OriginalFilename", u"Plover.exe"},
                           {u"ProductName", u"IF Update"},
                           {u"ProductVersion", u"1.0.0.0"},
                       }}}}},
    .translations = {{{0x0409, 1200}}},
};

} // namespace

// Stands outside the unnamed namespace, whose constant is still visible here.
KESTREL_VERSION_RESOURCE(kPloverVersion);
