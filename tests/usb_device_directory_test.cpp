// Device numbers: how the directory maps them to (mode, index) and back, and
// that every user of a number (the state and information functions, the
// connection's open, the modern interface's list) lands on the same device.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "usb/device_directory.h"
#include "zorbel/client.h"
#include "zorbel/emulator.h"
#include "zorbel/usb.h"

namespace {

using zorbel::detail::DeviceDirectory;
using zorbel::detail::DirectoryEntry;

// One device on the emulated bus. `hidden` puts it below a hub the bus walk
// cannot descend into: listed and openable, but not counted on the bus.
struct Plugged {
    const char* hardware_id;
    bool boot = false;
    // A refused device is still plugged in, but every attempt to open it is turned away.
    bool refused = false;
    bool hidden = false;
};

// What a device number should lead to.
struct Numbered {
    int kind;
    int index;
    const char* hardware_id;
};

struct Case {
    const char* name;
    std::vector<Plugged> devices;   // in port order
    // The position in this vector is the device number, so numbers[2] describes device number 2.
    std::vector<Numbered> numbers;  // by device number, from 0
};

const Case kCases[] = {
    {"no device", {}, {}},
    {"one in normal mode", {{"ZB00000000N0"}}, {{DEVICE_KIND_NORMAL, 0, "ZB00000000N0"}}},
    {"one in boot mode", {{"ZB00000000B0", true}}, {{DEVICE_KIND_BOOT, 0, "ZB00000000B0"}}},
    {"boot-mode devices come first",
     {{"ZB00000000N0"}, {"ZB00000000B0", true}, {"ZB00000000N1"}, {"ZB00000000B1", true}},
     {{DEVICE_KIND_BOOT, 0, "ZB00000000B0"},
      {DEVICE_KIND_BOOT, 1, "ZB00000000B1"},
      {DEVICE_KIND_NORMAL, 0, "ZB00000000N0"},
      {DEVICE_KIND_NORMAL, 1, "ZB00000000N1"}}},
    {"a refused normal-mode device takes no number and leaves its index",
     {{"ZB00000000N0", false, true}, {"ZB00000000N1"}, {"ZB00000000N2"}},
     {{DEVICE_KIND_NORMAL, 1, "ZB00000000N1"}, {DEVICE_KIND_NORMAL, 2, "ZB00000000N2"}}},
    {"a refused boot-mode device on the bus moves no normal-mode number",
     {{"ZB00000000B0", true, true}, {"ZB00000000N0"}},
     {{DEVICE_KIND_NORMAL, 0, "ZB00000000N0"}}},
    {"a boot-mode device the bus walk cannot see still comes first",
     {{"ZB00000000N0"}, {"ZB00000000N1"}, {"ZB00000000B0", true, false, true}},
     {{DEVICE_KIND_BOOT, 0, "ZB00000000B0"},
      {DEVICE_KIND_NORMAL, 0, "ZB00000000N0"},
      {DEVICE_KIND_NORMAL, 1, "ZB00000000N1"}}},
    {"indices above 3 have no number",
     {{"ZB00000000N0"}, {"ZB00000000N1"}, {"ZB00000000N2"}, {"ZB00000000N3"}, {"ZB00000000N4"}},
     {{DEVICE_KIND_NORMAL, 0, "ZB00000000N0"},
      {DEVICE_KIND_NORMAL, 1, "ZB00000000N1"},
      {DEVICE_KIND_NORMAL, 2, "ZB00000000N2"},
      {DEVICE_KIND_NORMAL, 3, "ZB00000000N3"}}},
};

// Plugs all devices into one eight-port root controller, filling root ports from 1 in list order.
// The first hidden device creates the hub on the next free root port, which also uses up a port
// number, and hidden devices are placed on port 1 of that hub.
void plug(zorbel::EmulatedBus& bus, const std::vector<Plugged>& devices) {
    const int root = bus.add_controller(8);
    int hidden_hub = -1;
    int port = 1;
    for (const Plugged& p : devices) {
        zorbel::EmulatedDeviceSettings s;
        s.hardware_id = p.hardware_id;
        s.boot_mode = p.boot;
        if (p.hidden && hidden_hub < 0) hidden_hub = bus.add_hub(root, port++, 4, false);
        zorbel::EmulatedDevice d =
            p.hidden ? bus.add_device(hidden_hub, 1, s) : bus.add_device(root, port++, s);
        ASSERT_TRUE(d.hardware_id() == p.hardware_id);
        // Refusal is set after the device is added, so it is already on the bus and listed by
        // then.
        d.set_open_refused(p.refused);
    }
}

std::string hardware_id_of(int number) {
    // Twelve identifier characters plus a terminator. The string stays empty when the lookup
    // fails, and the function then returns "".
    char hardware_id[13] = "";
    return Get_Zorbel_HardwareID(number, hardware_id) ? hardware_id : "";
}

// Opens by device number through the connection path and reads the identity back from the device's
// own information record. Returns "" when the open fails or the record cannot be read.
std::string opened_hardware_id(int number) {
    std::shared_ptr<zorbel::host::DeviceHandle> handle = zorbel::detail::open_normal_numbered(number);
    if (!handle) return "";
    unsigned char record[zorbel::host::kInfoRecordSize] = {};
    std::string text;
    if (handle->get_info(record))
        for (int unit = 1; unit <= 12 && record[2 * unit] != 0; ++unit)
            text += static_cast<char>(record[2 * unit]);
    // The handle is closed on every successful open, so later checks can open the same device
    // again.
    handle->close();
    return text;
}

TEST(DeviceDirectory, EveryUserOfANumberReachesTheSameDevice) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        zorbel::EmulatedBus bus;
        plug(bus, c.devices);
        // count is also the first number past the last device, which the out-of-range checks below
        // rely on.
        const int count = static_cast<int>(c.numbers.size());

        // The walk is taken after plugging, so it sees the same bus state that list_devices and
        // the numbered functions see.
        DeviceDirectory directory = DeviceDirectory::walk();
        ASSERT_EQ(directory.entries().size(), c.numbers.size());
        std::vector<zorbel::DeviceInfo> listed = zorbel::list_devices();
        ASSERT_EQ(listed.size(), c.numbers.size());
        for (int n = 0; n < count; ++n) {
            SCOPED_TRACE("device " + std::to_string(n));
            const Numbered& want = c.numbers[static_cast<std::size_t>(n)];
            const bool boot = want.kind == DEVICE_KIND_BOOT;
            const DirectoryEntry* e = directory.find(n);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, want.kind);
            EXPECT_EQ(e->index, want.index);
            // Going from (kind, index) back to a number must give back n. This shows the mapping
            // is one-to-one over numbered devices.
            EXPECT_EQ(directory.number_of(want.kind, want.index), n);  // and back
            // The state is 1 for boot mode, 2 for normal mode and -1 when no device has that
            // number.
            EXPECT_EQ(Get_Zorbel_State(n), boot ? 1 : 2);
            EXPECT_EQ(listed[static_cast<std::size_t>(n)].number, n);
            EXPECT_EQ(listed[static_cast<std::size_t>(n)].index, want.index);
            EXPECT_EQ(listed[static_cast<std::size_t>(n)].mode,
                      boot ? zorbel::DeviceMode::boot : zorbel::DeviceMode::normal);
            // A boot-mode device reports no identity and takes no connection.
            EXPECT_EQ(hardware_id_of(n), boot ? "" : want.hardware_id);
            EXPECT_EQ(listed[static_cast<std::size_t>(n)].hardware_id, boot ? "" : want.hardware_id);
            EXPECT_EQ(opened_hardware_id(n), boot ? "" : want.hardware_id);
            if (!boot && n < 4) {
                std::string wanted = want.hardware_id;
                // The lookup takes a mutable char pointer, so a writable copy of the identifier is
                // passed in. Only normal-mode numbers below 4 are checked.
                EXPECT_EQ(GetOpenIndexForDeviceByHID(&wanted[0]), n);
            }
        }
        // Numbers that map to nothing.
        for (int n : {-1, count, count + 1, 1000}) {
            SCOPED_TRACE("no device " + std::to_string(n));
            EXPECT_EQ(directory.find(n), nullptr);
            EXPECT_EQ(Get_Zorbel_State(n), -1);
            EXPECT_EQ(hardware_id_of(n), "");
            EXPECT_EQ(opened_hardware_id(n), "");
        }
        // A value one above INT_MAX must not wrap round to a valid device number.
        EXPECT_EQ(zorbel::detail::open_normal_numbered(static_cast<long>(INT_MAX) + 1), nullptr);
        // Places that hold no numbered device (empty, refused, past 3) map
        // back to nothing.
        for (int kind : {DEVICE_KIND_BOOT, DEVICE_KIND_NORMAL}) {
            for (int index = -1; index < 6; ++index) {
                int expected = -1;
                for (int n = 0; n < count; ++n) {
                    const Numbered& at = c.numbers[static_cast<std::size_t>(n)];
                    if (at.kind == kind && at.index == index) expected = n;
                }
                EXPECT_EQ(directory.number_of(kind, index), expected) << kind << "/" << index;
            }
        }
    }
}

}  // namespace
