// `kestrelctl test march`: a March test of the module memory through the driver, its failing
// addresses on standard output.
#include <DeviceClient.h>
#include <MarchTest.h>

#include "CStringText.h"
#include "Commands.h"
#include "Console.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

MARCH_ALGORITHM AlgorithmOf(const std::string& name) {
    if (name == "b")
        return MARCH_B;
    if (name == "ss")
        return MARCH_SS;
    return MARCH_C_MINUS;
}

} // namespace

int RunMarchTest(const MarchOptions& options) {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    CMarchTest test(device, AlgorithmOf(options.algorithm), options.width / 8);
    const BOOL bDone = test.Run([] { return StopRequested(); });
    if (test.CellCount() != 0) {
        PrintOut(TextOf(test.Title()));
        PrintOut(u"\n");
    }
    PrintOut(TextOf(test.Failures().Format(options.width / 8)));
    if (!bDone)
        return Fail(TextOf(test.ErrorText()));
    if (test.Failures().Count() != 0)
        return Fail(TextOf(test.Summary()));
    PrintOut(TextOf(test.Summary()));
    PrintOut(u"\n");
    return EXIT_OK;
}

} // namespace kestrel::tools
