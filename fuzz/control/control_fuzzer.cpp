// libFuzzer target for the requests a client can send: control codes with any buffer lengths,
// reads and writes at any position, information requests, through the I/O manager to the
// loaded driver on a test machine. Every buffer is a heap block of exactly the length given,
// so the address sanitizer sees any access past a caller's buffer, and no request may report
// more bytes than its buffer holds.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <Public.h>
#include <kernel/system.h>
#include <testing/test_machine.h>

namespace {

using kestrel::kernel::FileObject;
using kestrel::kernel::IoResult;
using kestrel::kernel::System;

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kMemorySize = 4096;

// A small card whose flash finishes every operation at once, with the given resources.
std::string Card(std::string_view resources) {
    return "[[card]]\nmemory_size = 4096\n" + std::string(resources) +
           std::string(kestrel::testing::kInstantFlash);
}

constexpr std::array<std::uint32_t, 6> kControlCodes = {
    IOCTL_SRAM_GET_FIRMWARE_VERSION, IOCTL_SRAM_GET_DEVICE_ID,    IOCTL_SRAM_ENABLE_PROG_IF,
    IOCTL_SRAM_DISABLE_PROG_IF,      IOCTL_SRAM_PROG_IF_TRANSFER, IOCTL_SRAM_SET_PROG_IF_OFFSET,
};

// The booted machine and, for every card, handles opened for reading and writing, for reading
// only and for writing only.
struct Session {
    std::unique_ptr<kestrel::testing::TestMachine> machine;
    std::vector<std::shared_ptr<FileObject>> files;

    // Three cards: the port form, the register form, and neither. One machine holds them all,
    // so the driver module stays loaded for the whole run (unloading it would take its
    // coverage counters away from under the fuzzer).
    Session() {
        machine = std::make_unique<kestrel::testing::TestMachine>(
            Card("") + Card("resources = [\"memory\", \"memory\"]\n") +
            Card("resources = [\"memory\"]\n"));
        System& system = System::Boot(machine->Machine());
        for (const std::u16string& path : system.EnabledInterfaces(GUID_DEVINTERFACE_SRAM)) {
            for (const std::uint32_t access :
                 {kGenericRead | kGenericWrite, kGenericRead, kGenericWrite}) {
                std::shared_ptr<FileObject> file;
                if (system.Open(path, access, 3, file) != 0)
                    std::abort();
                files.push_back(file);
            }
        }
        if (files.size() != 9)
            std::abort();
    }

    ~Session() {
        files.clear();
        System::Shutdown();
    }
};

// A caller's buffer of exactly `length` bytes, or none for a length of 0.
std::unique_ptr<std::uint8_t[]> Buffer(FuzzedDataProvider& input, std::uint32_t length) {
    if (length == 0)
        return nullptr;
    auto buffer = std::make_unique<std::uint8_t[]>(length);
    const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(length);
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    return buffer;
}

// No request reports more bytes than its buffer holds.
void CheckTransferred(const char* request, const IoResult& result, std::uint32_t length) {
    if (result.information <= length)
        return;
    std::fprintf(stderr, "%s: status 0x%08X reports %llu bytes for a buffer of %u\n", request,
                 static_cast<unsigned>(result.status),
                 static_cast<unsigned long long>(result.information), length);
    std::abort();
}

void SendOne(FuzzedDataProvider& input, System& system, FileObject& file) {
    switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: {
        const std::uint32_t code = input.ConsumeBool() ? input.PickValueInArray(kControlCodes)
                                                       : input.ConsumeIntegral<std::uint32_t>();
        const auto inputLength = input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
        const auto outputLength = input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
        const auto in = Buffer(input, inputLength);
        const auto out = Buffer(input, outputLength);
        // Setting the register offset reports its 2 input bytes when the caller gives no output
        // buffer, as the clients do; nothing is copied then.
        const std::uint32_t reportable =
            outputLength == 0 && code == IOCTL_SRAM_SET_PROG_IF_OFFSET ? 2 : outputLength;
        CheckTransferred(
            "control",
            system.DeviceControl(file, code, in.get(), inputLength, out.get(), outputLength),
            reportable);
        break;
    }
    case 1:
        system.SetPosition(file, input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(
                                                           -4, kMemorySize + 4)
                                                     : input.ConsumeIntegral<std::int64_t>());
        break;
    case 2: {
        const auto length = input.ConsumeIntegralInRange<std::uint32_t>(0, kMemorySize + 8);
        const auto buffer = Buffer(input, length);
        CheckTransferred("read", system.Read(file, buffer.get(), length), length);
        break;
    }
    case 3: {
        const auto length = input.ConsumeIntegralInRange<std::uint32_t>(0, kMemorySize + 8);
        const auto buffer = Buffer(input, length);
        CheckTransferred("write", system.Write(file, buffer.get(), length), length);
        break;
    }
    default: {
        const auto informationClass = input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
        const auto length = input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
        const auto buffer = Buffer(input, length);
        if (input.ConsumeBool())
            CheckTransferred("query information",
                             system.QueryInformation(file, informationClass, buffer.get(), length),
                             length);
        else
            system.SetInformation(file, informationClass, buffer.get(), length);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    FuzzedDataProvider input(data, size);
    System& system = System::Get();
    for (int request = 0; request < 64 && input.remaining_bytes() > 0; ++request) {
        FileObject& file =
            *session.files[input.ConsumeIntegralInRange<std::size_t>(0, session.files.size() - 1)];
        SendOne(input, system, file);
    }
    return 0;
}
