// The Advanced dialog's entries of Wren's string table, the names in its test list. Wren's
// resource unit puts them into the program's one string table:
//
//   const kestrel::win32::StringResource kWrenStrings[] = {{IDS_NO_DEVICE, u"..."},
//                                                          ADVANCED_DLG_STRINGS, ...};
#pragma once

#include "resource.h"

// clang-format off
#define ADVANCED_DLG_STRINGS                                                                       \
    {IDS_TEST_CYCLIC_WRITE, u"Cyclic write 1st byte (log file)"},                                  \
    {IDS_TEST_ALIGNMENT, u"Alignment"},                                                            \
    {IDS_TEST_RANDOM_PATTERNS, u"Complete memory (random patterns)"},                              \
    {IDS_TEST_PERFORMANCE, u"Performance"}
// clang-format on
