// The test program's own version block: two string tables, so that ReadVersionInfo on the
// running program shows the later table's texts and ProgramVersionText the first
// translation's, and a product version with a third part.
#include <kestrel_version.h>

namespace {

constexpr kestrel::win32::VersionDescription kTestVersion{
    .fileVersion = {3, 1, 4, 1},
    .productVersion = {1, 0, 2, 0},
    .stringTables = {{
        {u"040704b0",
         {{
             {u"CompanyName", u"Velmora"},
             {u"FileDescription", u"Testprogramm der Win32-Schicht"},
             {u"FileVersion", u"3.1.4.1"},
             {u"InternalName", u"win32_tests"},
             {u"LegalCopyright", u"Urheberrecht Velmora"},
         }}},
        {u"040904b0",
         {{
             {u"CompanyName", u"Velmora"},
             {u"FileDescription", u"Win32 layer tests"},
             {u"FileVersion", u"3.1.4.1"},
             {u"InternalName", u"win32_tests"},
             {u"LegalCopyright", u"Copyright (C) Velmora"},
         }}},
    }},
    .translations = {{{0x0407, 1200}, {0x0409, 1200}}},
};

} // namespace

KESTREL_VERSION_RESOURCE(kTestVersion);
