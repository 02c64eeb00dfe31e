// SetupAPI: device information sets holding a snapshot of the enabled device interfaces of a
// class, in the order the machine created their devices.
#include <atomic>
#include <cstring>
#include <vector>

#include <kestrel_win32.h>
#include <machine/machine.h>
#include <setupapi.h>

#include "files.h"

namespace kestrel::win32 {

namespace {

// Callers take one path through this code: SetupDiGetClassDevsW copies the interface paths of a
// class into a DeviceInfoSet, SetupDiEnumDeviceInterfaces hands out a token for one position, and
// SetupDiGetDeviceInterfaceDetailW turns that token back into a path. The paths are copied once
// and not refreshed, so positions stay valid until SetupDiDestroyDeviceInfoList removes the
// handle. GetDeviceStartProblems stands apart and reports cards whose start or bus went wrong.
class DeviceInfoSet : public KernelObject {
public:
    DeviceInfoSet(const GUID& interfaceClass, std::vector<std::u16string> paths)
        : KernelObject(ObjectKind::DeviceInfoSet), interfaceClass_(interfaceClass),
          paths_(std::move(paths)), serial_(nextSerial_.fetch_add(1) & 0x7fffffffu) {}

    const GUID& InterfaceClass() const { return interfaceClass_; }
    const std::vector<std::u16string>& Paths() const { return paths_; }

    // The interface data's Reserved field names the set and the member, so that data from
    // another set is refused.
    ULONG_PTR Token(std::size_t index) const {
        // Serial in the upper half, position in the lower: serial 3 and index 2 give 0x300000002.
        // The serial is masked to 31 bits, so the token's top bit stays clear.
        return (static_cast<ULONG_PTR>(serial_) << 32) | static_cast<ULONG_PTR>(index);
    }
    std::optional<std::size_t> IndexOf(ULONG_PTR token) const {
        // Both halves must fit. A token made by the set with serial 3 fails in the set with serial
        // 4 even where the index exists in both, and an empty set refuses all tokens. Callers may
        // therefore index Paths() with the result unchecked.
        if ((token >> 32) != serial_ || (token & 0xffffffffu) >= paths_.size()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(token & 0xffffffffu);
    }

private:
    static inline std::atomic<std::uint32_t> nextSerial_{1};
    GUID interfaceClass_;
    std::vector<std::u16string> paths_;
    std::uint32_t serial_;
};

// The fixed size includes the structure's one-character array and padding, so the path starts
// before it ends. Size checks use the first constant, the copy uses the second.
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr DWORD kDevicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

} // namespace

// Walks the cards in machine order, where the position also serves as the key for StartStatus.
// With no running system the list is empty and the last error is not cleared here, unlike at the
// normal end.
std::vector<DeviceStartProblem> GetDeviceStartProblems() {
    std::vector<DeviceStartProblem> problems;
    kernel::System* system = RunningSystem();
    if (system == nullptr) {
        return problems;
    }
    const auto cards = system->Machine().Cards();
    for (DWORD card = 0; card < cards.size(); ++card) {
        const kernel::DeviceStartStatus start = system->StartStatus(card);
        std::string busProblem = cards[card]->BusProblem();
        // A card is reported for either reason alone: a failed start step, or a bus problem
        // although the start succeeded.
        if (start.failedStep == kernel::PnpStep::None && busProblem.empty()) {
            continue;
        }
        // Failures other than DeviceAdd are all reported as PrepareHardware. None remains for a
        // card listed only for its bus problem, and its Win32 error is then 0.
        const PnpStep step = start.failedStep == kernel::PnpStep::None ? PnpStep::None
                             : start.failedStep == kernel::PnpStep::DeviceAdd
                                 ? PnpStep::DeviceAdd
                                 : PnpStep::PrepareHardware;
        problems.push_back({card, step, static_cast<LONG>(start.status),
                            step == PnpStep::None ? 0 : Win32ErrorFromStatus(start.status),
                            cards[card]->Location(), std::move(busProblem)});
    }
    SetLastError(ERROR_SUCCESS);
    return problems;
}

} // namespace kestrel::win32

using namespace kestrel::win32;
namespace kernel = kestrel::kernel;

// Failure is INVALID_HANDLE_VALUE, not null. A request that is valid but matches nothing still
// yields a real handle to an empty set, which the caller must destroy too.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    constexpr DWORD kKnownFlags =
        DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    if ((Flags & ~kKnownFlags) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only device interfaces of one class are known; every other kind of set is empty. Only
    // enabled interfaces exist here, so DIGCF_PRESENT changes nothing, and no device has an
    // instance ID that an enumerator filter could match.
    std::vector<std::u16string> paths;
    GUID interfaceClass{};
    // ClassGuid may be null only together with DIGCF_ALLCLASSES, which makes this false, so the
    // dereference below never meets a null pointer.
    const bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) && !(Flags & DIGCF_ALLCLASSES);
    if (interfaces) {
        interfaceClass = *ClassGuid;
        if (Enumerator == nullptr) {
            kernel::System* system = RunningSystem();
            if (system == nullptr) {
                return INVALID_HANDLE_VALUE;
            }
            paths = system->EnabledInterfaces(interfaceClass);
        }
    }
    const HANDLE set = HandleTable::Instance().Insert(
        std::make_shared<DeviceInfoSet>(interfaceClass, std::move(paths)));
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    // The parameter hides the class of the same name, hence the fully qualified type.
    const auto set =
        Lookup<::kestrel::win32::DeviceInfoSet>(DeviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    // The sets hold no device information elements, so none can narrow the enumeration.
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInfoData != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // MemberIndex counts from 0. With two paths, 0 and 1 succeed and 2 ends the caller's loop with
    // ERROR_NO_MORE_ITEMS; asking for a class other than the set's own looks the same as reaching
    // the end.
    if (!(*InterfaceClassGuid == set->InterfaceClass()) || MemberIndex >= set->Paths().size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    DeviceInterfaceData->InterfaceClassGuid = set->InterfaceClass();
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = set->Token(MemberIndex);
    return TRUE;
}

// Meant to be called twice: first with no block and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but fills RequiredSize, then with a block of that size. All arguments
// are checked before the first output is written.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    const auto set =
        Lookup<::kestrel::win32::DeviceInfoSet>(DeviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    if (DeviceInterfaceData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    const auto index = set->IndexOf(DeviceInterfaceData->Reserved);
    if (!index) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A block needs room for its fixed part and must say, in cbSize, that it is one; no block
    // comes with a size of 0.
    if (DeviceInterfaceDetailData == nullptr ? DeviceInterfaceDetailDataSize != 0
                                             : DeviceInterfaceDetailDataSize < kDetailFixedSize) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInterfaceDetailData != nullptr) {
        DWORD cbSize = 0;
        // cbSize is the block's first field and holds the size of the fixed part, not of the whole
        // buffer.
        std::memcpy(&cbSize, DeviceInterfaceDetailData, sizeof cbSize);
        if (cbSize != kDetailFixedSize) {
            return Fail(ERROR_INVALID_USER_BUFFER);
        }
    }
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }

    const std::u16string& path = set->Paths()[*index];
    // Bytes, terminator included: with the path at offset 4, a 10-character path needs 4 + 11 * 2
    // = 26.
    const DWORD required =
        kDevicePathOffset + static_cast<DWORD>((path.size() + 1) * sizeof(char16_t));
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* bytes = reinterpret_cast<unsigned char*>(DeviceInterfaceDetailData);
    std::memcpy(bytes + kDevicePathOffset, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    if (DeviceInfoData != nullptr) {
        // No device setup classes exist here: the element names the device by its position.
        DeviceInfoData->ClassGuid = GUID{};
        // Counted from 1, so the first device gets 1 and none gets 0.
        DeviceInfoData->DevInst = static_cast<DWORD>(*index + 1);
        DeviceInfoData->Reserved = 0;
    }
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // The lookup comes first so that a handle of another kind is refused instead of being removed
    // from the shared table.
    if (Lookup<::kestrel::win32::DeviceInfoSet>(DeviceInfoSet, ObjectKind::DeviceInfoSet) ==
        nullptr) {
        return FALSE;
    }
    HandleTable::Instance().Remove(DeviceInfoSet);
    return TRUE;
}
