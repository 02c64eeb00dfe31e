// Kernel tests boot a test machine with the kernel tests' own driver module, whose control
// block shows what the driver saw; requests go through the I/O manager as user mode sends them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wdm.h>

#include <kernel/system.h>
#include <kernel/test_hooks.h>

#include "test_driver_host.h"

namespace kestrel::testing {

class KernelTest : public TestDriverHost {
protected:
    // Opens the device-th enabled device (in the order the devices were added).
    std::shared_ptr<kernel::FileObject> Open(std::uint32_t access = GENERIC_READ | GENERIC_WRITE,
                                             std::size_t device = 0) {
        const auto interfaces = System().EnabledInterfaces(kTestInterfaceClass);
        if (interfaces.size() <= device) {
            ADD_FAILURE() << "no device interface " << device << " is enabled";
            return nullptr;
        }
        std::shared_ptr<kernel::FileObject> file;
        EXPECT_EQ(
            System().Open(interfaces[device], access, FILE_SHARE_READ | FILE_SHARE_WRITE, file),
            STATUS_SUCCESS);
        return file;
    }
};

// Collects verifier reports instead of aborting, for the duration of a scope.
class VerifierReports {
public:
    VerifierReports() {
        previous_ = kernel::test::SetVerifierHandler(
            [this](const std::string& report) { reports_.push_back(report); });
    }
    ~VerifierReports() { kernel::test::SetVerifierHandler(previous_); }
    const std::vector<std::string>& Reports() const { return reports_; }

private:
    kernel::test::VerifierHandler previous_;
    std::vector<std::string> reports_;
};

} // namespace kestrel::testing
