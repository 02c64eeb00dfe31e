// The register accessors' path to the machine. Device memory is mapped into a window of system
// space; plain module memory lies in the window's direct part, backed by the card's own memory,
// so an access there is one load or store. Everything else goes to the machine's bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include <bus/port_bus.h>

namespace kestrel::kernel::hal {

// Where the direct part of the mapping window lies, whether a run of accesses there may move as
// one block copy (plain memory; on a real bus every access stays its own cycle), the machine's
// recorder switch (while the recorder runs, every access goes to the bus so that it is recorded)
// and the machine's port bus.
struct FastPath {
    std::uintptr_t directBase = 0;
    std::uintptr_t directSize = 0;
    bool blockCopies = true;
    std::atomic<const std::atomic<bool>*> recording{nullptr};
    std::atomic<bus::PortBus*> ports{nullptr}; // the attached machine; null while none runs
};

extern FastPath fastPath;

// The bus path for an address of the mapping window (any part).
std::uint32_t ReadRegisterSlow(std::uintptr_t address, unsigned width);
void WriteRegisterSlow(std::uintptr_t address, unsigned width, std::uint32_t value);
// Port accesses with no machine running: reported; a read returns all ones.
std::uint32_t ReadPortWithoutMachine(unsigned width);
void WritePortWithoutMachine();

// Inline, so that a driver's port access is one call, into the machine.
inline std::uint32_t ReadPort(std::uintptr_t port, unsigned width) {
    if (bus::PortBus* ports = fastPath.ports.load(std::memory_order_acquire)) [[likely]] {
        return ports->ReadPort(static_cast<std::uint32_t>(port), width);
    }
    return ReadPortWithoutMachine(width);
}

inline void WritePort(std::uintptr_t port, unsigned width, std::uint32_t value) {
    if (bus::PortBus* ports = fastPath.ports.load(std::memory_order_acquire)) [[likely]] {
        ports->WritePort(static_cast<std::uint32_t>(port), width, value);
        return;
    }
    WritePortWithoutMachine();
}

inline bool IsDirect(std::uintptr_t address) {
    return address - fastPath.directBase < fastPath.directSize &&
           !fastPath.recording.load(std::memory_order_relaxed)->load(std::memory_order_relaxed);
}

// T at any alignment, for the one load or store of an unaligned access.
template <typename T> using Unaligned [[gnu::aligned(1)]] = T;

// One bus cycle of the value's width, never split or widened. Aligned accesses are single
// atomic loads and stores, as a bus cycle is; the card also accepts unaligned ones, one load or
// store each as well.
template <typename T> inline T ReadRegister(const volatile T* registerAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(registerAddress);
    if (IsDirect(address)) {
        if (address % sizeof(T) == 0) {
            return __atomic_load_n(reinterpret_cast<const volatile T*>(address), __ATOMIC_RELAXED);
        }
        return *reinterpret_cast<const volatile Unaligned<T>*>(address);
    }
    return static_cast<T>(ReadRegisterSlow(address, sizeof(T)));
}

template <typename T> inline void WriteRegister(volatile T* registerAddress, T value) {
    const auto address = reinterpret_cast<std::uintptr_t>(registerAddress);
    if (IsDirect(address)) {
        if (address % sizeof(T) == 0) {
            __atomic_store_n(reinterpret_cast<volatile T*>(address), value, __ATOMIC_RELAXED);
        } else {
            *reinterpret_cast<volatile Unaligned<T>*>(address) = value;
        }
        return;
    }
    WriteRegisterSlow(address, sizeof(T), value);
}

// Count bus cycles of T's width at ascending addresses from registerAddress, moved to or from a
// buffer of any alignment, as the platform's string-instruction accessors do. A range wholly in
// the direct part of the window, with no recorder running, is checked once: on plain memory the
// cycles collapse into one block copy; on a real bus each stays its own load or store of T's
// width, in a loop with nothing else in it.
inline bool IsDirectRange(std::uintptr_t address, std::size_t bytes) {
    return bytes <= fastPath.directSize && IsDirect(address) &&
           address - fastPath.directBase <= fastPath.directSize - bytes;
}

template <typename T>
inline void ReadEachCycle(std::uintptr_t address, unsigned char* bytes, std::size_t count) {
    if (address % sizeof(T) == 0) {
        const auto* from = reinterpret_cast<const volatile T*>(address);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < count; ++i) {
            const T value = __atomic_load_n(from + i, __ATOMIC_RELAXED);
            std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
        }
        return;
    }
    // Spelled out: `auto` would drop the alias's alignment and assume an aligned T.
    const volatile Unaligned<T>* from = reinterpret_cast<const volatile Unaligned<T>*>(address);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < count; ++i) {
        const T value = from[i];
        std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
    }
}

template <typename T>
inline void WriteEachCycle(std::uintptr_t address, const unsigned char* bytes, std::size_t count) {
    if (address % sizeof(T) == 0) {
        auto* to = reinterpret_cast<volatile T*>(address);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < count; ++i) {
            T value;
            std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
            __atomic_store_n(to + i, value, __ATOMIC_RELAXED);
        }
        return;
    }
    volatile Unaligned<T>* to = reinterpret_cast<volatile Unaligned<T>*>(address);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        to[i] = value;
    }
}

template <typename T>
inline void ReadRegisterBuffer(const volatile T* registerAddress, T* buffer, std::size_t count) {
    const auto address = reinterpret_cast<std::uintptr_t>(registerAddress);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    if (IsDirectRange(address, count * sizeof(T))) {
        if (fastPath.blockCopies) {
            std::memcpy(bytes, reinterpret_cast<const void*>(address), count * sizeof(T));
        } else {
            ReadEachCycle<T>(address, bytes, count);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const T value = ReadRegister(registerAddress + i);
        std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
    }
}

template <typename T>
inline void WriteRegisterBuffer(volatile T* registerAddress, const T* buffer, std::size_t count) {
    const auto address = reinterpret_cast<std::uintptr_t>(registerAddress);
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    if (IsDirectRange(address, count * sizeof(T))) {
        if (fastPath.blockCopies) {
            std::memcpy(reinterpret_cast<void*>(address), bytes, count * sizeof(T));
        } else {
            WriteEachCycle<T>(address, bytes, count);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        WriteRegister(registerAddress + i, value);
    }
}

} // namespace kestrel::kernel::hal
