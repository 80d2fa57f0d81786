// The Windows backend over the fake kernel driver, for what the device
// scenarios do not reach: the exact arguments of its device calls, the bus
// walk's edge cases, discovery's failures and a read ended from another
// thread. Built in Windows builds only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "fixtures/watchdog.h"
#include "usb/discovery.h"
#include "usb/hub_walk.h"
#include "usb/windows/driver_interface.h"
#include "usb/windows/windows_handle.h"
#include "usb/windows/testing/fake_kernel_driver.h"
#include "usb/windows/windows_backend.h"
#include "zorbel/emulator.h"
#include "zorbel/usb.h"

namespace {

using zorbel::EmulatedBus;
using zorbel::EmulatedDeviceSettings;
using zorbel::host::OpenFailure;
using zorbel::testing::FakeKernelDriver;
using zorbel::testing::Watchdog;

// The emulated bus below the fake; the Windows backend is used directly and
// never put in force, so the library itself would still reach the bus.
class WindowsBackendTest : public ::testing::Test {
protected:
    // Each device gets a hardware ID of "ZBWINDOWS00" plus its one-character tag, so two devices
    // in one test differ by tag. boot_mode decides which of the two kinds the device is discovered
    // as.
    EmulatedDeviceSettings settings(char tag, bool boot_mode = false) {
        EmulatedDeviceSettings s;
        s.boot_mode = boot_mode;
        s.hardware_id = std::string("ZBWINDOWS00") + tag;
        return s;
    }

    // Each test must leave the fake with no misuse recorded and open_sets() at zero. A test that
    // leaves something open then fails here, even when all of its own checks passed.
    void TearDown() override {
        EXPECT_EQ(driver_.misuses(), 0);
        EXPECT_EQ(driver_.open_sets(), 0);
    }

    // Declaration order sets construction order: the bus exists before the fake driver is built,
    // and it outlives both the fake and the backend when the fixture is destroyed in reverse
    // order.
    EmulatedBus bus_;
    FakeKernelDriver driver_{zorbel::host::current_backend()};
    zorbel::host::WindowsBackend backend_;
};

// Copies the GUID's raw in-memory bytes, so the comparisons below match the exact stored layout,
// including the byte order of its integer fields, not a text form of the identifier.
std::vector<unsigned char> bytes_of(const GUID& guid) {
    const auto* p = reinterpret_cast<const unsigned char*>(&guid);
    return std::vector<unsigned char>(p, p + sizeof guid);
}

// SetupAPI's own record sizes: 28 and 5 in a 32-bit program.
constexpr DWORD kInterfaceDataSize = sizeof(void*) == 8 ? 32 : 28;
// Several tests below pass these sizes plus one to check that a record size off by one is refused.
constexpr DWORD kDetailSize = sizeof(void*) == 8 ? 8 : 5;

// Opens a normal-mode device while a boot-mode one shares the controller, then checks the recorded
// arguments of each discovery call, of the write, info and read requests, and of the boot path.
// Each check reads a snapshot of the fake's log.
TEST_F(WindowsBackendTest, DiscoveryAndRequestsPassTheDriversCodesFlagsAndSizes) {
    const int root = bus_.add_controller(4, 0);
    bus_.add_device(root, 1, settings('A'));
    // The boot-mode device on port 2 gives the boot open later in this test something to find. The
    // normal open must still return the device on port 1.
    zorbel::EmulatedDevice loader = bus_.add_device(root, 2, settings('B', true));
    ASSERT_TRUE(loader.valid());

    OpenFailure failure;
    auto normal = backend_.open(DEVICE_KIND_NORMAL, 0, failure);
    ASSERT_TRUE(normal);
    EXPECT_EQ(failure, OpenFailure::none);
    // log() returns a copy, so this snapshot is unaffected by later calls until it is reassigned
    // below.
    FakeKernelDriver::Log log = driver_.log();
    ASSERT_EQ(log.class_devs.size(), 1u);
    // The class identifier passed to the class listing must match these stored bytes exactly.
    EXPECT_EQ(bytes_of(log.class_devs[0].guid),
              (std::vector<unsigned char>{0xD6, 0x56, 0x67, 0xB6, 0x53, 0xC2, 0xB1, 0x43, 0xA0, 0x65, 0x80,
                                          0x91, 0x3E, 0xC5, 0xAC, 0x72}));
    EXPECT_EQ(log.class_devs[0].flags, 0x12u);
    EXPECT_TRUE(log.class_devs[0].enumerator_null);
    ASSERT_EQ(log.interfaces.size(), 1u);
    EXPECT_EQ(log.interfaces[0].cb_size, kInterfaceDataSize);
    EXPECT_EQ(log.interfaces[0].index, 0u);
    // The size first, with no record; then the record of that size.
    ASSERT_EQ(log.details.size(), 2u);
    EXPECT_EQ(log.details[0].cb_size, 0u);
    EXPECT_EQ(log.details[0].buffer_size, 0u);
    EXPECT_EQ(log.details[1].cb_size, kDetailSize);
    // The presence test without flags, then the open for overlapped I/O.
    ASSERT_EQ(log.opens.size(), 2u);
    // Both opens use the same path, access, share and disposition; only their flags differ.
    for (const auto& open : log.opens) {
        EXPECT_EQ(open.path, log.opens[0].path);
        EXPECT_EQ(open.access, 0xC0000000u);
        EXPECT_EQ(open.share, 3u);
        EXPECT_EQ(open.disposition, 3u);
        EXPECT_TRUE(open.plain);
    }
    EXPECT_EQ(log.opens[0].flags, 0u);
    EXPECT_EQ(log.opens[1].flags, 0x40000000u);
    // The detail buffer is the record's 4-byte DWORD header, then the path, then its terminating
    // NUL. For example, a 40-character path gives 4 + 40 + 1 = 45.
    EXPECT_EQ(log.details[1].buffer_size, 4 + log.opens[0].path.size() + 1);

    // Clearing the log makes the write's request index 0, the info request index 1 and the
    // threaded read's request index 2.
    driver_.clear_log();
    const unsigned char block[3] = {1, 2, 3};
    // The write reports how many bytes it took: all 3 of the block.
    EXPECT_EQ(normal->write(block, sizeof block), 3);
    unsigned char record[zorbel::host::kInfoRecordSize];
    ASSERT_TRUE(normal->get_info(record));
    EXPECT_EQ(record[2], 'Z');
    normal->cancel_read();  // the read below then ends at once, without a request
    unsigned char buf[1000];
    // Because log.requests later holds exactly three entries, this cancelled read is shown to have
    // sent nothing to the driver.
    EXPECT_EQ(normal->read(buf, sizeof buf), -1);
    // This second read does reach the driver. The loop below waits until its request is the third
    // one logged, so the close comes while the read is pending with the driver.
    auto reading = std::async(std::launch::async, [&] { return normal->read(buf, sizeof buf); });
    while (driver_.log().requests.size() < 3) std::this_thread::yield();
    // Closing from this thread ends the pending read on the other thread, which returns -1.
    normal->close();
    EXPECT_EQ(reading.get(), -1);
    log = driver_.log();
    // In each logged request the input and output sizes equal the caller's buffer: 3 for the
    // write, 44 for the info record and 1000 for the read.
    ASSERT_EQ(log.requests.size(), 3u);
    EXPECT_EQ(log.requests[0].code, 0x2200A4u);
    EXPECT_EQ(log.requests[0].in_size, 3u);
    EXPECT_EQ(log.requests[0].out_size, 3u);
    EXPECT_EQ(log.requests[1].code, 0x22010Cu);
    EXPECT_EQ(log.requests[1].in_size, 44u);
    EXPECT_EQ(log.requests[1].out_size, 44u);
    EXPECT_EQ(log.requests[2].code, 0x2200A0u);
    EXPECT_EQ(log.requests[2].in_size, 1000u);
    EXPECT_EQ(log.requests[2].out_size, 1000u);
    // Each request is overlapped, matching the overlapped flag of the normal handle's open.
    for (const auto& request : log.requests) EXPECT_TRUE(request.overlapped);
    ASSERT_FALSE(log.result_waits.empty());
    for (bool wait : log.result_waits) EXPECT_TRUE(wait);

    driver_.clear_log();
    auto boot = backend_.open(DEVICE_KIND_BOOT, 0, failure);
    ASSERT_TRUE(boot);
    const std::vector<unsigned char> image = zorbel::make_boot_image("x", 1);
    EXPECT_EQ(boot->boot(image.data(), 3), 1);  // cut short: refused
    EXPECT_EQ(boot->boot(image.data(), static_cast<unsigned>(image.size())), 0);
    log = driver_.log();
    ASSERT_EQ(log.class_devs.size(), 1u);
    EXPECT_EQ(bytes_of(log.class_devs[0].guid),
              (std::vector<unsigned char>{0xDF, 0x3F, 0x87, 0x00, 0xA8, 0x61, 0xD1, 0x11, 0xAA, 0x5E, 0x00,
                                          0xC0, 0x4F, 0xB1, 0x72, 0x8B}));
    ASSERT_EQ(log.opens.size(), 2u);
    EXPECT_EQ(log.opens[1].flags, 0u);  // a boot loader is not read
    ASSERT_EQ(log.requests.size(), 2u);
    // The boot request carries the whole image as input with no output. It is not overlapped,
    // which matches the boot handle's open without that flag.
    EXPECT_EQ(log.requests[1].code, 0x22003Cu);
    EXPECT_EQ(log.requests[1].in_size, image.size());
    EXPECT_EQ(log.requests[1].out_size, 0u);
    EXPECT_FALSE(log.requests[1].overlapped);
    boot->close();
    // Closing the boot handle returns the fake's open-handle count to zero; the normal handle was
    // closed earlier.
    EXPECT_EQ(driver_.open_handles(), 0);
}

// Walks one controller whose port 1 holds a three-port hub, with a normal device on that hub's
// port 2. The test then checks the open arguments and counts each kind of hub request.
TEST_F(WindowsBackendTest, TheBusWalkAsksTheUsbStackAsItExpects) {
    const int root = bus_.add_controller(2, 0);
    const int hub = bus_.add_hub(root, 1, 3);
    bus_.add_device(hub, 2, settings('A'));
    const zorbel::BusCounts counts = zorbel::walk_usb_hubs(backend_);
    EXPECT_EQ(counts.normal, 1);
    const FakeKernelDriver::Log log = driver_.log();
    // Every controller name is tried, for writing and shared writing.
    std::vector<std::string> controllers;
    // Each open in the walk, whether of a controller or of a hub, uses the same access, share,
    // disposition and zero flags.
    for (const auto& open : log.opens) {
        EXPECT_EQ(open.access, 0x40000000u) << open.path;
        EXPECT_EQ(open.share, 2u) << open.path;
        EXPECT_EQ(open.disposition, 3u) << open.path;
        EXPECT_EQ(open.flags, 0u) << open.path;
        if (open.path.compare(0, 7, "\\\\.\\HCD") == 0) controllers.push_back(open.path);
    }
    // All ten controller names, HCD0 to HCD9, are tried even though the bus has only one
    // controller.
    EXPECT_EQ(controllers.size(), 10u);
    EXPECT_EQ(controllers.front(), "\\\\.\\HCD0");
    EXPECT_EQ(controllers.back(), "\\\\.\\HCD9");
    // The root hub's name: the 6-byte probe, then the size it reported.
    ASSERT_GE(log.requests.size(), 2u);
    EXPECT_EQ(log.requests[0].code, 0x220408u);
    EXPECT_EQ(log.requests[0].out_size, 6u);
    EXPECT_EQ(log.requests[1].code, 0x220408u);
    EXPECT_GT(log.requests[1].out_size, 6u);
    int node = 0, connection = 0, name_probe = 0, name = 0;
    for (const auto& request : log.requests) {
        EXPECT_FALSE(request.overlapped);
        // Requests sent on controller handles are skipped, so the counts below cover only hub
        // handles.
        if (request.path.compare(0, 7, "\\\\.\\HCD") == 0) continue;
        if (request.code == 0x220408u && request.in_size == 76u && request.out_size == 76u) ++node;
        if (request.code == 0x22040Cu && request.in_size == 365u && request.out_size == 365u) ++connection;
        if (request.code == 0x220414u && request.in_size == 10u && request.out_size == 10u) ++name_probe;
        if (request.code == 0x220414u && request.in_size > 10u && request.in_size == request.out_size) ++name;
    }
    EXPECT_EQ(node, 2);  // each hub once
    int hub_opens = 0;
    for (const auto& open : log.opens)
        if (open.path.compare(0, 7, "\\\\.\\HCD") != 0) ++hub_opens;
    EXPECT_EQ(hub_opens, 2);   // each hub opened once for all its ports
    // The root hub has 2 ports and the added hub has 3, so 2 + 3 = 5 connection requests, one for
    // each port.
    EXPECT_EQ(connection, 5);  // each port once
    EXPECT_EQ(name_probe, 1);  // the one port with a hub
    EXPECT_EQ(name, 1);
    EXPECT_EQ(driver_.open_handles(), 0);
}

// Each case builds a bus and gives the expected boot and normal counts plus the location reported
// for normal device 0. From the table, a location reads as the controller number plus one, then
// each port on the path. For example, controller 3, port 4, hub port 2, port 3 gives "4-4.2.3".
TEST(WindowsBusWalk, CountsWhatTheHubsReport) {
    struct Case {
        const char* what;
        std::function<void(EmulatedBus&)> build;
        int boot;
        int normal;
        const char* normal_location;  // where a lone normal-mode device is
    };
    // An ASSERT inside this lambda returns only from the lambda, so a failed add is reported but
    // the case still runs.
    const auto device = [](EmulatedBus& bus, int hub, int port, char tag, bool boot_mode = false) {
        EmulatedDeviceSettings s;
        s.boot_mode = boot_mode;
        s.hardware_id = std::string("ZBWALKCASE0") + tag;
        ASSERT_TRUE(bus.add_device(hub, port, s).valid());
    };
    const Case cases[] = {
        {"no controller", [](EmulatedBus&) {}, 0, 0, ""},
        {"a product of the maker that is neither mode",
         [&](EmulatedBus& bus) {
             const int root = bus.add_controller(2, 0);
             // This device carries the maker's vendor ID with a product ID that matches neither
             // mode, so it counts as neither; only the normal device on port 2 is counted.
             bus.add_foreign_device(root, 1, ZORBEL_USB_VENDOR_ID, 0x0042);
             device(bus, root, 2, 'A');
         },
         0, 1, "1-2"},
        {"behind two chained hubs, on a later controller",
         [&](EmulatedBus& bus) {
             const int root = bus.add_controller(4, 3);
             const int outer = bus.add_hub(root, 4, 4);
             const int inner = bus.add_hub(outer, 2, 4);
             device(bus, inner, 3, 'A');
             device(bus, inner, 1, 'B', true);
         },
         1, 1, "4-4.2.3"},
        {"a port not connected with the right IDs",
         [&](EmulatedBus& bus) {
             const int root = bus.add_controller(2, 0);
             bus.add_unconnected_port(root, 1, ZORBEL_USB_VENDOR_ID, ZORBEL_USB_PRODUCT_NORMAL);
         },
         0, 0, ""},
        {"a hub whose name cannot be read",
         [&](EmulatedBus& bus) {
             const int root = bus.add_controller(2, 0);
             // The trailing false makes this hub's name unreadable. The device behind it is not
             // counted, while the boot device on the root still is.
             const int hidden = bus.add_hub(root, 1, 4, false);
             device(bus, hidden, 1, 'A');
             device(bus, root, 2, 'B', true);
         },
         1, 0, ""},
        {"a controller whose root hub has no name",
         [&](EmulatedBus& bus) {
             // The first controller's root hub has no name, so its device is not counted. The walk
             // still goes on to controller 9 and counts the device there.
             const int hidden = bus.add_controller(2, 0, false);
             device(bus, hidden, 1, 'A');
             const int root = bus.add_controller(2, 9);
             device(bus, root, 2, 'B');
         },
         0, 1, ""},
        {"two devices of a kind",
         [&](EmulatedBus& bus) {
             const int root = bus.add_controller(2, 0);
             device(bus, root, 1, 'A');
             device(bus, root, 2, 'B');
         },
         0, 2, "1-1"},
    };
    // Each case gets its own bus, fake driver and backend, so nothing a case leaves behind reaches
    // the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedBus bus;
        FakeKernelDriver driver(zorbel::host::current_backend());
        zorbel::host::WindowsBackend backend;
        c.build(bus);
        const zorbel::BusCounts counts = zorbel::walk_usb_hubs(backend);
        EXPECT_EQ(counts.boot, c.boot);
        EXPECT_EQ(counts.normal, c.normal);
        EXPECT_EQ(backend.location(DEVICE_KIND_NORMAL, 0), c.normal_location);
        EXPECT_EQ(driver.misuses(), 0);
        EXPECT_EQ(driver.open_handles(), 0);
    }
}

// Index 1 is beyond a one-device list, no boot-mode device exists, and -1 is negative. Each of
// these is reported as no_device.
TEST_F(WindowsBackendTest, DiscoveryFailsWithTheReasonTheSystemGives) {
    const int root = bus_.add_controller(4, 0);
    zorbel::EmulatedDevice device = bus_.add_device(root, 1, settings('A'));
    OpenFailure failure;
    EXPECT_FALSE(backend_.open(DEVICE_KIND_NORMAL, 1, failure));  // beyond the list
    EXPECT_EQ(failure, OpenFailure::no_device);
    EXPECT_FALSE(backend_.open(DEVICE_KIND_BOOT, 0, failure));
    EXPECT_EQ(failure, OpenFailure::no_device);
    EXPECT_FALSE(backend_.open(DEVICE_KIND_NORMAL, -1, failure));
    EXPECT_EQ(failure, OpenFailure::no_device);

    // Listed, but the open is refused: absent for the caller, who is told why.
    device.set_open_refused(true);
    driver_.clear_log();
    EXPECT_FALSE(backend_.open(DEVICE_KIND_NORMAL, 0, failure));
    EXPECT_EQ(failure, OpenFailure::permission_denied);
    EXPECT_EQ(driver_.log().opens.size(), 1u);  // the presence test alone
    device.set_open_refused(false);

    const struct {
        DWORD error;
        OpenFailure failure;
    } errors[] = {
        {ERROR_FILE_NOT_FOUND, OpenFailure::no_device},
        {ERROR_ACCESS_DENIED, OpenFailure::permission_denied},
        {ERROR_SHARING_VIOLATION, OpenFailure::busy},
        {ERROR_GEN_FAILURE, OpenFailure::io_error},
    };
    // Each forced open error maps to its failure kind; any error not named maps to io_error.
    for (const auto& e : errors) {
        SCOPED_TRACE(e.error);
        driver_.set_open_error(e.error);
        EXPECT_FALSE(backend_.open(DEVICE_KIND_NORMAL, 0, failure));
        EXPECT_EQ(failure, e.failure);
    }
    driver_.set_open_error(0);
    EXPECT_TRUE(backend_.open(DEVICE_KIND_NORMAL, 0, failure));
    EXPECT_EQ(driver_.open_handles(), 0);  // the handle went with its last owner
}

TEST_F(WindowsBackendTest, ACancelFromAnotherThreadEndsTheReadAndIsNeverLost) {
    const int root = bus_.add_controller(4, 0);
    bus_.add_device(root, 1, settings('A'));
    OpenFailure failure;
    auto handle = backend_.open(DEVICE_KIND_NORMAL, 0, failure);
    ASSERT_TRUE(handle);
    unsigned char buf[1000];
    {
        // Each block runs under its own Watchdog, given a time limit and a message that names the
        // block.
        Watchdog watchdog(std::chrono::seconds(20), "a read the driver has, cancelled");
        auto reading = std::async(std::launch::async, [&] { return handle->read(buf, sizeof buf); });
        // The request is with the driver when the cancel comes, so the cancel
        // reaches it there (CancelIoEx on the reader's request).
        while (driver_.log().requests.empty()) std::this_thread::yield();
        handle->cancel_read();
        EXPECT_EQ(reading.get(), -1);
        // Exactly one cancel reached the driver, the one aimed at the pending read.
        EXPECT_EQ(driver_.log().cancels, 1);
    }
    {
        // Wherever the cancel falls in the read's start, the read ends.
        Watchdog watchdog(std::chrono::seconds(60), "reads cancelled as they start");
        // Odd rounds yield before cancelling, so across 200 rounds the cancel lands at varied
        // points in the read's start. The ASSERT stops at the first failing round and reports its
        // number.
        for (int round = 0; round < 200; ++round) {
            auto reading = std::async(std::launch::async, [&] { return handle->read(buf, sizeof buf); });
            if (round % 2) std::this_thread::yield();
            handle->cancel_read();
            ASSERT_EQ(reading.get(), -1) << round;
        }
    }
    handle->close();
    EXPECT_EQ(driver_.open_handles(), 0);
}

TEST_F(WindowsBackendTest, AFailedOpenIsReportedAsWhatItsErrorMeans) {
    const int root = bus_.add_controller(4, 0);
    zorbel::EmulatedDevice device = bus_.add_device(root, 1, settings('A'));
    const struct {
        const char* what;
        DWORD error;
        // This field decides whether the open fails with the device still listed or with it
        // already gone.
        bool leaves;  // the device's removal starts as its open fails
        OpenFailure failure;
    } cases[] = {
        {"gone", ERROR_FILE_NOT_FOUND, false, OpenFailure::no_device},
        {"path gone", ERROR_PATH_NOT_FOUND, false, OpenFailure::no_device},
        {"not connected", ERROR_DEVICE_NOT_CONNECTED, false, OpenFailure::no_device},
        {"no such device", zorbel::host::win32::kErrorNoSuchDevice, false, OpenFailure::no_device},
        {"removed", ERROR_DEVICE_REMOVED, false, OpenFailure::no_device},
        {"delete-pending", ERROR_ACCESS_DENIED, true, OpenFailure::no_device},
        {"refused, still listed", ERROR_ACCESS_DENIED, false, OpenFailure::permission_denied},
        {"held without sharing", ERROR_SHARING_VIOLATION, false, OpenFailure::busy},
        {"anything else", ERROR_GEN_FAILURE, false, OpenFailure::io_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFailure failure = OpenFailure::none;
        // In the leaving case, the callback unplugs the device while its open fails.
        // ERROR_ACCESS_DENIED then means no_device; with the device still listed, the same error
        // means permission_denied.
        driver_.set_open_error(c.error, c.leaves ? std::function<void()>([&] { device.unplug(); }) : nullptr);
        EXPECT_FALSE(backend_.open(DEVICE_KIND_NORMAL, 0, failure));
        EXPECT_EQ(failure, c.failure);
        // The device is gone here, so the forced error is cleared and the device replugged before
        // the next case, and the presence check is skipped.
        if (c.leaves) {
            driver_.set_open_error(0);
            ASSERT_TRUE(device.plug());
            continue;
        }
        failure = OpenFailure::none;
        // The presence test gives the same failure kind as the open for every error that leaves
        // the device listed.
        EXPECT_FALSE(backend_.present(DEVICE_KIND_NORMAL, 0, failure));
        EXPECT_EQ(failure, c.failure);
    }
    driver_.set_open_error(0);
    OpenFailure failure;
    EXPECT_TRUE(backend_.open(DEVICE_KIND_NORMAL, 0, failure));
}

TEST(WindowsBootResult, TheDeviceGoneIsMinusOneAndEveryOtherFailureIsARefusal) {
    const struct {
        DWORD error;
        int result;
    } cases[] = {
        {ERROR_DEVICE_NOT_CONNECTED, -1},
        {ERROR_FILE_NOT_FOUND, -1},
        {zorbel::host::win32::kErrorNoSuchDevice, -1},
        {ERROR_DEVICE_REMOVED, -1},
        {ERROR_OPERATION_ABORTED, -1},
        {ERROR_GEN_FAILURE, 1},  // a stalled request: the image refused
        {ERROR_INVALID_PARAMETER, 1},
        {ERROR_INVALID_FUNCTION, 1},
        {ERROR_SEM_TIMEOUT, 1},
        {ERROR_ACCESS_DENIED, 1},
        {ERROR_CRC, 1},
    };
    // Errors meaning the device is gone, plus ERROR_OPERATION_ABORTED, give -1. Every other listed
    // error gives 1, a refusal.
    for (const auto& c : cases) EXPECT_EQ(zorbel::host::boot_result_of(c.error), c.result) << c.error;
}

// Goes through the library's public calls with a WindowsBackend pushed. It checks that an open
// lists the class once and opens twice, while a presence check lists once and opens once.
TEST_F(WindowsBackendTest, DiscoveryListsTheClassOnceAndOpensTwicePerOpen) {
    const int root = bus_.add_controller(4, 0);
    bus_.add_device(root, 1, settings('A'));
    // The backend is shared-owned so it can be pushed into the library; it is removed again at the
    // end of the test.
    const auto windows = std::make_shared<zorbel::host::WindowsBackend>();
    zorbel::host::push_backend(windows);
    driver_.clear_log();
    EXPECT_TRUE(zorbel::open_device(DEVICE_KIND_NORMAL, 0));
    FakeKernelDriver::Log log = driver_.log();
    EXPECT_EQ(log.class_devs.size(), 1u);
    ASSERT_EQ(log.opens.size(), 2u);
    EXPECT_EQ(log.opens[0].flags, 0u);  // the presence test
    EXPECT_EQ(log.opens[1].flags, 0x40000000u);

    driver_.clear_log();
    // The presence check makes only the flagless open, not the open for I/O.
    EXPECT_TRUE(zorbel::device_present(DEVICE_KIND_NORMAL, 0));
    log = driver_.log();
    EXPECT_EQ(log.class_devs.size(), 1u);
    ASSERT_EQ(log.opens.size(), 1u);
    EXPECT_EQ(log.opens[0].flags, 0u);
    zorbel::host::remove_backend(windows.get());
}

TEST_F(WindowsBackendTest, CloseEndsAWriteThatTheDriverEndsOnlyAtClose) {
    const int root = bus_.add_controller(4, 0);
    bus_.add_device(root, 1, settings('A'));
    // With this set, the fake ends a write only when its handle is closed.
    driver_.set_writes_end_only_at_close(true);
    OpenFailure failure;
    auto handle = backend_.open(DEVICE_KIND_NORMAL, 0, failure);
    ASSERT_TRUE(handle);
    Watchdog watchdog(std::chrono::seconds(20), "close under a write the driver keeps");
    auto writing = std::async(std::launch::async, [&] {
        const unsigned char block[3] = {1, 2, 3};
        return handle->write(block, sizeof block);
    });
    while (driver_.log().requests.empty()) std::this_thread::yield();
    handle->close();  // the cancel does nothing to the write; the close ends it
    EXPECT_EQ(writing.get(), -1);
    // The close tried at least one cancel, but the test relies on the close itself to end the
    // write.
    EXPECT_GE(driver_.log().cancels, 1);
    EXPECT_EQ(driver_.open_handles(), 0);
}

// The fake refuses what the system refuses, with the system's error codes;
// where Wine's SetupAPI can answer without devices, it is asked the same.
TEST_F(WindowsBackendTest, TheFakeRefusesWhatTheSystemRefuses) {
    const int root = bus_.add_controller(4, 0);
    bus_.add_device(root, 1, settings('A'));
    const GUID& guid = zorbel::host::win32::kGuidZorbelNormal;
    // The same off-by-one interface record size is passed to the fake and to the system calls, and
    // both must refuse it with ERROR_INVALID_PARAMETER.
    for (const auto* calls :
         {&zorbel::host::win32::device_calls(), &zorbel::host::win32::system_device_calls()}) {
        SCOPED_TRACE(calls == &zorbel::host::win32::system_device_calls() ? "system" : "fake");
        HDEVINFO set = calls->get_class_devs(&guid, nullptr, nullptr, 0x12);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = kInterfaceDataSize + 1;
        EXPECT_FALSE(calls->enum_device_interfaces(set, nullptr, &guid, 0, &data));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(calls->destroy_device_info_list(set));
    }

    // The checks from here on use the fake's calls only, since they need a listed device.
    const zorbel::host::win32::DeviceCalls& calls = zorbel::host::win32::device_calls();
    HDEVINFO set = calls.get_class_devs(&guid, nullptr, nullptr, 0x12);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = kInterfaceDataSize;
    ASSERT_TRUE(calls.enum_device_interfaces(set, nullptr, &guid, 0, &data));
    DWORD required = 0;
    // The size query gives no record and a zero buffer. It must fail with
    // ERROR_INSUFFICIENT_BUFFER and report the needed size in required.
    EXPECT_FALSE(calls.get_device_interface_detail(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A vector of DWORDs keeps the record 4-byte aligned. It holds required elements, so it has at
    // least required bytes.
    std::vector<DWORD> storage(required, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // A detail record size one too large is refused with ERROR_INVALID_USER_BUFFER before the
    // correct size succeeds.
    detail->cbSize = kDetailSize + 1;
    EXPECT_FALSE(calls.get_device_interface_detail(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = kDetailSize;
    ASSERT_TRUE(calls.get_device_interface_detail(set, &data, detail, required, nullptr, nullptr));
    // The path is copied out before the list that owns the record is destroyed.
    const std::string path = detail->DevicePath;
    calls.destroy_device_info_list(set);

    // Share modes: an open that shares nothing, or only reading, keeps the
    // library's open for reading and writing out.
    const struct {
        DWORD access;
        DWORD share;
        OpenFailure failure;
    } holders[] = {
        {GENERIC_READ, 0, OpenFailure::busy},
        {GENERIC_READ, FILE_SHARE_READ, OpenFailure::busy},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OpenFailure::none},
        {0, 0, OpenFailure::none},  // an open without access takes no part in sharing
    };
    // Each case holds the device open with the given access and sharing, then checks what the
    // library's own open reports while that handle is held.
    for (const auto& h : holders) {
        SCOPED_TRACE(h.share);
        const HANDLE held =
            calls.create_file(path.c_str(), h.access, h.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        OpenFailure failure;
        auto handle = backend_.open(DEVICE_KIND_NORMAL, 0, failure);
        EXPECT_EQ(failure, h.failure);
        // Both handles are released on each pass, so the final check can expect no open handles.
        if (handle) handle->close();
        calls.close_handle(held);
    }
    EXPECT_EQ(driver_.open_handles(), 0);
}

}  // namespace
