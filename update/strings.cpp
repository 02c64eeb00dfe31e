// Plover's string table, registered for LoadStringW. Compiled into each program that shows
// Plover's texts (the update tool, the command-line tool, the tests).
#include <windows.h>

#include "resource.h"

namespace {

// Each entry pairs an id from resource.h with its UTF-16 text, so an id without an entry here has
// no text to load. ShowStringMessage in Transfer.cpp loads into 260 characters including the
// terminator, so a text beyond 259 would be cut short there.
const kestrel::win32::StringResource kPloverStrings[] = {
    {IDS_ABOUTBOX, u"&About IF Update..."},
    {IDS_POWEROFF_QUESTION, u"You must switch off/on the power supply of the PC before the "
                            u"changes will take effect.\n\nDo you want to power off now?"},
    {IDS_CANNOT_RESTART, u"Cannot restart system."},
    {IDS_NO_DEVICE, u"No IF device present."},
    {IDS_ALREADY_RUNNING, u"Another instance of IF Updater is already running."},
    {IDS_INVALID_SIZE, u"The file has an invalid size!\nMaybe a wrong file has been specified."},
    {IDS_INVALID_FILE, u"An invalid file was specified!\nUse another file."},
    {IDS_WRONG_DEVICE, u"The file does not contain valid data for the device."},
    {IDS_VERSION_TOO_LOW, u"The file version is too low."},
    {IDS_VERSION_TOO_HIGH, u"The file version is too high."},
    {IDS_BAD_CHECKSUM, u"The file has an invalid checksum. Maybe the file has been corrupted."},
    {IDS_NOT_SUPPORTED, u"The IF device is not supported."},
    {IDS_INTERN_RANGE, u"Offset and length must be hexadecimal numbers from 000000 to 100000."},
    {IDS_APP_TITLE, u"IF Update"},
};

// The name must stay equal to the "Plover" that ShowStringMessage passes to FindResourceUnit. No
// other code here refers to this object.
const kestrel::win32::ResourceRegistration kPloverResources({"Plover", kPloverStrings});

} // namespace
