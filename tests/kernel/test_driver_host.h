// The kernel tests' own driver module, loaded for a test, and test machines booted with it. Free
// of the kernel-mode headers, so that tests of the user-mode layers use it too.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include <guiddef.h>
#include <kernel/system.h>
#include <machine/machine.h>
#include <testing/test_machine.h>

#include "test_driver.h"

namespace kestrel::testing {

// The interface class the test driver registers.
inline constexpr GUID kTestInterfaceClass = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};

// A card with module memory of 4 KiB, a register window and a port range.
inline constexpr std::string_view kSmallCard = "[[card]]\nmemory_size = 4096\n";

class TestDriverHost : public ::testing::Test {
protected:
    TestDriverHost() {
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

    ~TestDriverHost() override {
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

    void* module_ = nullptr;
    TestDriverControl* control_ = nullptr;
    std::unique_ptr<TestMachine> machine_;
};

} // namespace kestrel::testing
