// Kernel tests boot a test machine with the kernel tests' own driver module, whose control
// block shows what the driver saw; requests go through the I/O manager as user mode sends them.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <wdm.h>

#include <kernel/system.h>
#include <kernel/test_hooks.h>
#include <machine/machine.h>
#include <testing/test_machine.h>

#include "test_driver.h"

namespace kestrel::testing {

// The interface class the test driver registers.
inline constexpr GUID kTestInterfaceClass = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};

// A card with module memory of 4 KiB, a register window and a port range.
inline constexpr std::string_view kSmallCard = "[[card]]\nmemory_size = 4096\n";

class KernelTest : public ::testing::Test {
protected:
    KernelTest() {
        // Held open by the test, so that the control block outlives every boot of one test.
        module_ = ::dlopen(KESTREL_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        auto* control = reinterpret_cast<TestDriverControlFunction*>(
            ::dlsym(module_, "KestrelTestDriverControl"));
        control_ = control();
        ::setenv("KESTREL_DRIVER", KESTREL_TEST_DRIVER, 1);
    }

    ~KernelTest() override {
        kernel::System::Shutdown();
        ::unsetenv("KESTREL_DRIVER");
        ::unsetenv("KESTREL_TRACE");
        if (module_ != nullptr) {
            ::dlclose(module_);
        }
    }

    void Boot(std::string_view machineToml = kSmallCard) {
        machine_ = std::make_unique<TestMachine>(machineToml);
        kernel::System::Boot(machine_->Machine());
    }

    kernel::System& System() { return kernel::System::Get(); }
    machine::Machine& Machine() { return *machine_->Machine(); }
    TestDriverControl& Driver() { return *control_; }

    std::shared_ptr<kernel::FileObject> Open(std::uint32_t access = GENERIC_READ | GENERIC_WRITE) {
        const auto interfaces = System().EnabledInterfaces(kTestInterfaceClass);
        if (interfaces.empty()) {
            ADD_FAILURE() << "no device interface is enabled";
            return nullptr;
        }
        std::shared_ptr<kernel::FileObject> file;
        EXPECT_EQ(
            System().Open(interfaces.front(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, file),
            STATUS_SUCCESS);
        return file;
    }

    void* module_ = nullptr;
    TestDriverControl* control_ = nullptr;
    std::unique_ptr<TestMachine> machine_;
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
