// A second process on a test machine: opens the folder given and reads or writes one byte of
// the first card's module memory through the bus, printing what it read.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <machine/machine.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: machine_peer FOLDER read OFFSET | write OFFSET VALUE\n");
        return 2;
    }
    try {
        auto machine = kestrel::machine::Machine::Open(argv[1]);
        const std::string verb = argv[2];
        if (machine->Cards().empty()) {
            std::fprintf(stderr, "machine_peer: the machine has no card\n");
            return 1;
        }
        const auto memory = machine->Cards()[0]->TranslatedResources().at(0).start;
        const auto offset = std::stoul(argv[3], nullptr, 0);
        if (verb == "read") {
            std::printf("%u\n", machine->ReadMemory(memory + offset, 1));
            return 0;
        }
        if (verb == "write" && argc == 5) {
            machine->WriteMemory(memory + offset, 1, std::stoul(argv[4], nullptr, 0));
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "machine_peer: %s\n", error.what());
        return 1;
    }
    return 2;
}
