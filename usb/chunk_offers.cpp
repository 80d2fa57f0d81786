/*
 * Hands a chunk from the device, or the channel work a reconnection asked for, to the input block
 * engine until it accepts. Each try holds the reader context's lock while it fetches the driver
 * and engine, returning when either is gone; between tries the reader waits outside the lock in
 * await_dispatch, given the refusals so far.
 */
#include "usb/chunk_offers.h"

#include "support/log.h"
#include "zorbel/block.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace detail {

void offer_chunk(ReaderContext& context, unsigned char* buf, unsigned int len) {
    for (unsigned int refusals = 0;; ++refusals) {
        BlockDriver* engine = nullptr;
        {
            RecursiveMutexLock lock(context.lock);
            USBSeqDriver* driver = context.driver();
            if (!driver) return;
            engine = driver->get_input_block_driver();
            if (!engine || engine->dispatch_block_callback(buf, len)) return;
            // Logged on the first refusal only, so a chunk refused many times leaves one line.
            if (refusals == 0)
                ZORBEL_LOG(LogLevel::debug, "device " << context.device.str() << ": a chunk of " << len
                                                      << " bytes was refused for now; offering it again");
        }
        // The engine outlives the reader: its owner detaches it and joins
        // this thread before destroying it.
        engine->await_dispatch(refusals);
    }
}

void settle_link_events(ReaderContext& context) {
    for (unsigned int refusals = 0;; ++refusals) {
        BlockDriver* engine = nullptr;
        {
            RecursiveMutexLock lock(context.lock);
            USBSeqDriver* driver = context.driver();
            if (!driver) return;
            engine = driver->get_input_block_driver();
            if (!engine || engine->settle_link_events()) return;
        }
        engine->await_dispatch(refusals);
    }
}

void settle_ended_link(ReaderContext& context, BlockDriver& ended) {
    // The ended engine is tried without the context lock; the loop also stops once owner_stopping
    // is set.
    for (unsigned int refusals = 0; !ended.settle_link_events() && !context.owner_stopping.load(); ++refusals)
        ended.await_dispatch(refusals);
}

}  // namespace detail
}  // namespace zorbel
