// kestrelctl's version block: the project's version, which its --version prints.
#include <kestrel_version.h>

namespace {

// Describes the tool's Windows version block as a compile-time constant, which the macro at the
// end of the file takes. The table key and the translation pair must agree: 040904b0 is language
// 0x0409 followed by code page 0x04B0, which is 1200 in decimal. The empty u"" joins the adjacent
// version text into one UTF-16 literal.
constexpr kestrel::win32::VersionDescription kKestrelctlVersion{
    .fileVersion = {KESTREL_VERSION_MAJOR, KESTREL_VERSION_MINOR, KESTREL_VERSION_PATCH, 0},
    .productVersion = {KESTREL_VERSION_MAJOR, KESTREL_VERSION_MINOR, KESTREL_VERSION_PATCH, 0},
    .stringTables = {{{u"040904b0",
                       {{
                           {u"CompanyName", u"Velmora"},
                           {u"FileDescription", u"Command-line tool for the Kestrel card"},
                           {u"FileVersion", u"" KESTREL_VERSION_TEXT},
                           {u"InternalName", u"kestrelctl"},
                           {u"LegalCopyright", u"© Velmora. All rights reserved."},
                           {u"OriginalFilename", u"kestrelctl"},
                           {u"ProductName", u"Kestrel"},
                           {u"ProductVersion", u"" KESTREL_VERSION_TEXT},
                       }}}}},
    .translations = {{{0x0409, 1200}}},
};

} // namespace

// The unnamed namespace keeps the constant local to this source file, so it has to be used here.
KESTREL_VERSION_RESOURCE(kKestrelctlVersion);
