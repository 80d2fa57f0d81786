#include "usb/reader_thread.h"

#include <memory>

#include "support/log.h"
#include "support/mutex.h"
#include "usb/chunk_offers.h"
#include "usb/owed_deletes.h"
#include "usb/reconnection.h"
#include "usb/transport_state.h"
#include "zorbel/block.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace detail {

void run_reader(ReaderContext& context) {
    unsigned char* buf;
    unsigned int len;
    {
        RecursiveMutexLock lock(context.lock);
        USBSeqDriver* driver = context.driver();
        if (!driver) return;
        context.reader_ended().clear();
        // Taken once: the owner hands the buffer over before init() and takes
        // it back only after done() has joined this thread.
        buf = driver->get_input_callback_buff();
        len = driver->get_input_callback_buff_len();
        if (!buf || len == 0) {
            context.reader_ended().set(true);
            return;
        }
    }

    UsbTransportState& transport = context.transport;
    while (context.attached()) {
        std::shared_ptr<host::DeviceHandle> handle = transport.device.current();
        long got = transport.tap.read(handle.get(), buf, len);
        handle.reset();
        if (got > 0) {
            offer_chunk(context, buf, static_cast<unsigned int>(got));
            continue;
        }
        // The read failed: cancelled by done(), or the device is gone.
        if (!context.attached()) break;
        // The channels open when the device went: if it does not come back
        // to this connection, their deletion is owed to it (owed_deletes.h),
        // also that of the ones released meanwhile, whose cmd_delete found
        // no device.
        ChannelSet open_when_lost;
        {
            RecursiveMutexLock lock(context.lock);
            USBSeqDriver* driver = context.driver();
            if (!driver) break;
            ZORBEL_LOG(LogLevel::info, "read from " << context.device.str() << " failed; reconnecting");
            if (BlockDriver* engine = driver->get_input_block_driver())
                open_when_lost = registered_channels(*engine);
            driver->close_port(nullptr);
        }
        int pause = USBSeqDriver::open_retry_pause.load();
        if (pause > 0) context.abort.sys_wait_set(static_cast<unsigned long>(pause));
        USBSeqDriver::open_retries.store(50);
        // The engine of a connection that this reader ends, whose channels
        // still need their wake-up.
        BlockDriver* ended = nullptr;
        bool reconnected = false;
        {
            RecursiveMutexLock lock(context.lock);
            USBSeqDriver* driver = context.driver();
            reconnected = driver && reconnect(context);
            // Given up, or stopped by the owner before the device came back;
            // recorded before anyone can see the connection ended.
            if (!reconnected) owe_deletes(context.device, open_when_lost);
            if (driver && !reconnected) {
                ZORBEL_LOG(LogLevel::warning,
                           "could not reconnect to " << context.device.str() << "; the connection ends");
                driver->close_port(nullptr);
                ended = driver->get_input_block_driver();
                driver->done();
            }
        }
        USBSeqDriver::open_retries.store(100);
        if (!ended) {
            settle_link_events(context);
            continue;
        }
        // Detached now, so settle_link_events would give up at once.
        settle_ended_link(context, *ended);
        break;
    }

    RecursiveMutexLock lock(context.lock);
    if (context.driver()) context.reader_ended().set(true);
}

}  // namespace detail
}  // namespace zorbel
