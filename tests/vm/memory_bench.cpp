// The module memory through the driver against memcpy from a mapping of the same memory, and
// 1-byte read requests per second. Run on a machine folder (KESTREL_MACHINE) with the file
// that holds its memory: the BAR's resource file of a card on the host bus, or the simulated
// card's card0-memory.bin.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <DeviceClient.h>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> double BestSeconds(int runs, F body) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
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
    bool ok = true;
    const double driver = BestSeconds(5, [&] {
        DWORD read = 0;
        ok = ok && ReadMemory(device, 0, buffer.data(), kSize, &read) && read == kSize;
    });
    const double copy = BestSeconds(5, [&] { std::memcpy(buffer.data(), mapped, kSize); });
    long requests = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (ok && elapsed < 1.0) {
        for (int i = 0; i < 1000; ++i) {
            DWORD read = 0;
            ok = ok && ReadMemory(device, i, buffer.data(), 1, &read) && read == 1;
        }
        requests += 1000;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!ok) {
        std::fprintf(stderr, "a read through the driver failed\n");
        return 1;
    }
    std::printf("BENCH 512 KiB through the driver: %.1f MB/s; memcpy from the mapping: %.1f "
                "MB/s; ratio %.2f; 1-byte requests: %.0f/s\n",
                kSize / driver / 1e6, kSize / copy / 1e6, copy / driver, requests / elapsed);
    ::munmap(mapped, kSize);
    ::close(fd);
    CloseHandle(device);
    return 0;
}
