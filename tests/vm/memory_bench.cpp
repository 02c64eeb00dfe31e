// The module memory read and written through the driver against memcpy from and into a mapping
// of the same memory, and 1-byte read requests per second. Run on a machine folder
// (KESTREL_MACHINE) with the file that holds its memory: the BAR's resource file of a card on the
// host bus, or the simulated card's card0-memory.bin.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <DeviceClient.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best time of each body over rounds in which they take turns, so that a load that comes
// and goes on the computer (or on the emulator's host) falls on both alike.
template <typename F, typename G>
std::pair<double, double> BestOfTurns(int rounds, F one, G other) {
    double bestOne = 1e9;
    double bestOther = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        one();
        bestOne = std::min(bestOne, Seconds(start));
        start = Clock::now();
        other();
        bestOther = std::min(bestOther, Seconds(start));
    }
    return {bestOne, bestOther};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MEMORY-FILE\n", argv[0]);
        return 2;
    }
    constexpr DWORD kSize = 512u << 10;
    const HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "No SRAM device present.\n");
        return 1;
    }
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    void* mapped =
        fd < 0 ? MAP_FAILED : ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> buffer(kSize);
    std::vector<unsigned char> pattern(kSize);
    std::memcpy(pattern.data(), mapped, kSize);
    bool ok = true;
    constexpr int kRounds = 15;
    const auto [readDriver, readCopy] = BestOfTurns(
        kRounds,
        [&] {
            DWORD read = 0;
            ok = ok && ReadMemory(device, 0, buffer.data(), kSize, &read) && read == kSize;
        },
        [&] { std::memcpy(buffer.data(), mapped, kSize); });
    const auto [writeDriver, writeCopy] = BestOfTurns(
        kRounds,
        [&] {
            DWORD written = 0;
            ok = ok && WriteMemory(device, 0, pattern.data(), kSize, &written) && written == kSize;
        },
        [&] { std::memcpy(mapped, pattern.data(), kSize); });
    long requests = 0;
    const auto start = Clock::now();
    while (ok && Seconds(start) < 1.0) {
        for (int i = 0; i < 1000; ++i) {
            DWORD read = 0;
            ok = ok && ReadMemory(device, i, buffer.data(), 1, &read) && read == 1;
        }
        requests += 1000;
    }
    const double elapsed = Seconds(start);
    if (!ok) {
        std::fprintf(stderr, "a transfer through the driver failed\n");
        return 1;
    }
    const auto rate = [](double seconds) { return kSize / seconds / 1e6; };
    std::printf("BENCH 512 KiB read through the driver: %.1f MB/s; memcpy from the mapping: %.1f "
                "MB/s; ratio %.2f\n",
                rate(readDriver), rate(readCopy), readCopy / readDriver);
    std::printf("BENCH 512 KiB written through the driver: %.1f MB/s; memcpy into the mapping: "
                "%.1f MB/s; ratio %.2f\n",
                rate(writeDriver), rate(writeCopy), writeCopy / writeDriver);
    std::printf("BENCH 1-byte read requests: %.0f/s\n", requests / elapsed);
    ::munmap(mapped, kSize);
    ::close(fd);
    CloseHandle(device);
    return 0;
}
