// One channel's stop-and-wait machine: every change of a channel's protocol
// state, written once, for both threads that make them.
//
// Two threads work on a channel: the stream's user (ChannelInput reads,
// ChannelOutput writes) and the thread that delivers incoming blocks (the
// block engine's receiver). Each change either of them makes (take a block,
// confirm a sent one, send the next, re-initialise, delete) is a member here,
// and each needs protocol_critical held, which the compiler checks: the
// fields are GUARDED_BY the critical section, the classic fields the core
// works on are reached through pointers PT_GUARDED_BY it, and every
// transition REQUIRES it. The stream classes keep only their waiting (time-
// outs, offers, wake-ups); the receiver only finds the channel and hands the
// block over.
//
// The classic fields (buffers, numbers, queue, flag) stay where the classic
// interface shows them, in FormalChannel, for classes derived from it; the
// channel lends them to its core for its whole life. What the library added
// (the offers of the delivery's takes and sends, whether the current block
// has gone out) lives here alone.
#ifndef ZORBEL_PROTOCOL_CHANNEL_CORE_H
#define ZORBEL_PROTOCOL_CHANNEL_CORE_H

#include <atomic>
#include <cstdint>

#include "support/critical_section.h"
#include "support/thread_annotations.h"
#include "zorbel/block.h"
#include "zorbel/channel.h"

namespace zorbel {
namespace detail {

// The classic fields of one FormalChannel, lent to its core.
struct ChannelFields {
    unsigned char** buffer;
    unsigned char** receive_buffer;
    std::atomic<unsigned char>* expected_block;
    std::atomic<unsigned char>* received_block;
    std::atomic<std::int32_t>* received_length;
    std::atomic<std::int32_t>* position;
    std::atomic<std::int32_t>* length;
    unsigned short* queue_head;
    unsigned short* queue_count;
    FormalChannel::QueueEntry* queue;
    Flag* flag;
};

// What one pass of a flush found in the queue and did about it.
struct FlushStep {
    // The peer asked for the current block: send it (outside the lock).
    bool send = false;
    // ... and it had been sent before (the peer repeats its request).
    bool again = false;
    // The peer confirmed the current block: the number has advanced and the
    // buffer is empty.
    bool delivered = false;
    unsigned char number = 0;
    std::int32_t size = 0;
};

// What a writer's offer came back with.
struct RestOutcome {
    // Bytes of the offered rest that the delivery sent in the writer's place.
    long sent = 0;
    // Whether it sent any during this offer, and when it sent the last.
    bool sent_now = false;
    std::uint32_t last_send_ms = 0;
};

class ChannelCore {
public:
    // `state_word` is the flags word of the stream's IO base (null for a
    // bare channel, which is never bad); `driver` is null for a channel that
    // is not attached to an engine.
    ChannelCore(const ChannelFields& fields, std::atomic<int>* state_word, unsigned char id,
                BlockDriver* driver);
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    // --- state word (the stream's flags word: read by its user without the
    // lock, as the classic interface does; changed only by the transitions)
    int state() const;
    bool is_bad() const { return (state() & 1) != 0; }
    void set_state(int state);

    // --- both ends
    // The peer's cmd_reset (and a stream's start): number 0, queue empty,
    // the bad bit cleared; the bytes the stream holds are kept.
    void reinit() REQUIRES(critical_section);
    // Sets the flag, so that a stream asleep on it looks at the link again.
    void wake() REQUIRES(critical_section);
    // The channel leaves the engine's table once: true the first time.
    bool leave() REQUIRES(critical_section);
    void set_registered(bool registered) REQUIRES(critical_section);

    // --- delivery (the receiver's thread)
    // Where a data block's payload may be stored now, or null: the receive
    // buffer while the stream has not got a block to take there, and the
    // channel is not bad.
    unsigned char* data_destination() REQUIRES(critical_section);
    // A data block stored completely in the receive buffer.
    void deliver_data(unsigned char number, std::uint32_t len) REQUIRES(critical_section);
    // A command block from the peer.
    void deliver_command(int code, unsigned char arg) REQUIRES(critical_section);

    // --- input stream
    // Takes the expected block if the flag stands for it, and clears the
    // flag either way; true when a block was taken.
    bool take_or_clear() REQUIRES(critical_section);
    // A stream about to sleep for its expected block lets the delivery take
    // it in its place; after the wait it withdraws, and learns whether the
    // block was taken for it (it is then in the current buffer, and the
    // request for the next one has gone).
    void offer_take() REQUIRES(critical_section);
    bool withdraw_take() REQUIRES(critical_section);

    // --- output stream
    // One pass over the queue of a flush: sends nothing itself (the writer
    // sends outside the lock what the step says), but counts a send, and a
    // confirmation advances the number and empties the buffer at once.
    // Clears the flag when the queue is empty afterwards.
    FlushStep flush_step() REQUIRES(critical_section);
    // A writer asleep for the confirmation of its block offers `count - sent`
    // bytes of its write that follow, for the delivery to send the next
    // whole blocks from while it sleeps; `timed` asks for the time of the
    // last such send.
    void offer_rest(const unsigned char* bytes, long count, long sent, bool timed) REQUIRES(critical_section);
    RestOutcome withdraw_rest() REQUIRES(critical_section);
    // Whether the current block has gone to the peer. Read by the writer
    // before it adds bytes, without the lock: only the writer's own flush
    // makes it true, so the writer never sees it turn true behind its back;
    // a peer's reset may make it false meanwhile, which only sends the
    // writer through a flush that finds nothing to settle.
    bool block_sent_by_writer() const NO_THREAD_SAFETY_ANALYSIS { return block_sent_.load(); }

    // Whether a stream has an offer out (for tests that wait for one).
    bool take_offered() REQUIRES(critical_section) { return take_ == Take::offered; }
    bool rest_offered() REQUIRES(critical_section) { return rest_.bytes != nullptr; }

    // --- the command queue, oldest first (for tests and diagnostics)
    int queued() REQUIRES(critical_section);
    FormalChannel::QueueEntry queued_at(int i) REQUIRES(critical_section);

private:
    // The offer of an input stream asleep for its block.
    enum class Take { none, offered, done };
    // The rest of a write offered by a writer asleep for a confirmation.
    struct WriteRest {
        const unsigned char* bytes = nullptr;  // null: nothing offered
        long count = 0;
        long sent = 0;
        long sent_at_offer = 0;
        bool timed = false;
        std::uint32_t last_send_ms = 0;
    };

    // Whether the delivering thread may send for a sleeping stream: only over
    // a transport whose flush never waits for the peer, since that thread is
    // the one that reads, and a peer that reads only after being read from
    // would leave it blocked for good.
    bool delivery_may_send() const;
    // Index of the i-th oldest entry of the ring.
    unsigned slot(int i) REQUIRES(critical_section);
    void enqueue(unsigned char number, int code) REQUIRES(critical_section);
    void drop_oldest() REQUIRES(critical_section);
    // Input: exchanges the buffers and advances the number; the block is the
    // stream's. The flag is left as it is.
    void take() REQUIRES(critical_section);
    // Output: the current block is delivered; the next number, an empty
    // buffer.
    void confirm() REQUIRES(critical_section);
    // The delivery takes the expected block for a stream that offered, and
    // asks for the next one.
    bool take_for_stream() REQUIRES(critical_section);
    // The delivery confirms the block a sleeping writer waits for and sends
    // the next whole block of its write. True when it did.
    bool send_for_writer(unsigned char number) REQUIRES(critical_section);

    // The classic fields, each reached only inside the critical section.
    unsigned char** const buffer_ PT_GUARDED_BY(critical_section);
    unsigned char** const receive_buffer_ PT_GUARDED_BY(critical_section);
    std::atomic<unsigned char>* const expected_ PT_GUARDED_BY(critical_section);
    std::atomic<unsigned char>* const received_ PT_GUARDED_BY(critical_section);
    std::atomic<std::int32_t>* const received_length_ PT_GUARDED_BY(critical_section);
    std::atomic<std::int32_t>* const position_ PT_GUARDED_BY(critical_section);
    std::atomic<std::int32_t>* const length_ PT_GUARDED_BY(critical_section);
    unsigned short* const queue_head_ PT_GUARDED_BY(critical_section);
    unsigned short* const queue_count_ PT_GUARDED_BY(critical_section);
    FormalChannel::QueueEntry* const queue_ PT_GUARDED_BY(critical_section);
    Flag* const flag_ PT_GUARDED_BY(critical_section);
    // Set at construction and never changed.
    std::atomic<int>* const state_word_;
    const unsigned char id_;
    BlockDriver* const driver_;

    // Output: the current block has gone to the peer at least once under its
    // number. Only then can a request for the next number, or an
    // acknowledgement, confirm it: a late request left over from an earlier
    // channel with this number must not pass for one. Atomic for the
    // writer's look (block_sent_by_writer).
    std::atomic<bool> block_sent_ GUARDED_BY(critical_section){false};
    Take take_ GUARDED_BY(critical_section) = Take::none;
    WriteRest rest_ GUARDED_BY(critical_section);
    bool registered_ GUARDED_BY(critical_section) = false;
};

}  // namespace detail
}  // namespace zorbel

#endif
