#include "usb/device_slot.h"

#include <utility>

namespace zorbel {
namespace detail {

std::shared_ptr<host::DeviceHandle> DeviceSlot::current() {
    MutexLock lock(mutex_);
    return handle_;
}

void DeviceSlot::replace(std::shared_ptr<host::DeviceHandle> handle) {
    std::shared_ptr<host::DeviceHandle> old;
    {
        MutexLock lock(mutex_);
        old = std::move(handle_);
        handle_ = std::move(handle);
    }
    if (old) old->close();
}

void DeviceSlot::cancel_read() {
    if (std::shared_ptr<host::DeviceHandle> handle = current()) handle->cancel_read();
}

}  // namespace detail
}  // namespace zorbel
