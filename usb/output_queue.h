// The USB transport's outgoing bytes: a 4096-byte queue that leaves in one
// transfer per flush, which the device sees as one write.
//
// The queue has no lock of its own: the block engine calls the transport's
// hput_byte, hput_bytes and flush only under its output mutex, one sender at
// a time. That mutex lives in the engine, out of this class's sight, so the
// queue stands for it as a capability: every field is GUARDED_BY the queue,
// every operation REQUIRES it, and the transport states the rule where it is
// entered (sender_holds_output_lock), so the compiler checks that nothing
// else touches the bytes.
#ifndef ZORBEL_USB_OUTPUT_QUEUE_H
#define ZORBEL_USB_OUTPUT_QUEUE_H

#include <cstdint>

#include "support/thread_annotations.h"

namespace zorbel {
namespace detail {

class CaptureTap;
class DeviceSlot;

class CAPABILITY("the block engine's output mutex") OutputQueue {
public:
    static constexpr unsigned int kSize = 4096;

    OutputQueue() = default;
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Checks nothing at run time: written where the transport is entered by
    // the engine with its output mutex held, which the analysis cannot see
    // (the callers are declared in a public header).
    void sender_holds_output_lock() const ASSERT_CAPABILITY(this) {}

    // Queues one byte; true when the queue is now full and must be flushed.
    bool put(unsigned char c) REQUIRES(this) {
        buf_[count_++] = c;
        return count_ == kSize;
    }
    // Queues as many of the `n` bytes as fit and returns how many it took;
    // the queue is full afterwards whenever it took fewer than `n`.
    unsigned int put_some(const unsigned char* data, unsigned int n) REQUIRES(this);
    bool full() const REQUIRES(this) { return count_ == kSize; }

    // Sends the queued bytes as one transfer on the slot's current handle,
    // through the tap, and empties the queue whatever the outcome (the
    // channel's exchange sends a lost block again, this layer does not).
    // True with nothing queued, or when the handle took every byte.
    bool flush(DeviceSlot& device, CaptureTap& tap) REQUIRES(this);

private:
    unsigned char buf_[kSize] GUARDED_BY(this) = {};
    std::uint32_t count_ GUARDED_BY(this) = 0;
};

}  // namespace detail
}  // namespace zorbel

#endif
