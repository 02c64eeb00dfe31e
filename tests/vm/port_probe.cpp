// Reads a stand-in device's first six I/O port bytes through the host bus's port path, as six
// 8-bit and three 16-bit reads: the station address of an rtl8139 in the virtual machine test.
#include <cstdio>
#include <exception>

#include <machine/machine.h>

// Takes the first port range of the machine's first card and prints its first six bytes twice,
// once from 1-byte reads and once from 2-byte reads, so that the two access widths can be
// compared. The exit code is 2 for a wrong argument count, 0 for success, and 1 for no card, no
// port range, a bus problem or an exception.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MACHINE-FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const auto machine = kestrel::machine::Machine::Open(argv[1]);
        if (machine->Cards().empty()) {
            std::fprintf(stderr, "no card: %s\n", machine->HostScan()->problem.c_str());
            return 1;
        }
        kestrel::machine::Card& card = *machine->Cards()[0];
        const kestrel::machine::Resource* ports = nullptr;
        for (const kestrel::machine::Resource& resource : card.TranslatedResources()) {
            if (resource.type == kestrel::machine::ResourceType::Port && ports == nullptr) {
                ports = &resource;
            }
        }
        if (ports == nullptr) {
            std::fprintf(stderr, "no port range: %s\n", card.BusProblem().c_str());
            return 1;
        }
        const auto base = static_cast<std::uint32_t>(ports->start);
        std::printf("MAC8 ");
        for (unsigned i = 0; i < 6; ++i) {
            std::printf(i == 0 ? "%02x" : ":%02x", machine->ReadPort(base + i, 1));
        }
        std::printf("\nMAC16 ");
        for (unsigned i = 0; i < 6; i += 2) {
            const std::uint32_t word = machine->ReadPort(base + i, 2);
            // The byte at the lower port is the low half of the word, so it is printed first:
            // 0x5452 comes out as 52:54, in the order of the MAC8 line.
            std::printf(i == 0 ? "%02x:%02x" : ":%02x:%02x", word & 0xFF, word >> 8);
        }
        std::printf("\n");
        // Both lines are already printed here; a problem the card reports still makes the run
        // fail.
        if (!card.BusProblem().empty()) {
            std::fprintf(stderr, "%s\n", card.BusProblem().c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
