// The temporary test machine.
#include <testing/test_machine.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kestrel::testing {

std::filesystem::path MakeTemporaryFolder(std::string_view prefix) {
    // mkdtemp replaces the six X's in this buffer, so the same string is the template before the
    // call and the folder's real path after it.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder " + pattern + ": " +
                                 std::strerror(errno));
    }
    return pattern;
}

TestMachine::TestMachine(std::string_view machineToml)
    : folder_(MakeTemporaryFolder("kestrel-machine")) {
    // The destructor does not run when a constructor throws, so the folder is removed here; the
    // error code keeps a failed removal from replacing the original exception.
    try {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before Open.
        std::ofstream(folder_ / "machine.toml", std::ios::binary) << machineToml;
        // Writable by its owner alone whatever the umask, as the machine requires.
        std::filesystem::permissions(folder_ / "machine.toml",
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
        machine_ = machine::Machine::Open(folder_);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

// Writes no machine.toml, so Open starts from an empty folder.
TestMachine::TestMachine() : folder_(MakeTemporaryFolder("kestrel-machine")) {
    machine_ = machine::Machine::Open(folder_);
}

TestMachine::~TestMachine() {
    if (isDefault_) {
        // An empty optional means the variable was unset before, which differs from set but empty.
        if (previousDefault_) {
            ::setenv("KESTREL_MACHINE", previousDefault_->c_str(), 1);
        } else {
            ::unsetenv("KESTREL_MACHINE");
        }
    }
    machine_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// With one card, index 0 is valid and 1 throws; the machine must be open, not closed by Close.
machine::Card& TestMachine::Card(std::size_t index) const {
    const auto cards = machine_->Cards();
    if (index >= cards.size()) {
        throw std::out_of_range("the test machine has no card " + std::to_string(index));
    }
    return *cards[index];
}

const std::shared_ptr<machine::Machine>& TestMachine::Reopen() {
    // Released first, since plain assignment would open the folder while this fixture still held
    // the old machine.
    machine_.reset();
    machine_ = machine::Machine::Open(folder_);
    return machine_;
}

void TestMachine::SetAsDefault() {
    // Only the first call saves the old value; a second would save this fixture's own folder.
    if (!isDefault_) {
        if (const char* previous = std::getenv("KESTREL_MACHINE")) {
            previousDefault_ = previous;
        }
        isDefault_ = true;
    }
    ::setenv("KESTREL_MACHINE", folder_.c_str(), 1);
}

} // namespace kestrel::testing
