// The self-test's retention step: the memory's contents saved, a pattern written, the machine
// powered off and on, the pattern checked, and the contents restored.
#include <memory>
#include <new>

#include <DeviceClient.h>

#include "CStringText.h"
#include "Console.h"
#include "Retention.h"

namespace kestrel::tools {

namespace {

// Writes back what was saved and reads it again.
SelfTestCheck Restore(const BYTE* pSaved, DWORD dwSize) {
    const CDeviceHandle device;
    const std::unique_ptr<BYTE[]> check(new (std::nothrow) BYTE[dwSize]);
    DWORD dwWritten = 0;
    DWORD dwRead = 0;
    if (!check || !WriteMemory(device, 0, pSaved, dwSize, &dwWritten) || dwWritten != dwSize)
        return {false, "contents restored and read back", WithLastError("Can not write to SRAM.")};
    // A short read counts as a failure, and the order of the conditions keeps std::equal away from
    // bytes that were not read.
    const bool same = ReadMemory(device, 0, check.get(), dwSize, &dwRead) && dwRead == dwSize &&
                      std::equal(pSaved, pSaved + dwSize, check.get());
    return {same, "contents restored and read back",
            same ? "" : "The memory does not hold the saved contents."};
}

} // namespace

std::vector<SelfTestCheck> RunRetentionSelfTest() {
    std::vector<SelfTestCheck> checks;
    // This computer's power is not a self-test's to cycle: nothing is changed, and the step
    // fails rather than pass without a power cycle.
    if (MachineIsThisComputer()) {
        checks.push_back({false, "pattern kept over a power cycle",
                          "A self-test does not power this computer off. Run `kestrelctl test "
                          "retention write`, power the computer off and on again, then run "
                          "`kestrelctl test retention verify`."});
        return checks;
    }
    RETENTION_RECORD record{};
    // Declared outside the block below, like the record, because both are needed again after the
    // power cycle, when the first device handle is gone.
    std::unique_ptr<BYTE[]> saved;
    {
        const CDeviceHandle device;
        const DWORD dwSize = GetMemorySize(device);
        // INVALID_FILE_SIZE marks a failed query; a size of zero is refused as well, since it
        // leaves nothing to test.
        if (dwSize == INVALID_FILE_SIZE || dwSize == 0) {
            checks.push_back({false, "memory size", WithLastError("Error reading SRAM size.")});
            return checks;
        }
        saved.reset(new (std::nothrow) BYTE[dwSize]);
        DWORD dwRead = 0;
        const bool read =
            saved && ReadMemory(device, 0, saved.get(), dwSize, &dwRead) && dwRead == dwSize;
        checks.push_back({read, "contents saved (" + std::to_string(dwSize) + " bytes)",
                          read ? "" : WithLastError("Can not read SRAM.")});
        // Nothing has been written yet, so without a complete copy the step can end here with the
        // memory unchanged.
        if (!read)
            return checks;
        CString strError;
        const bool written =
            WriteRetentionPattern(device, NewRetentionSeed(), record, strError) != FALSE;
        checks.push_back({written, "pattern written", ToUtf8(TextOf(strError))});
        if (!written) {
            // A failed pattern write may already have changed part of the memory, so the saved
            // bytes go back before returning.
            checks.push_back(Restore(saved.get(), dwSize));
            return checks;
        }
    }

    // The block above has ended, so its device handle is destroyed before the power goes off; the
    // check opens a new one.
    PowerCycleMachine();

    {
        const CDeviceHandle device;
        RETENTION_RESULT result;
        CString strError;
        const bool verified = VerifyRetentionPattern(device, record, result, strError) != FALSE;
        // Verifying can succeed and still find losses: with one bit lost, `verified` is true but
        // `kept` is false, and the detail lists the bytes.
        const bool kept = verified && result.ullBitsLost == 0;
        std::string detail = ToUtf8(TextOf(strError));
        if (verified) {
            detail = ToUtf8(TextOf(result.bytes.Format(1))) +
                     ToUtf8(TextOf(RetentionSummary(record, result)));
        }
        checks.push_back({kept, "pattern kept over a power cycle", detail});
    }
    // Runs whether or not the pattern was kept. The record's size must equal the size `saved` was
    // allocated with, because Restore reads that many bytes from it.
    checks.push_back(Restore(saved.get(), record.dwSize));
    return checks;
}

} // namespace kestrel::tools
