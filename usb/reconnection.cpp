#include "usb/reconnection.h"

#include <utility>

#include "support/log.h"
#include "usb/device_slot.h"
#include "usb/transport_state.h"
#include "zorbel/block.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace detail {

bool reconnect(ReaderContext& context) {
    // The look-up takes the text as a writable pointer; it does not write.
    HardwareId wanted = context.device;
    // Alive for the whole step: a done() that detaches it meanwhile waits
    // for this thread's lock before it goes on.
    USBSeqDriver* driver = context.driver();
    for (int left = USBSeqDriver::open_retries.load(); left > 0 && driver && context.attached(); --left) {
        const int index = GetOpenIndexForDeviceByHID(wanted.text);
        if (index != -1) {
            std::shared_ptr<host::DeviceHandle> handle = context.open(index);
            HardwareId found;
            if (handle && DeviceIdentity::read(*handle, &found, nullptr) && found == context.device) {
                context.transport.device.replace(std::move(handle));
                // Before the first read on the new handle, so that nothing
                // the device sends now meets half a block from the old one.
                // Only tried here (this thread holds the context lock, which
                // a stop inside the critical section waits for); what the
                // engine could not do at once, the reader's settle or the
                // first delivery does.
                if (BlockDriver* engine = driver->get_input_block_driver()) engine->resume_channels();
                ZORBEL_LOG(LogLevel::info, "reconnected to " << wanted.str() << " as device " << index);
                return true;
            }
            if (handle) handle->close();
        }
        const int pause = USBSeqDriver::open_retry_pause.load();
        if (pause > 0) context.abort.sys_wait_set(static_cast<unsigned long>(pause));
    }
    return false;
}

}  // namespace detail
}  // namespace zorbel
