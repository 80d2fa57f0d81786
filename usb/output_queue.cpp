#include "usb/output_queue.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "usb/capture_tap.h"
#include "usb/device_slot.h"

namespace zorbel {
namespace detail {

unsigned int OutputQueue::put_some(const unsigned char* data, unsigned int n) {
    const unsigned int take = std::min<unsigned int>(n, kSize - count_);
    std::memcpy(buf_ + count_, data, take);
    count_ += take;
    return take;
}

bool OutputQueue::flush(DeviceSlot& device, CaptureTap& tap) {
    if (count_ == 0) return true;
    // Its own reference: a reconnection that swaps the handle meanwhile
    // closes the old one, and this write then fails instead of going to a
    // stale device.
    std::shared_ptr<host::DeviceHandle> handle = device.current();
    const long sent = tap.write(handle.get(), buf_, count_);
    const bool ok = sent == static_cast<long>(count_);
    count_ = 0;
    return ok;
}

}  // namespace detail
}  // namespace zorbel
