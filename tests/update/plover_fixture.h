// The fixture of Plover's dialog tests: a booted test machine that is also the default one (so
// that a second Plover process sees the same card), a folder for image and dump files, the
// headless dialog framework, a private folder for named mutexes, and a valid image builder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <afxwin.h>
#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <kestrel_win32.h>
#include <testing/test_machine.h>

#include "FirmwareImage.h"
#include "KestrelUpdaterApp.h"

namespace plover_test {

using namespace kestrel::mfc::testing;
using kestrel::testing::TestMachine;

constexpr DWORD kFirmwareAddress = 0x80000;

// The default card with a flash that erases and programs at once, plus further keys.
inline std::string Card(const std::string& extra = "") {
    return "[[card]]\n" + std::string(kestrel::testing::kInstantFlash) + extra;
}

inline std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

inline std::vector<BYTE> Pattern(std::size_t n, unsigned seed = 7) {
    std::vector<BYTE> data(n);
    unsigned x = seed;
    for (BYTE& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<BYTE>(x >> 16);
    }
    return data;
}

// An image of the payload for the default card (device 0x9C3E) at the flash address 0x80000;
// a case may spoil the device, the flash address attribute or the checksum.
inline std::string ImageText(const std::vector<BYTE>& payload, const std::string& dev = "0x9C3E",
                             const std::string& bootOffsHi = " BootOffsHi=\"0x80000\"",
                             const std::string& checksum = "") {
    const std::string chk =
        checksum.empty()
            ? std::to_string(ImageChecksum(payload.data(), static_cast<DWORD>(payload.size())))
            : checksum;
    std::string text =
        "<Firmware Dev=\"" + dev + "\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" Len=\"" +
        std::to_string(payload.size()) + "\" Chk=\"" + chk + "\"" + bootOffsHi + "/>";
    text.push_back('\0');
    text.append(payload.begin(), payload.end());
    return text;
}

// Named mutexes and settings of this test process and of the processes it starts live in
// private folders of their own, so that no other Plover and no user setting on this computer
// takes part: the service word is the default one.
// The folders go when the test process ends; a forked child that exits leaves them.
inline void UsePrivateFolders() {
    struct PrivateHome {
        PrivateHome()
            : path(kestrel::testing::MakeTemporaryFolder("plover-home")), owner(::getpid()) {
            std::filesystem::create_directory(path / "runtime");
            std::filesystem::permissions(path / "runtime", std::filesystem::perms::owner_all);
            ::setenv("XDG_RUNTIME_DIR", (path / "runtime").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
            ::unsetenv("KESTREL_SERVICE_WORD");
        }
        ~PrivateHome() {
            if (::getpid() != owner)
                return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        const std::filesystem::path path;
        const pid_t owner;
    };
    static const PrivateHome home;
}

class PloverTest : public testing::Test {
protected:
    void SetUp() override {
        UsePrivateFolders();
        StartHeadless();
        m_folder = kestrel::testing::MakeTemporaryFolder("plover-files");
    }

    void TearDown() override {
        StopHeadless();
        kestrel::kernel::System::Shutdown();
        m_machine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Boots a test machine made of the text, which also becomes the default machine.
    void Boot(const std::string& machineToml) {
        m_machine.emplace(machineToml);
        m_machine->SetAsDefault();
        kestrel::kernel::System::Boot(m_machine->Machine());
    }

    // Runs Plover as a start would: the command line, then the application object's
    // InitInstance and ExitInstance. Returns InitInstance's result.
    BOOL RunPlover(const std::vector<std::string>& arguments = {}) {
        std::vector<const char*> argv{"plover"};
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        kestrel::win32::SetCommandLineFromArgv(static_cast<int>(argv.size()), argv.data());
        const BOOL bResult = theApp.InitInstance();
        theApp.ExitInstance();
        return bResult;
    }

    std::u16string WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
        return Path(name);
    }

    std::u16string Path(const std::string& name) const { return Widen((m_folder / name).string()); }

    std::vector<BYTE> ReadFile(const std::string& name) const {
        std::ifstream in(m_folder / name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<BYTE> Flash(DWORD dwOffset, std::size_t n) const {
        std::vector<BYTE> bytes(n);
        m_machine->Card().PeekFlash(dwOffset, bytes);
        return bytes;
    }

    std::optional<TestMachine> m_machine;
    std::filesystem::path m_folder;
};

// The permanent dialog object behind a window.
template <class Dialog> Dialog* DialogObject(HWND hWnd) {
    return dynamic_cast<Dialog*>(CWnd::FromHandlePermanent(hWnd));
}

} // namespace plover_test
