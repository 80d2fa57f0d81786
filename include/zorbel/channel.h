// Channels and streams: the stream interfaces callers read and write, and the
// channel classes that carry them over a block engine.
//
// Each channel runs a stop-and-wait exchange driven by the receiving side:
//
//   receiver                               sender
//   cmd_next_block(n)  ------------------>  (queued; flush() sends block n)
//                      <------------------  data block n
//   takes block n, cmd_next_block(n+1) -->  block n confirmed, flush() returns
//
// The receiver repeats its request every 100 ms after a failed fetch and every
// 5000 ms while blocks flow, so a lost block or request is made good by the
// next repetition. Block numbers are 8 bits and wrap from 255 to 0.
#ifndef ZORBEL_CHANNEL_H
#define ZORBEL_CHANNEL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zorbel/block.h"
#include "zorbel/export.h"
#include "zorbel/support.h"

// The classic interface keeps the names that client programs written against
// it use, so the internal code's naming rule does not apply from here on.
// NOLINTBEGIN(readability-identifier-naming)

namespace zorbel {
namespace detail {
class ChannelCore;
struct InputWaitState;
}  // namespace detail
}  // namespace zorbel

// Seek origins; no stream of the library can seek.
enum seek_t { seek_set = 0, seek_cur = 1, seek_end = 2 };

// The common base of every stream: a flags word (bit 0 bad, bit 1 end of
// stream) and a time-out in milliseconds for one blocking step (0: no limit).
// For channel streams the flags word is the channel's state word.
//
// Thread-safety: the flags word is atomic; the delivering thread writes it
// while the stream's user reads it.
class ZORBEL_API IO {
public:
    // The stream's size in bytes; -1, as no stream of the library has one.
    virtual long get_size();
    virtual ~IO();

    // Bit 0 of the flags word (failed: the channel was deleted or reset, the
    // link is gone), bit 1 (the end of the stream), and not bad.
    bool is_bad();
    bool is_eof();
    bool is_good();
    // The flags word as a whole.
    int get_flags();
    // The time-out of one blocking step, in milliseconds (0: no limit).
    void set_timeout(long ms);
    long get_timeout();

protected:
    IO();
    // Copies take the flags word and the time-out.
    IO(const IO& other);
    IO& operator=(const IO& other);
    // Sets or clears the bits of `mask` in the flags word.
    void set(int mask);
    void clear(int mask);

    // Bit 0 bad, bit 1 end of stream; for channel streams, the channel state.
    std::atomic<int> flags;
    // Milliseconds; 0 no limit.
    std::atomic<long> timeout;
};

// A stream bytes are read from.
class ZORBEL_API Input : public virtual IO {
public:
    Input();
    // Reads up to `count` bytes into `buf`; returns how many, -1 on failure.
    virtual long read(unsigned char* buf, long count) = 0;
    // The next byte 0..255, or -1 on failure or at the end.
    virtual int read_byte() = 0;
    // Moves, or tells, the read position; -1 where the stream cannot seek.
    virtual long seekg(long offset, seek_t origin) = 0;
    virtual long tellg() = 0;
};

// A stream bytes are written to.
class ZORBEL_API Output : public virtual IO {
public:
    Output();
    // Writes `count` bytes of `data`; returns how many were taken.
    virtual long write(const unsigned char* data, long count) = 0;
    // Writes the low 8 bits of `c`; 1 when taken, 0 on failure.
    virtual int write_byte(int c) = 0;
    // Moves, or tells, the write position; -1 where the stream cannot seek.
    virtual long seekp(long offset, seek_t origin) = 0;
    virtual long tellp() = 0;
};

// One logical channel registered with a block engine: two 512-byte buffers,
// the block counter, a queue of the peer's commands, a Flag and the state.
// The block engine's delivering thread fills the receive side; the stream on
// the caller's thread consumes it. Every change of this state, on either
// thread, is made inside protocol_critical by the channel's protocol core (an
// internal object the channel owns); a class derived from this one reads the
// fields freely on its own thread and changes them only inside
// protocol_critical. The engine reaches a channel only through non-virtual
// members, so a channel being constructed or destroyed on another thread is
// never entered through a half-built virtual table.
class ZORBEL_API FormalChannel {
public:
    // Bytes in each buffer: one block's payload.
    static constexpr unsigned int buffer_size = 512;
    // Commands from the peer kept until the stream acts on them.
    static constexpr unsigned int queue_size = 5;

    // One queued command of the peer: a block number (its low 8 bits) and
    // cmd_next_block or cmd_block_ack.
    struct QueueEntry {
        // The block number the command is about (its low 8 bits).
        std::uint32_t block_no;
        // BlockProtocol::cmd_next_block or BlockProtocol::cmd_block_ack.
        int command;
    };

    // Registers channel `id` with `driver` (borrowed; it must outlive the
    // channel). The destructor unregisters it.
    FormalChannel(BlockDriver* driver, unsigned char id);
    virtual ~FormalChannel();
    FormalChannel(const FormalChannel&) = delete;
    FormalChannel& operator=(const FormalChannel&) = delete;

    // The channel number, 0..255.
    unsigned short get_id();
    // Whether `n` is the number of the block expected next.
    bool is_correct_blk(int n);
    // Whether no delivered block is waiting to be taken (the flag is clear).
    bool waits_for_data();
    // Asks the peer to re-initialise its end; nothing changes locally.
    void reset();

    // The channel's protocol state machine, through which the block engine
    // delivers into the channel and the streams make their steps. An
    // internal type of the library (opaque to client programs); it lives as
    // long as the channel.
    zorbel::detail::ChannelCore& protocol_core();

protected:
    // For the stream classes: `state_word` is the flags word of their IO base,
    // which serves as the channel state.
    FormalChannel(BlockDriver* driver, unsigned char id, std::atomic<int>* state_word);

    // Sets, or returns, the channel state (the stream's flags word; a bare
    // channel has none and returns 0).
    virtual int update_state(int state);
    virtual int return_state();

    // Starts the exchange afresh at block 0 (the peer's cmd_reset runs it),
    // keeping the bytes the stream holds.
    void init();
    // Sends cmd_delete `count` times, `interval` milliseconds apart; false
    // when one could not be sent.
    bool delete_notification(int count, unsigned long interval);
    // Whether bit 0 of the state is set.
    bool state_is_bad();
    // Sends cmd_delete once and leaves the driver's table; idempotent. The
    // most-derived destructors call it first, so nothing is delivered into a
    // channel whose destruction has begun.
    void unregister();

    unsigned char* buffer;  // input: block being read; output: being filled
    // The channel number.
    unsigned char id;
    // Input: the block to take next; output: the block being sent.
    std::atomic<unsigned char> expected_block;
    // The peer's commands: a ring of queue_size entries, the oldest at
    // queue_head.
    unsigned short queue_head;     // changed inside protocol_critical
    unsigned short queue_count;    // changed inside protocol_critical
    QueueEntry queue[queue_size];  // changed inside protocol_critical
    // The number of the block last completed in the receive buffer.
    std::atomic<unsigned char> received_block;
    // The engine the channel is registered with; borrowed.
    BlockDriver* block_driver;
    // Where the stream is in `buffer`, and how many bytes it holds.
    std::atomic<std::int32_t> position;
    std::atomic<std::int32_t> length;
    // Set when a block or command for the stream has been delivered.
    Flag flag;
    // Input: the block the receiver fills; swapped with `buffer` when taken.
    unsigned char* receive_buffer;
    // Payload bytes of the block in the receive buffer.
    std::atomic<std::int32_t> received_length;

private:
    void construct(BlockDriver* driver, unsigned char id, std::atomic<int>* state_word);

    // The protocol core (protocol/channel_core.h): the transitions on the
    // fields above, and the state the library keeps beside them. Owned;
    // made by the constructor.
    std::unique_ptr<zorbel::detail::ChannelCore> core;
};

// The receiving end of a channel, as an Input stream.
// Thread-safety: one reader thread at a time.
class ZORBEL_API ChannelInput : public Input, public FormalChannel {
public:
    // The input stream of channel `id` on `driver` (borrowed; it must outlive
    // the stream).
    ChannelInput(BlockDriver* driver, unsigned char id);
    ~ChannelInput() override;

    // Reads `count` bytes, fetching blocks as long as the time-out allows;
    // returns how many were read (fewer at the end of the stream or on a time-
    // out), -1 when the link is gone.
    long read(unsigned char* buf, long count) override;
    // The next byte, fetching a block when needed; -1 on a time-out, at the
    // end or on failure.
    int read_byte() override;
    long seekg(long offset, seek_t origin) override;
    long tellg() override;
    // Two or four bytes, most significant first.
    virtual unsigned short read_word();
    virtual unsigned long read_dword();
    // No size: -1.
    long get_size() override;

    // Stores at most size-1 characters and a terminating zero; returns the
    // number stored before the zero. size 0 stores nothing.
    unsigned int read_string(char* buf, unsigned int size);
    // Bytes of the block in hand that have not been read: a read of at most
    // this many returns at once, without asking the peer for anything.
    long available();
    // Takes the expected block, asking for it as long as the time-out allows;
    // true when a block with at least one byte was taken.
    bool call_next_block();
    // Waits without a time-out that neither double the traffic nor leave a
    // lost block for long (the modern interface's "no limit"). A time-out of
    // 0 asks again at once for the block the read-ahead request has already
    // asked for, so every block travels twice, and then waits the long
    // request interval. With this on, the time-out is not looked at: a fetch
    // first waits a short while for the block asked for ahead, then asks
    // again at intervals that grow from short to the long one, so a lost
    // block is asked for again within that short while and an idle stream
    // soon asks rarely.
    void set_unlimited_wait(bool on);
    // While a fetch waits for its block, `keep_waiting` (when not null) is
    // asked about every kInterruptCheckMs, between waits that ask the peer
    // for nothing; false ends the fetch as a time-out does, and interrupted()
    // then holds until the next fetch. For a reader that must notice an
    // interrupt (Ctrl-C) in a long wait without asking the peer again for
    // each look. Set by the reader thread, around its call.
    static constexpr std::uint32_t kInterruptCheckMs = 50;
    void set_interrupt_check(const std::function<bool()>* keep_waiting);
    bool interrupted() const;

protected:
    int update_state(int state) override;
    int return_state() override;
    // Fetches the next block into `buffer`: its length, or -1 (time-out, end,
    // failure).
    long get_block();
    // Bytes of the block in hand not yet read.
    long can_get_bytes();
    // Starts the stream afresh: nothing in hand, block 0 expected.
    void init();

private:
    // Lets the delivering thread take the expected block during the wait that
    // follows (see FormalChannel::take_offer); withdraw_offer after the wait
    // says whether it did.
    void offer_take();
    bool withdraw_offer();
    // flag.wait_set(ms), asking the interrupt check between pieces.
    bool wait_for_block(std::uint32_t ms);

    std::uint32_t request_interval;
    std::uint32_t last_request_time;
    // What the library keeps beside those (protocol/input_wait_state.h):
    // the interrupt check, the wait without a time-out, whether the expected
    // block has been asked for. Owned; made by the constructor.
    std::unique_ptr<zorbel::detail::InputWaitState> wait;
};

// The sending end of a channel, as an Output stream. Bytes collect in the
// 512-byte buffer; flush() sends them as one block when the peer asks, and
// returns once the peer confirms.
// Thread-safety: one writer thread at a time.
class ZORBEL_API ChannelOutput : public Output, public FormalChannel {
public:
    // The output stream of channel `id` on `driver` (borrowed; it must outlive
    // the stream).
    ChannelOutput(BlockDriver* driver, unsigned char id);
    ~ChannelOutput() override;

    // Takes the bytes into the buffer, sending each full block as the peer
    // asks for it; returns how many were taken (fewer when a block could not
    // be sent).
    long write(const unsigned char* data, long count) override;
    int write_byte(int c) override;
    long seekp(long offset, seek_t origin) override;
    long tellp() override;
    // Two or four bytes, most significant first; false when not all were
    // taken.
    virtual bool write_word(unsigned short w);
    virtual bool write_dword(unsigned long d);
    // No size: -1.
    long get_size() override;

    // Writes the string and its terminating zero.
    long write_string(char* s);
    // Sends what the buffer holds as one block when the peer asks for it, and
    // returns once the peer confirms it; false on a time-out or failure.
    bool flush();

protected:
    int update_state(int state) override;
    int return_state() override;
    // Room left in the buffer.
    long can_put_bytes();
    // Starts the stream afresh: an empty buffer, block 0 next.
    void init();

private:
    // flush(), offering `rest` (count bytes that follow the buffer's) to the
    // delivering thread while it waits (see FormalChannel::write_rest);
    // `rest_sent` says how many of them it sent, also when the flush fails.
    bool flush_offering(const unsigned char* rest, long count, long& rest_sent);
};

// The channel streams the pipe factory creates: the channel number is taken
// modulo 256.
class ZORBEL_API ChanInput : public ChannelInput {
public:
    // Channel `num` modulo 256 of `driver` (borrowed).
    ChanInput(BlockDriver* driver, unsigned long num);
    ~ChanInput() override;
};

// The output counterpart of ChanInput.
class ZORBEL_API ChanOutput : public ChannelOutput {
public:
    // Channel `num` modulo 256 of `driver` (borrowed).
    ChanOutput(BlockDriver* driver, unsigned long num);
    ~ChanOutput() override;
};

// NOLINTEND(readability-identifier-naming)

#endif
