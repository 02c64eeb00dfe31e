// Driver tests run the loaded driver module on a test machine and send it real requests
// through the I/O manager; the card's access recorder shows what the hardware saw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <Public.h>
#include <kernel/system.h>
#include <machine/machine.h>
#include <testing/test_machine.h>

namespace kestrel::testing {

inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
// Read sharing, 1, and write sharing, 2, together. Tests need both to hold several handles on one
// device.
inline constexpr std::uint32_t kShareReadWrite = 3;

inline constexpr std::int32_t kStatusSuccess = 0;
// Status values are signed 32-bit numbers, and error codes have the top bit set, so they are
// negative. The hexadecimal literal is unsigned, hence the cast here and on the codes below.
inline constexpr std::int32_t kStatusNotImplemented = static_cast<std::int32_t>(0xC0000002);
inline constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000D);
inline constexpr std::int32_t kStatusAccessDenied = static_cast<std::int32_t>(0xC0000022);
inline constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023);
inline constexpr std::int32_t kStatusNotSupported = static_cast<std::int32_t>(0xC00000BB);
inline constexpr std::int32_t kStatusIoTimeout = static_cast<std::int32_t>(0xC00000B5);
inline constexpr std::int32_t kStatusInsufficientResources = static_cast<std::int32_t>(0xC000009A);
inline constexpr std::int32_t kStatusInvalidDeviceState = static_cast<std::int32_t>(0xC0000184);
inline constexpr std::int32_t kStatusDeviceConfigurationError =
    static_cast<std::int32_t>(0xC0000182);

inline constexpr std::uint32_t kFileStandardInformation = 5;
inline constexpr std::uint32_t kFileEndOfFileInformation = 20;

// A card with the default resources whose flash finishes every operation at once.
inline std::string DefaultCard(std::string_view extra = {}) {
    // The extra keys come straight after the [[card]] header, so they belong to the card's own
    // table whatever the flash settings add after them.
    return std::string("[[card]]\n") + std::string(extra) + "\n" + std::string(kInstantFlash);
}

using machine::Access;
using machine::Direction;
using machine::Space;

// Base of the driver tests. A test calls Boot first, then Open for a file object, and passes that
// to ReadAt, WriteAt or Control; wrapping such a call in Record also gives the accesses the card
// saw.
class DriverTest : public ::testing::Test {
protected:
    // Runs before machine_ is destroyed, so the system never outlives the machine it was booted
    // on.
    ~DriverTest() override { kernel::System::Shutdown(); }

    // Boots a machine of the given machine.toml text with the driver loaded.
    void Boot(std::string_view machineToml) {
        // The machine is stored before the system boots on it. A second Boot would replace it at
        // once, without shutting the system down first.
        machine_ = std::make_unique<TestMachine>(machineToml);
        kernel::System::Boot(machine_->Machine());
    }

    kernel::System& System() { return kernel::System::Get(); }
    // Valid only after Boot, since machine_ is null until then.
    machine::Machine& Machine() { return *machine_->Machine(); }

    std::vector<std::u16string> Interfaces() {
        return System().EnabledInterfaces(GUID_DEVINTERFACE_SRAM);
    }

    // Opens the first interface of the class, as the programs do.
    std::shared_ptr<kernel::FileObject> Open(std::uint32_t access = kGenericRead | kGenericWrite) {
        auto interfaces = Interfaces();
        // Records a failure and returns null, so the caller must check the pointer before using
        // it.
        if (interfaces.empty()) {
            ADD_FAILURE() << "no device interface is enabled";
            return nullptr;
        }
        std::shared_ptr<kernel::FileObject> file;
        // A failed open is recorded but does not end the test; the caller gets whatever is in
        // `file`.
        EXPECT_EQ(System().Open(interfaces.front(), access, kShareReadWrite, file), kStatusSuccess);
        return file;
    }

    // Two steps on the same file object: the position is set, then the read starts from it. The
    // buffer must have room for `length` bytes.
    kernel::IoResult ReadAt(kernel::FileObject& file, std::int64_t position, void* buffer,
                            std::uint32_t length) {
        System().SetPosition(file, position);
        return System().Read(file, buffer, length);
    }

    kernel::IoResult WriteAt(kernel::FileObject& file, std::int64_t position, const void* buffer,
                             std::uint32_t length) {
        System().SetPosition(file, position);
        return System().Write(file, buffer, length);
    }

    // Sends one control request. The input is taken by value because the call is given a plain
    // pointer into it, and empty buffers are passed as null.
    kernel::IoResult Control(kernel::FileObject& file, std::uint32_t code,
                             std::vector<std::uint8_t> input, std::uint32_t outputLength,
                             std::vector<std::uint8_t>* output = nullptr) {
        // The filler makes bytes that the request did not write recognisable.
        std::vector<std::uint8_t> out(outputLength, 0xCC);
        auto result = System().DeviceControl(file, code, input.empty() ? nullptr : input.data(),
                                             static_cast<std::uint32_t>(input.size()),
                                             out.empty() ? nullptr : out.data(), outputLength);
        // The whole buffer is handed over whatever the status or the reported count, so a test can
        // also check the bytes that should have stayed as they were.
        if (output != nullptr) {
            *output = out;
        }
        return result;
    }

    // The accesses the card saw while `action` ran, optionally of one space only.
    std::vector<Access> Record(const std::function<void()>& action) {
        Machine().Recorder().Start();
        // A fatal assertion inside the action leaves only the action, so Stop still runs; an
        // exception would skip it.
        action();
        return Machine().Recorder().Stop();
    }

    // Keeps the order of the accesses, so the result can be compared with an expected sequence.
    static std::vector<Access> OfSpace(const std::vector<Access>& accesses, Space space) {
        std::vector<Access> result;
        for (const Access& access : accesses) {
            if (access.space == space) {
                result.push_back(access);
            }
        }
        return result;
    }

    // Drops the reads and keeps the written values in order, from every space in the list. To look
    // at one space, filter with OfSpace first.
    static std::vector<std::uint32_t> WrittenValues(const std::vector<Access>& accesses) {
        std::vector<std::uint32_t> values;
        for (const Access& access : accesses) {
            if (access.direction == Direction::Write) {
                values.push_back(access.value);
            }
        }
        return values;
    }

    std::unique_ptr<TestMachine> machine_;
};

// Builds an expected access for comparison with recorded ones. The value may be left out for a
// read and is then 0.
inline Access Read(Space space, std::uint8_t width, std::uint32_t offset, std::uint32_t value = 0) {
    return Access{Direction::Read, space, width, 0, offset, value};
}

// Here the value has no default, so a test must say what it expects to be written.
inline Access Write(Space space, std::uint8_t width, std::uint32_t offset, std::uint32_t value) {
    return Access{Direction::Write, space, width, 0, offset, value};
}

} // namespace kestrel::testing
