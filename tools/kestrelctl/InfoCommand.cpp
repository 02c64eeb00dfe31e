// `kestrelctl info`: the identification of the first card, as text or JSON.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <Public.h>
#include <kernel/system.h>
#include <kestrel_win32.h>
#include <machine/machine.h>
#include <setupapi.h>

#include <DeviceClient.h>
#include <IfDevice.h>

#include "Commands.h"
#include "Console.h"
#include "FlashPart.h"
#include "JsonOutput.h"

namespace kestrel::tools {

namespace {

// The interface path of the first present device of the memory interface class, the device
// OpenDevice opens; empty when there is none. A PCI device's path names its vendor
// ("VEN_7D4B") and, in the instance part between the next two "#", its place on the bus.
std::u16string FirstInterfacePath() {
    // The result is a list handle that has to be destroyed on each path after this check, which is
    // why the steps below nest instead of returning early.
    const HDEVINFO hList = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hList == INVALID_HANDLE_VALUE)
        return {};
    std::u16string path;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    if (SetupDiEnumDeviceInterfaces(hList, nullptr, &GUID_DEVINTERFACE_SRAM, 0, &data)) {
        DWORD dwSize = 0;
        // Called without a buffer only to learn the size needed, so its failure is expected and
        // not checked. If it gives no size, dwSize stays 0 and the test below skips the empty
        // block.
        SetupDiGetDeviceInterfaceDetailW(hList, &data, nullptr, 0, &dwSize, nullptr);
        std::vector<BYTE> block(dwSize);
        auto* pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        // The block must hold at least the fixed structure before cbSize is written into it; with
        // a smaller size the path stays empty.
        if (dwSize >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            // cbSize is the size of the fixed structure, not of the whole block with the path
            // behind it; SetupAPI rejects other values.
            pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(hList, &data, pDetail, dwSize, nullptr, nullptr))
                path = pDetail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(hList);
    return path;
}

// Takes the four characters after "VEN_" as hexadecimal digits: "VEN_7D4B" gives "0x7D4B", the
// value 0x7D4B. A path without the mark, one that ends before the four digits (4 + 4 = 8
// characters from the mark), or text that is no number gives no vendor.
std::optional<std::uint16_t> VendorFromPath(const std::u16string& path) {
    const std::size_t at = path.find(u"VEN_");
    if (at == std::u16string::npos || at + 8 > path.size())
        return std::nullopt;
    std::string problem;
    const auto value = ParseNumber("0x" + ToUtf8(path.substr(at + 4, 4)), 0xFFFF, problem);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Reads the instance part as the card's index, which ProgIfForm uses to pick from the machine's
// cards. In a path like \\?\PCI#VEN_7D4B&DEV_0001#2#{class} the text between the second and third
// "#" is "2", so the result is 2.
std::optional<std::uint32_t> CardFromPath(const std::u16string& path) {
    // \\?\PCI#VEN_xxxx&DEV_xxxx#<instance>#{class}
    const std::size_t first = path.find(u'#');
    // A missing "#" is passed on as npos through both searches, so the single test of the third
    // one covers a path with too few parts, the empty path included.
    const std::size_t second = first == std::u16string::npos ? first : path.find(u'#', first + 1);
    const std::size_t third = second == std::u16string::npos ? second : path.find(u'#', second + 1);
    if (third == std::u16string::npos)
        return std::nullopt;
    std::string problem;
    const auto value =
        ParseNumber(ToUtf8(path.substr(second + 1, third - second - 1)), 0xFFFFFFFF, problem);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The driver's choice: the port form when the card has a port range (usable only when the
// card's port position lies inside it), else the register form when it has a register window.
std::optional<std::string> ProgIfForm(std::uint32_t cardIndex) {
    // Opening the machine or reading its cards can throw; the form then counts as unknown, and the
    // rest of the identification is still reported.
    try {
        const auto machine =
            kestrel::machine::Machine::Open(kestrel::machine::Machine::DefaultFolder());
        const auto cards = machine->Cards();
        // The index comes from the path's text, so it is checked against the cards the machine has
        // before it is used.
        if (cardIndex >= cards.size())
            return std::nullopt;
        kestrel::machine::Card& card = *cards[cardIndex];
        const kestrel::machine::Resource* port = nullptr;
        int memoryRanges = 0;
        for (const kestrel::machine::Resource& resource : card.TranslatedResources()) {
            if (resource.type == kestrel::machine::ResourceType::Port)
                port = &resource;
            else if (resource.type == kestrel::machine::ResourceType::Memory)
                ++memoryRanges;
        }
        // A port range decides the matter alone: when the position does not fit, the answer is
        // "none", even if the card also has two memory ranges.
        if (port != nullptr) {
            std::uint8_t position = 0;
            card.ReadConfig(0x41, &position, 1);
            // Position 0 means no port form, and the byte at the position must lie inside the
            // range: with a length of 8, position 7 passes (7 + 1 <= 8) and position 8 does not.
            return position >= 1 && position + 1u <= port->length ? "port" : "none";
        }
        // One memory range is not enough for a register window; it takes a second one.
        return memoryRanges >= 2 ? "register" : "none";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Pads with zeros to the given width but never cuts: Hex(0x1A, 4) is "001A", and a value with more
// digits keeps them all.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return text;
}

// The format function is called only with a value, so the formatters passed in need no case for an
// empty field.
template <typename T, typename F> std::string OrNa(const std::optional<T>& value, F format) {
    return value ? format(*value) : std::string("n/a");
}

} // namespace

// Collects what can be read, one field at a time: a read that fails leaves its field empty and
// does not stop the others. Both output forms depend on this, showing an empty field as "n/a" or
// null. Vendor and card index come from the interface path, the other values through the opened
// device, so the path must name the same device that CIfDevice opens.
DeviceInfo ReadDeviceInfo() {
    DeviceInfo info;
    const std::u16string path = FirstInterfacePath();
    CIfDevice device;
    if (device.m_hDevice == INVALID_HANDLE_VALUE)
        return info;
    info.present = true;
    info.vendorId = VendorFromPath(path);
    WORD wDeviceId = 0;
    // The supported flag is taken only together with a device identifier that was read; otherwise
    // both stay empty, which is not the same as "no".
    if (device.GetDeviceId(&wDeviceId)) {
        info.deviceId = wDeviceId;
        info.supported = device.m_bSupported != FALSE;
    }
    BYTE bVersion = 0;
    if (device.QueryFirmwareVersion(&bVersion))
        info.firmwareVersion = bVersion;
    const DWORD dwSize = GetMemorySize(device.m_hDevice);
    if (dwSize != INVALID_FILE_SIZE)
        info.memorySize = dwSize;
    if (const auto card = CardFromPath(path))
        info.progIfForm = ProgIfForm(*card);

    // Declared at function level so that the lock, once acquired, is held over both the ID read
    // and the protection read below.
    CUpdaterLock lock;
    BYTE abId[3] = {};
    const bool flashFree = lock.TryAcquire() != FALSE;
    if (!flashFree) {
        // Another program writes the flash: its ID is the one last read (an empty one would be
        // a new card to every dashboard), its protection is not known.
        info.jedecId = LastFlashId();
        PrintError(std::string_view("The flash ID is not read: " + lock.Problem() +
                                    (info.jedecId ? " The last known ID is shown." : "") + "\n"));
    } else if (device.FlashReadId(abId)) {
        info.jedecId = std::array<std::uint8_t, 3>{abId[0], abId[1], abId[2]};
        RememberFlashId(*info.jedecId);
    }
    // The status means something only from a flash that answers and is not busy.
    FlashProtection protection;
    // The order of the tests matters. When the lock was not acquired, jedecId may hold the
    // remembered ID, so flashFree comes first and keeps the flash from being asked. The status is
    // looked at only after ReadFlashProtection has succeeded in filling it in.
    if (flashFree && info.jedecId && !IsFlashIdAbsent(abId) &&
        ReadFlashProtection(device, *info.jedecId, protection) &&
        protection.status1 != FLASH_STATUS_ABSENT && (protection.status1 & FLASH_STATUS_BUSY) == 0)
        info.flashProtection = protection;
    return info;
}

// Prints the same lines for every card, and also when there is none, so the layout does not depend
// on which reads succeeded.
std::string FormatDeviceInfo(const DeviceInfo& info) {
    std::string text;
    // Labels are padded to 24 columns to align the values: "Vendor ID:" has 10 characters and gets
    // 14 spaces. The buffer takes 31 characters, so a longer label would be cut.
    auto line = [&text](const char* label, const std::string& value) {
        char head[32];
        std::snprintf(head, sizeof(head), "%-24s", label);
        text += head + value + "\n";
    };
    line("Vendor ID:", OrNa(info.vendorId, [](unsigned v) { return Hex(v, 4); }));
    line("Device ID:", OrNa(info.deviceId, [](unsigned v) { return Hex(v, 4); }));
    line("Firmware version:",
         OrNa(info.firmwareVersion, [](unsigned v) { return std::to_string(v); }));
    line("Memory size:",
         OrNa(info.memorySize, [](std::uint32_t v) { return std::to_string(v) + " bytes"; }));
    line("Supported by Plover:", OrNa(info.supported, [](bool v) { return v ? "yes" : "no"; }));
    line("Programming interface:", OrNa(info.progIfForm, [](const std::string& v) { return v; }));
    line("Flash JEDEC ID:", OrNa(info.jedecId, JedecText));
    line("Flash protection:", OrNa(info.flashProtection, ProtectionText));
    return text;
}

// Gives one text for each entry the driver reports. `machine show` reads GetLastError() straight
// after this call to tell whether the machine started, so nothing added after
// GetDeviceStartProblems() may change the last error.
std::vector<std::string> DeviceStartProblems() {
    std::vector<std::string> texts;
    for (const kestrel::win32::DeviceStartProblem& problem :
         kestrel::win32::GetDeviceStartProblems()) {
        std::string text = "Card " + std::to_string(problem.card);
        if (!problem.location.empty())
            text += " (" + problem.location + ")";
        // An entry without a failed step is a card that started; it can still carry a bus problem,
        // which is added after either wording.
        if (problem.step != kestrel::win32::PnpStep::None) {
            char failure[128];
            std::snprintf(
                failure, sizeof(failure), ": %s failed with status 0x%08X (error %u).",
                problem.step == kestrel::win32::PnpStep::DeviceAdd ? "EvtDriverDeviceAdd"
                                                                   : "EvtDevicePrepareHardware",
                static_cast<unsigned>(problem.status), static_cast<unsigned>(problem.error));
            text += failure;
        } else {
            text += ": started.";
        }
        if (!problem.busProblem.empty())
            text += " The bus refused: " + problem.busProblem + ".";
        texts.push_back(text);
    }
    return texts;
}

// Null when no system is running or its machine has no host bus scan, so callers test it. The scan
// stays the machine's own; callers only read it.
const kestrel::machine::HostBusScan* HostBusScanned() {
    kestrel::kernel::System* system = kestrel::kernel::System::Current();
    return system != nullptr ? system->Machine().HostScan() : nullptr;
}

Json HostBusJson(const kestrel::machine::HostBusScan& scan) {
    Json functions = Json::array();
    for (const kestrel::machine::ScannedFunction& function : scan.functions) {
        Json entry = Json::object();
        entry["address"] = function.address;
        entry["vendor_id"] = function.vendorId;
        entry["device_id"] = function.deviceId;
        entry["card"] = function.card;
        // The key is written even without a problem, as null, so that each function's entry has
        // the same fields.
        entry["problem"] = function.problem.empty() ? Json(nullptr) : Json(function.problem);
        functions.push_back(entry);
    }
    Json document = Json::object();
    document["root"] = scan.root.string();
    document["functions"] = functions;
    document["problem"] = scan.problem.empty() ? Json(nullptr) : Json(scan.problem);
    return document;
}

// Each key is present whatever could be read, with null for an unknown value, so a script can tell
// "unknown" from false or 0.
Json DeviceInfoJson(const DeviceInfo& info) {
    auto orNull = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    Json document = Json::object();
    document["vendor_id"] = orNull(info.vendorId);
    document["device_id"] = orNull(info.deviceId);
    document["firmware_version"] = orNull(info.firmwareVersion);
    document["memory_size"] = orNull(info.memorySize);
    document["supported"] = orNull(info.supported);
    document["prog_if_form"] = orNull(info.progIfForm);
    // Converted to text first, because the array itself would become a JSON list of three numbers.
    document["jedec_id"] = info.jedecId ? Json(JedecText(*info.jedecId)) : Json(nullptr);
    const std::optional<FlashProtection>& protection = info.flashProtection;
    document["flash_write_protected"] = protection ? Json(protection->Any()) : Json(nullptr);
    // Null both when the protection is unknown and when nothing is protected;
    // flash_write_protected tells the two apart, being null in the first case and false in the
    // second.
    document["flash_protected_range"] =
        protection && protection->Any()
            ? Json{{"address", protection->address}, {"length", protection->length}}
            : Json(nullptr);
    return document;
}

// Shows the identification first, even when no card is present, and then fails with the reasons.
// Only a missing device makes the command fail; a card with some fields unread still gives
// EXIT_OK.
int RunInfo() {
    const DeviceInfo info = ReadDeviceInfo();
    const kestrel::machine::HostBusScan* scan = HostBusScanned();
    if (JsonMode()) {
        // This assignment replaces the whole document, so host_bus can be added only after it.
        JsonDocument() = DeviceInfoJson(info);
        if (scan != nullptr)
            JsonDocument()["host_bus"] = HostBusJson(*scan);
    } else {
        std::fputs(FormatDeviceInfo(info).c_str(), stdout);
        // Flushed so that the table is out before any failure message that follows.
        std::fflush(stdout);
    }
    if (!info.present) {
        // The programs say only this; the tool adds why the driver started no device.
        std::string message(NO_SRAM_DEVICE);
        // A machine that could not start (its lock held too long, a broken configuration) is
        // the cause to name, not a missing card.
        if (const std::string failure = kestrel::win32::GetMachineStartFailure(); !failure.empty())
            message += " The machine cannot start: " + failure + ".";
        for (const std::string& problem : DeviceStartProblems())
            message += " " + problem;
        if (scan != nullptr) {
            message += " Scanned " + std::to_string(scan->functions.size()) + " PCI functions in " +
                       scan->root.string() + ".";
            if (!scan->problem.empty()) {
                std::string sentence = scan->problem;
                // The scan's problem text is made into a sentence here; the test for an empty text
                // above is what allows access to its first character. The cast to unsigned char is
                // needed because toupper is undefined for negative char values.
                sentence[0] =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
                message += " " + sentence + ".";
            }
        }
        return Fail(message);
    }
    return EXIT_OK;
}

} // namespace kestrel::tools
