// Who the USB transport's open device is: its 12-character hardware ID and
// 7-character ID, read from the record of the device just opened, not looked
// up by number again (the numbers shift when another device arrives or leaves
// in between).
//
// Kept on the owner's thread: open_port writes it, get_device_id and init
// read it. The reader thread never reads it here; init hands it the hardware
// ID as the reader's own copy (ReaderContext), the device it reconnects to.
// The owner's thread is the capability: every field is GUARDED_BY the
// identity, and the transport states the rule where the owner enters it
// (on_owner_thread).
#ifndef ZORBEL_USB_DEVICE_IDENTITY_H
#define ZORBEL_USB_DEVICE_IDENTITY_H

#include <cstring>
#include <string>

#include "support/thread_annotations.h"
#include "usb/host.h"

namespace zorbel {
namespace detail {

// A hardware ID as the device functions hand it over: 12 characters and a
// terminating zero (all zero when unknown).
struct HardwareId {
    char text[13] = {};

    bool operator==(const HardwareId& other) const { return std::memcmp(text, other.text, sizeof text) == 0; }
    // For the log: the field need not end in a zero.
    std::string str() const { return std::string(text, strnlen(text, sizeof text)); }
};

class CAPABILITY("the transport owner's thread") DeviceIdentity {
public:
    DeviceIdentity() = default;
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    // Checks nothing at run time: written where the owner enters the
    // transport (open_port, init, get_device_id), calls the analysis sees
    // only as the public header's.
    void on_owner_thread() const ASSERT_CAPABILITY(this) {}

    // Reads the record of an opened device into `hardware_id` and `id`
    // (either may be null); false when the record cannot be read.
    static bool read(host::DeviceHandle& handle, HardwareId* hardware_id, char (*id)[8]);

    // Takes both from the device just opened; both empty when its record
    // cannot be read.
    void take_from(host::DeviceHandle& handle) REQUIRES(this);
    // After an open that failed: the ID goes, the hardware ID of the last
    // device opened stays.
    void forget_id() REQUIRES(this) { std::memset(id_, 0, sizeof id_); }

    const HardwareId& hardware_id() const REQUIRES(this) { return hardware_id_; }
    // Lives as long as the identity; the text changes with the next open.
    const char* id() const REQUIRES(this) { return id_; }

private:
    HardwareId hardware_id_ GUARDED_BY(this);
    char id_[8] GUARDED_BY(this) = {};
};

}  // namespace detail
}  // namespace zorbel

#endif
