// The service-mode rule and where its word comes from: environment, settings file, default.
#include "ServiceMode.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <toml++/toml.h>
#include <utf8.h>

#include <shellapi.h>

namespace {

constexpr const char* SERVICE_WORD_VARIABLE = "KESTREL_SERVICE_WORD";
constexpr const char* SERVICE_WORD_KEY = "service_word";

// A non-empty UTF-8 text as UTF-16; nothing for an empty or malformed one.
std::optional<std::u16string> Widen(std::string_view text) {
    // Empty text counts as no word at all, so a caller falls through to its next source. Validity
    // is checked first because utf8to16 throws on malformed input.
    if (text.empty() || !utf8::is_valid(text.begin(), text.end())) {
        return std::nullopt;
    }
    return utf8::utf8to16(text);
}

// $XDG_CONFIG_HOME/kestrel/settings.toml, or ~/.config/kestrel/settings.toml; the XDG rule
// ignores a relative XDG_CONFIG_HOME.
std::optional<std::filesystem::path> SettingsPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An empty variable is not an absolute path either, so unset, empty and relative values alike
    // fall through to HOME.
    if (configHome != nullptr && std::filesystem::path(configHome).is_absolute()) {
        return std::filesystem::path(configHome) / "kestrel" / "settings.toml";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".config" / "kestrel" / "settings.toml";
    }
    return std::nullopt;
}

std::optional<std::u16string> WordFromEnvironment() {
    const char* value = std::getenv(SERVICE_WORD_VARIABLE);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::optional<std::u16string> word = Widen(value);
    // The empty case has already returned, so a missing word here can only mean malformed UTF-8
    // and the message is accurate.
    if (!word) {
        std::fprintf(stderr, "%s is not valid UTF-8 text; it is ignored.\n", SERVICE_WORD_VARIABLE);
    }
    return word;
}

std::optional<std::u16string> WordFromSettings() {
    const std::optional<std::filesystem::path> path = SettingsPath();
    std::error_code error;
    // The error_code overload does not throw. A missing file is the normal case and passes without
    // a message, unlike one that exists but fails to parse.
    if (!path || !std::filesystem::exists(*path, error)) {
        return std::nullopt;
    }
    const std::string file = path->string();
    try {
        const toml::table settings = toml::parse_file(file);
        const toml::node* node = settings.get(SERVICE_WORD_KEY);
        // An absent key is silent too; only a key that is present with an unusable value is
        // reported below.
        if (node == nullptr) {
            return std::nullopt;
        }
        // value_exact converts nothing: `service_word = 5` yields no value and is reported, rather
        // than becoming the text "5".
        const std::optional<std::string> value = node->value_exact<std::string>();
        std::optional<std::u16string> word = value ? Widen(*value) : std::nullopt;
        if (!word) {
            std::fprintf(stderr, "%s: %s must be a non-empty text; the default is used.\n",
                         file.c_str(), SERVICE_WORD_KEY);
        }
        return word;
    } catch (const toml::parse_error& e) {
        std::fprintf(stderr, "%s: %s; the default service word is used.\n", file.c_str(),
                     std::string(e.description()).c_str());
        return std::nullopt;
    }
}

} // namespace

std::u16string GetServiceWord() {
    // Nothing is cached: each call consults the sources again and may repeat their messages. The
    // settings file is not opened when the environment supplies a word.
    if (std::optional<std::u16string> word = WordFromEnvironment()) {
        return *word;
    }
    if (std::optional<std::u16string> word = WordFromSettings()) {
        return *word;
    }
    return SERVICE_WORD_DEFAULT;
}

BOOL IsServiceModeCommandLine(LPCWSTR pszCommandLine, LPCWSTR pszServiceWord) {
    int nArgs = 0;
    LPWSTR* pArgs = CommandLineToArgvW(pszCommandLine, &nArgs);
    if (pArgs == nullptr) {
        return FALSE;
    }
    // The count includes the program name, so `prog MORVY` gives 2 and matches, while `prog morvy
    // x` gives 3 and does not. Testing it first also ensures that pArgs[1] exists.
    const BOOL bServiceMode = nArgs == 2 && _wcsicmp(pArgs[1], pszServiceWord) == 0;
    // The argument strings lie in the same allocation as the array, so one call frees both, and
    // only after the comparison.
    LocalFree(pArgs);
    return bServiceMode;
}

BOOL IsServiceMode() {
    const std::u16string word = GetServiceWord();
    return IsServiceModeCommandLine(GetCommandLineW(), word.c_str());
}
