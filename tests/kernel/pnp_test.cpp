// Driver loading and Plug and Play: the callback sequence, resource lists, restart and
// removal, cleanup order, and failures of device creation.
#include "kernel_fixture.h"

namespace kestrel::testing {
namespace {

using Events = std::vector<std::string>;
using kernel::test::DeviceState;

class PnpTest : public KernelTest {};

TEST_F(PnpTest, BootAddsPreparesAndEnablesEveryCardThenShutdownUndoesIt) {
    // Joining the text twice describes two cards, which become devices 0 and 1 in that order.
    Boot(std::string(kSmallCard) + std::string(kSmallCard));
    // The first card goes all the way to D0 before the second is added. One entry event plus three
    // per card makes the seven events that the offsets below skip.
    EXPECT_EQ(Driver().Events(),
              (Events{"entry", "add", "prepare", "D0 entry", "add", "prepare", "D0 entry"}));
    const auto interfaces = System().EnabledInterfaces(kTestInterfaceClass);
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_NE(interfaces[0].find(u"#0#"), std::u16string::npos);
    EXPECT_NE(interfaces[1].find(u"#1#"), std::u16string::npos);
    // The driver drops the reference it gets from its bus interface query during device add, so
    // none may remain once the machine is up.
    EXPECT_EQ(kernel::test::BusInterfaceReferences(0), 0);

    auto file = Open();
    kernel::System::Shutdown();
    // Removal: the queue's cleanup before the device's; the driver object goes last.
    const Events expected = {"D0 exit final", "release", "queue cleanup", "device cleanup"};
    Events events = Driver().Events();
    // Seven boot events, four removal events for each of two devices and one driver cleanup make
    // at least 16. Without this check the iterators below could run past the end.
    ASSERT_GE(events.size(), 7u + 2 * expected.size() + 1);
    EXPECT_EQ(Events(events.begin() + 7, events.begin() + 11), expected);
    EXPECT_EQ(events.back(), "driver cleanup");
    // The file object outlives the system; its requests fail.
    std::uint8_t byte = 0;
    EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpTest, ResourceListsKeepTheirOrderAndMissingDescriptorsGiveNull) {
    Boot("[[card]]\nresources = [\"port\", \"memory\", \"unavailable\", \"interrupt\", "
         "\"memory\"]\n");
    // The unavailable resource keeps its index: the driver gets a null descriptor there and logs
    // "missing", and the entries after it do not move up.
    EXPECT_EQ(Driver().descriptors,
              (std::vector<std::string>{"port", "memory", "missing", "interrupt", "memory"}));
}

TEST_F(PnpTest, RestartReleasesAndPreparesAgain) {
    Boot();
    auto file = Open();
    ASSERT_EQ(kernel::test::RestartDevice(0), STATUS_SUCCESS);
    const Events events = Driver().Events();
    ASSERT_GE(events.size(), 4u);
    // The first four events are from boot. A restart gives a plain "D0 exit" and no cleanup
    // events, because the device object survives; that is also why the file opened earlier still
    // works.
    EXPECT_EQ(Events(events.begin() + 4, events.end()),
              (Events{"D0 exit", "release", "prepare", "D0 entry"}));
    EXPECT_EQ(kernel::test::QueryDevice(0).state, DeviceState::Prepared);
    std::uint8_t byte = 0;
    EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_SUCCESS);
}

TEST_F(PnpTest, RemovedDeviceRefusesRequestsAndCanBeAddedAgain) {
    Boot();
    auto file = Open();
    kernel::test::RemoveDevice(0);
    EXPECT_EQ(kernel::test::QueryDevice(0).state, DeviceState::Removed);
    EXPECT_TRUE(System().EnabledInterfaces(kTestInterfaceClass).empty());
    std::uint8_t byte = 0;
    EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_NO_SUCH_DEVICE);
    // On a live device the framework completes a zero-length read with success, so a removed
    // device has to be detected before that shortcut.
    EXPECT_EQ(System().Read(*file, &byte, 0).status, STATUS_NO_SUCH_DEVICE);
    FILE_STANDARD_INFORMATION standard;
    EXPECT_EQ(System()
                  .QueryInformation(*file, FileStandardInformation, &standard, sizeof(standard))
                  .status,
              STATUS_NO_SUCH_DEVICE);

    ASSERT_EQ(kernel::test::AddDevice(0), STATUS_SUCCESS);
    auto again = Open();
    EXPECT_EQ(System().Read(*again, &byte, 1).status, STATUS_SUCCESS);
    // The old file stays bound to the removed device even though device 0 is back; callers have to
    // open it again.
    EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpTest, FailedDeviceCreationLeavesNoDevice) {
    struct Case {
        const char* name;
        std::string machine;
        kernel::test::Routine routine;
        NTSTATUS injected;
        NTSTATUS expected;
    };
    // The first three rows inject a failure into one framework call made during device add. The
    // last uses Routine::Count to mean no injection and gets its failure from the machine
    // description.
    const Case cases[] = {
        {"device create", std::string(kSmallCard), kernel::test::Routine::WdfDeviceCreate,
         STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {"queue create", std::string(kSmallCard), kernel::test::Routine::WdfIoQueueCreate,
         STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {"interface", std::string(kSmallCard),
         kernel::test::Routine::WdfDeviceCreateDeviceInterface, STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"bus interface", std::string(kSmallCard) + "bus_interface_at_add = false\n",
         kernel::test::Routine::Count, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.routine != kernel::test::Routine::Count) {
            // Must be armed before Boot, since device add runs inside it.
            kernel::test::FailNextCall(c.routine, c.injected);
        }
        Boot(c.machine);
        const kernel::test::DeviceInfo info = kernel::test::QueryDevice(0);
        EXPECT_EQ(info.state, DeviceState::Failed);
        EXPECT_EQ(info.status, c.expected);
        // The driver creates its interface before its queue, so in the "queue create" row the
        // interface already exists when the add fails and still must not be listed.
        EXPECT_TRUE(System().EnabledInterfaces(kTestInterfaceClass).empty());
        // Each row boots its own machine, so the previous one has to be shut down first.
        kernel::System::Shutdown();
    }
}

TEST_F(PnpTest, DriverThatFailsToCreateItsObjectDoesNotLoad) {
    kernel::test::FailNextCall(kernel::test::Routine::WdfDriverCreate, STATUS_UNSUCCESSFUL);
    auto machine = std::make_unique<TestMachine>(kSmallCard);
    // Calls System::Boot directly so that the exception reaches the test. DriverEntry returns the
    // status of WdfDriverCreate, so the injected failure becomes the result of loading the driver.
    EXPECT_THROW(kernel::System::Boot(machine->Machine()), std::runtime_error);
    EXPECT_FALSE(kernel::System::Running());
}

TEST_F(PnpTest, MissingDriverModuleIsAClearError) {
    ::setenv("KESTREL_DRIVER", "/nonexistent/kestrel.so", 1);
    auto machine = std::make_unique<TestMachine>(kSmallCard);
    // A try block is used because the message is checked too: it has to name the module path that
    // could not be loaded.
    try {
        kernel::System::Boot(machine->Machine());
        ADD_FAILURE() << "booted without a driver";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/kestrel.so"), std::string::npos);
    }
}

} // namespace
} // namespace kestrel::testing
