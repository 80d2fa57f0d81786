// The USB transport's open device: one handle that the owner's open and
// close and the reader's reconnection swap, while a flush on a client thread
// and the reader's read each take a reference to the one in place.
//
// One leaf mutex guards the pointer, held only to copy or swap it: nothing
// is called on a handle under it, so it never waits for a transfer.
#ifndef ZORBEL_USB_DEVICE_SLOT_H
#define ZORBEL_USB_DEVICE_SLOT_H

#include <memory>

#include "support/mutex.h"
#include "support/thread_annotations.h"
#include "usb/host.h"

namespace zorbel {
namespace detail {

class DeviceSlot {
public:
    DeviceSlot() = default;
    DeviceSlot(const DeviceSlot&) = delete;
    DeviceSlot& operator=(const DeviceSlot&) = delete;

    // The handle in place (null when none is open); the caller's reference
    // keeps it alive across a swap, after which its requests fail.
    std::shared_ptr<host::DeviceHandle> current() EXCLUDES(mutex_);
    // Puts `handle` in place (null: none) and closes the one it replaces,
    // outside the lock: closing ends the requests under way on it.
    void replace(std::shared_ptr<host::DeviceHandle> handle) EXCLUDES(mutex_);
    // Ends the read under way on the handle in place, or makes the next one
    // end at once.
    void cancel_read() EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::shared_ptr<host::DeviceHandle> handle_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zorbel

#endif
