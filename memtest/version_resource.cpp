// Wren's version block: file and product version 1.0.0.0, shown in the About box.
#include <kestrel_version.h>

namespace {

// Describes the program's version as a constant and passes it to the library's resource macro. The
// version stands as numbers and as text, so a change touches four places. The key 040904b0 repeats
// the translation pair in hexadecimal: 0409, then 04b0 = 1200.
constexpr kestrel::win32::VersionDescription kWrenVersion{
    .fileVersion = {1, 0, 0, 0},
    .productVersion = {1, 0, 0, 0},
    .stringTables = {{{u"040904b0",
                       {{
                           {u"CompanyName", u"Velmora"},
                           {u"FileDescription", u"SRAM driver test application"},
                           {u"FileVersion", u"1.0.0.0"},
                           {u"InternalName", u"Wren"},
                           {u"LegalCopyright", u"© Velmora. All rights reserved."},
                           {u"OriginalFilename", u"Wren.exe"},
                           {u"ProductName", u"SRAM Test"},
                           {u"ProductVersion", u"1.0.0.0"},
                       }}}}},
    .translations = {{{0x0409, 1200}}},
};

} // namespace

// Stands outside the unnamed namespace, whose names remain visible here.
KESTREL_VERSION_RESOURCE(kWrenVersion);
