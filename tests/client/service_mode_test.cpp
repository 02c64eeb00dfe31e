// The service-mode rule and its word: the command line's one argument compared without regard
// to case, and the word from the environment, the settings file or the default.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <testing/test_machine.h>

#include "ServiceMode.h"

namespace {

// The first word is the program name and does not count. Exactly one argument must follow, equal
// to the word except for case. Quotes are taken off before comparing but the spaces inside them
// stay, which is why "morvy " with its trailing space does not match.
TEST(ServiceMode, CommandLineHoldsExactlyTheWord) {
    const struct {
        const char16_t* commandLine;
        bool bServiceMode;
    } cases[] = {
        {u"wren morvy", true},
        {u"wren MORVY", true},
        {u"wren mOrVy", true},
        {u"\"C:\\Program Files\\wren.exe\" \"morvy\"", true},
        {u"wren", false},
        {u"wren morvy morvy", false},
        {u"wren morvy x", false},
        {u"wren x morvy", false},
        {u"wren morvyx", false},
        {u"wren morv", false},
        {u"wren \"morvy \"", false},
        {u"wren \"\"", false},
    };
    for (const auto& c : cases) {
        // Narrows each UTF-16 unit to one char for the failure message, which is enough because
        // the cases are plain ASCII.
        SCOPED_TRACE(std::string(
            c.commandLine, c.commandLine + std::char_traits<char16_t>::length(c.commandLine)));
        // Compares with TRUE itself, so a result that is merely non-zero would fail.
        EXPECT_EQ(IsServiceModeCommandLine(c.commandLine, u"morvy"), c.bServiceMode ? TRUE : FALSE);
    }
    EXPECT_TRUE(IsServiceModeCommandLine(u"plover SERVICE", u"service"));
    // The word comes from the caller: once it is "service", "morvy" is an ordinary argument.
    EXPECT_FALSE(IsServiceModeCommandLine(u"plover morvy", u"service"));
}

// Each test gets its own configuration folder and no environment word.
class ServiceWordTest : public ::testing::Test {
protected:
    // Both variables are saved before either is changed, so the destructor can bring back the
    // state before the test.
    ServiceWordTest() : m_folder(kestrel::testing::MakeTemporaryFolder("service-word")) {
        Save("XDG_CONFIG_HOME", m_savedConfigHome);
        Save("KESTREL_SERVICE_WORD", m_savedWord);
        setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
        unsetenv("KESTREL_SERVICE_WORD");
    }
    ~ServiceWordTest() override {
        Restore("XDG_CONFIG_HOME", m_savedConfigHome);
        Restore("KESTREL_SERVICE_WORD", m_savedWord);
        std::filesystem::remove_all(m_folder);
    }

    // Opening the stream empties an existing file, so each call replaces the settings. The
    // temporary stream closes at the end of the statement, and the text is in the file before the
    // word is next looked up.
    void WriteSettings(const std::string& text) {
        std::filesystem::create_directories(m_folder / "kestrel");
        std::ofstream(m_folder / "kestrel" / "settings.toml") << text;
    }

private:
    // Copies the value, since a later setenv may invalidate the pointer from getenv. An empty
    // optional means the variable was not set, which differs from set but empty.
    static void Save(const char* name, std::optional<std::string>& saved) {
        const char* value = std::getenv(name);
        saved = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    static void Restore(const char* name, const std::optional<std::string>& saved) {
        if (saved) {
            setenv(name, saved->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    std::filesystem::path m_folder;
    std::optional<std::string> m_savedConfigHome;
    std::optional<std::string> m_savedWord;
};

TEST_F(ServiceWordTest, DefaultWithoutSettings) {
    EXPECT_EQ(GetServiceWord(), u"morvy");
}

TEST_F(ServiceWordTest, SettingsFileGivesTheWord) {
    WriteSettings("service_word = \"Wartung\"\n");
    EXPECT_EQ(GetServiceWord(), u"Wartung");
}

TEST_F(ServiceWordTest, EnvironmentComesBeforeTheFile) {
    WriteSettings("service_word = \"Wartung\"\n");
    setenv("KESTREL_SERVICE_WORD", "kestrel-service", 1);
    EXPECT_EQ(GetServiceWord(), u"kestrel-service");
    // An empty variable counts as not set.
    setenv("KESTREL_SERVICE_WORD", "", 1);
    // The file's word comes back, not the default, so an empty variable only passes the choice on
    // to the next source.
    EXPECT_EQ(GetServiceWord(), u"Wartung");
}

TEST_F(ServiceWordTest, UnusableSettingsFallBackToTheDefault) {
    // In turn: an empty string, a number, an array, a string without its closing quote, a file
    // without the key, and bytes that are not valid UTF-8.
    for (const char* settings :
         {"service_word = \"\"\n", "service_word = 7\n", "service_word = [\"a\"]\n",
          "service_word = \"unterminated\n", "other = \"x\"\n", "service_word = \"\xff\xfe\"\n"}) {
        SCOPED_TRACE(settings);
        WriteSettings(settings);
        EXPECT_EQ(GetServiceWord(), u"morvy");
    }
}

} // namespace
