// The service-mode rule of both programs: the command line holds exactly one argument, the
// service word, compared without regard to case. The word is a setting (default "morvy").
#pragma once

#include <string>

#include <windows.h>

// The built-in service word, used when no setting gives another.
inline constexpr char16_t SERVICE_WORD_DEFAULT[] = u"morvy";

// The service word in force: the environment variable KESTREL_SERVICE_WORD if it is set and
// not empty, else `service_word` of $XDG_CONFIG_HOME/kestrel/settings.toml (by default
// ~/.config/kestrel/settings.toml), else SERVICE_WORD_DEFAULT. A settings file that cannot be
// read or parsed, or a value that is not a non-empty string, is reported on standard error
// and the next source counts.
std::u16string GetServiceWord();

// TRUE when pszCommandLine splits (CommandLineToArgvW) into the program and exactly one
// argument, and that argument equals pszServiceWord without regard to case.
BOOL IsServiceModeCommandLine(LPCWSTR pszCommandLine, LPCWSTR pszServiceWord);

// The rule applied to the process's command line and the service word in force.
BOOL IsServiceMode();
