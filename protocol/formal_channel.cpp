// The channel base: its buffers, its registration with the engine, and the
// two commands about the channel as a whole. Every change of its protocol
// state is the core's (channel_core.cpp).
#include <chrono>
#include <new>
#include <thread>

#include "protocol/channel_core.h"
#include "support/critical_section.h"
#include "zorbel/channel.h"

using zorbel::detail::ChannelCore;
using zorbel::detail::CriticalLock;

// A bare channel has no state word of its own: it is never bad.
FormalChannel::FormalChannel(BlockDriver* driver, unsigned char id) : FormalChannel(driver, id, nullptr) {}

FormalChannel::FormalChannel(BlockDriver* driver, unsigned char id, std::atomic<int>* state_word)
    : buffer(nullptr),
      id(id),
      expected_block(0),
      queue_head(0),
      queue_count(0),
      queue{},
      received_block(0),
      block_driver(nullptr),
      position(0),
      length(0),
      receive_buffer(nullptr),
      received_length(0) {
    construct(driver, id, state_word);
}

// Registration comes last: from the moment the slot is written the reader
// thread may deliver into this channel, so everything it touches must be set.
// A channel whose buffers could not be had stays off the table for good.
void FormalChannel::construct(BlockDriver* driver, unsigned char channel_id, std::atomic<int>* state_word) {
    buffer = new (std::nothrow) unsigned char[buffer_size]();
    receive_buffer = new (std::nothrow) unsigned char[buffer_size]();
    const bool usable = buffer != nullptr && receive_buffer != nullptr;
    const zorbel::detail::ChannelFields fields{
        &buffer,   &receive_buffer, &expected_block, &received_block, &received_length,
        &position, &length,         &queue_head,     &queue_count,    queue,
        &flag};
    core = std::make_unique<ChannelCore>(fields, state_word, channel_id, usable ? driver : nullptr);
    init();
    id = channel_id;
    if (!usable) return;
    block_driver = driver;
    if (driver == nullptr) return;
    const bool attached = driver->attach_channel(this);
    CriticalLock critical;
    core->set_registered(attached);
}

FormalChannel::~FormalChannel() {
    unregister();
    delete[] receive_buffer;
    delete[] buffer;
}

void FormalChannel::unregister() {
    {
        CriticalLock critical;
        if (!core->leave()) return;
    }
    delete_notification(1, 100);
    // Waits for a delivery into this channel that is under way; none starts
    // afterwards.
    block_driver->deattach_channel(this);
}

ChannelCore& FormalChannel::protocol_core() { return *core; }

unsigned short FormalChannel::get_id() { return id; }

bool FormalChannel::is_correct_blk(int n) { return n >= 0 && n <= 255 && n == expected_block.load(); }

bool FormalChannel::waits_for_data() { return !flag.is_set(); }

void FormalChannel::reset() {
    if (block_driver != nullptr && !block_driver->is_finished())
        block_driver->out_command(id, BlockProtocol::cmd_reset, 0);
}

// Recursive, so the receiver's cmd_reset, or a client, may hold the critical
// section already.
void FormalChannel::init() {
    CriticalLock critical;
    core->reinit();
}

bool FormalChannel::delete_notification(int count, unsigned long interval) {
    for (;;) {
        if (block_driver == nullptr) return false;
        if (!block_driver->out_command(id, BlockProtocol::cmd_delete, 0)) return false;
        if (--count <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
}

bool FormalChannel::state_is_bad() { return core->is_bad(); }

// A bare channel has no state word and is never bad; the stream classes lend
// theirs.
int FormalChannel::update_state(int state) {
    core->set_state(state);
    return core->state();
}

int FormalChannel::return_state() { return core->state(); }
