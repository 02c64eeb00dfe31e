// The command line: splitting as the platform does, and main's arguments surviving the trip
// through GetCommandLineW.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kestrel_win32.h>
#include <windows.h>

namespace {

// Checks how a command line is cut into arguments and how main's arguments are joined into one.
// Split turns the result of CommandLineToArgvW into strings, checks that a null pointer follows
// the last argument and frees the block with one LocalFree, so the tests compare plain vectors.
// The last test goes the whole way round: SetCommandLineFromArgv stores a line, GetCommandLineW
// returns it and Split must give the same arguments back.
std::vector<std::u16string> Split(const char16_t* line) {
    int count = -1;
    LPWSTR* arguments = CommandLineToArgvW(line, &count);
    EXPECT_NE(arguments, nullptr);
    std::vector<std::u16string> result;
    for (int i = 0; arguments != nullptr && i < count; ++i) {
        result.emplace_back(arguments[i]);
    }
    if (arguments != nullptr) {
        EXPECT_EQ(arguments[count], nullptr);
    }
    LocalFree(arguments);
    return result;
}

using Args = std::vector<std::u16string>;

TEST(CommandLineTest, SplitsAsThePlatformDoes) {
    struct Case {
        const char16_t* line;
        Args expected;
    };
    // After the program name, three backslashes and a quote give one backslash and a plain quote,
    // while four give two backslashes and the quote opens a quoted part. Backslashes before other
    // characters stay as they are. In a\"b\"\" the doubled quote gives one quote and ends the
    // quoted part, so the blank after it separates.
    const Case cases[] = {
        {u"wren", {u"wren"}},
        {u"wren morvy", {u"wren", u"morvy"}},
        {u"wren   MORVY  ", {u"wren", u"MORVY"}},
        {u"wren\tmorvy extra", {u"wren", u"morvy", u"extra"}},
        {u"\"C:\\Program Files\\wren.exe\" morvy", {u"C:\\Program Files\\wren.exe", u"morvy"}},
        // The program name takes no escapes: a backslash before its closing quote stays.
        {u"\"C:\\dir\\\" arg", {u"C:\\dir\\", u"arg"}},
        {u"p \"a b c\" d e", {u"p", u"a b c", u"d", u"e"}},
        {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
        {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
        {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
        {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
        {u"p a\"b\"\" c d", {u"p", u"ab\"", u"c", u"d"}},
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p \"open to the end", {u"p", u"open to the end"}},
        // Leading blanks make the program name empty.
        {u"  morvy", {u"", u"morvy"}},
    };
    for (const auto& c : cases) {
        // Each unit is narrowed to a char for the message, which is enough because the lines are
        // plain ASCII.
        SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)));
        EXPECT_EQ(Split(c.line), c.expected);
    }
}

TEST(CommandLineTest, AnEmptyLineIsTheProgramItself) {
    WCHAR path[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    EXPECT_EQ(Split(u""), Args{path});
    int count = 0;
    EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    LocalFree(CommandLineToArgvW(u"x", &count));
}

TEST(CommandLineTest, MainsArgumentsComeBackUnchanged) {
    // These need care in joining: an empty argument must be quoted to exist at all, and a
    // backslash before a quote must be doubled, or the quote would be read as the end.
    const char* const argv[] = {
        "/opt/kestrel dir/wren", "morvy",     "",       "two words", "quote\"in", "trailing\\",
        "back\\\\slashes\\\"",   "tab\there", "ünïcödé"};
    kestrel::win32::SetCommandLineFromArgv(static_cast<int>(std::size(argv)), argv);
    const Args arguments = Split(GetCommandLineW());
    ASSERT_EQ(arguments.size(), std::size(argv));
    EXPECT_EQ(arguments[0], u"/opt/kestrel dir/wren");
    EXPECT_EQ(arguments[1], u"morvy");
    EXPECT_EQ(arguments[2], u"");
    EXPECT_EQ(arguments[3], u"two words");
    EXPECT_EQ(arguments[4], u"quote\"in");
    EXPECT_EQ(arguments[5], u"trailing\\");
    EXPECT_EQ(arguments[6], u"back\\\\slashes\\\"");
    EXPECT_EQ(arguments[7], u"tab\there");
    EXPECT_EQ(arguments[8], u"\u00fcn\u00efc\u00f6d\u00e9");

    const char* const plain[] = {"wren"};
    kestrel::win32::SetCommandLineFromArgv(1, plain);
    // The raw text is compared here, so a name without blanks must be stored without quotes, and
    // the second call must replace the first line.
    EXPECT_EQ(std::u16string(GetCommandLineW()), u"wren");
}

} // namespace
