// Helper process of the named-mutex tests: creates the named mutex given as its argument,
// owned, reports "created <last error>", and keeps it until its standard input closes.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    std::u16string name;
    for (const char* c = argv[1]; *c != 0; ++c) {
        name += static_cast<char16_t>(*c);
    }
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    std::printf("created %lu\n",
                static_cast<unsigned long>(mutex == nullptr ? 0xFFFFFFFF : GetLastError()));
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
