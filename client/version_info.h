// The program's own version resource as the About box shows it: the product version, the
// legal notice and the file description.
#pragma once

#include <string>

#include <windows.h>

// Reads the version resource of the running program. Outputs stay empty for whatever cannot
// be found; the result tells whether a version block was read.
BOOL ReadVersionInfo(std::u16string& version, std::u16string& legalCopyright,
                     std::u16string& description);

// The same for a named program file (ReadVersionInfo's steps after the file name).
BOOL ReadVersionInfoFromFile(LPCWSTR fileName, std::u16string& version,
                             std::u16string& legalCopyright, std::u16string& description);
