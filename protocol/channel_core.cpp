#include "protocol/channel_core.h"

#include <cstring>
#include <utility>

#include "support/clock.h"

namespace zorbel {
namespace detail {

namespace {

constexpr unsigned kQueueSize = FormalChannel::queue_size;
constexpr unsigned kBufferSize = FormalChannel::buffer_size;

}  // namespace

ChannelCore::ChannelCore(const ChannelFields& fields, std::atomic<int>* state_word, unsigned char id,
                         BlockDriver* driver)
    : buffer_(fields.buffer),
      receive_buffer_(fields.receive_buffer),
      expected_(fields.expected_block),
      received_(fields.received_block),
      received_length_(fields.received_length),
      position_(fields.position),
      length_(fields.length),
      queue_head_(fields.queue_head),
      queue_count_(fields.queue_count),
      queue_(fields.queue),
      flag_(fields.flag),
      state_word_(state_word),
      id_(id),
      driver_(driver) {}

// --- state word ----------------------------------------------------------

int ChannelCore::state() const { return state_word_ != nullptr ? state_word_->load() : 0; }

void ChannelCore::set_state(int state) {
    if (state_word_ != nullptr) state_word_->store(state);
}

// --- both ends -----------------------------------------------------------

// The bytes the stream holds are kept: this is what the peer's cmd_reset
// runs, and the peer cannot know them. An output block waiting for its
// request leaves as block 0 of the peer's new start, instead of being dropped
// while the flush that waits for it reports success; an input block already
// taken (and confirmed to the peer) stays readable. The streams empty their
// buffer themselves when they start.
void ChannelCore::reinit() {
    set_state(state() & ~1);
    expected_->store(0);
    // "Last received" becomes the block before the expected 0: after the
    // peer's reset a command for this channel could otherwise raise the flag
    // over a stale matching number, and the next fetch would take an old
    // buffer as block 0.
    received_->store(0xFF);
    block_sent_.store(false);
    *queue_count_ = 0;  // drops every entry; the head stays where it is
    // A block taken for an input stream that has not come for it yet is the
    // stream's already (the peer was asked for the next one): the flag that
    // wakes the stream for it stays set. The receive buffer is spare all the
    // same, since no block numbered 0 is complete in it.
    if (take_ != Take::done) flag_->clear();
}

void ChannelCore::wake() { flag_->set(true); }

bool ChannelCore::leave() { return std::exchange(registered_, false); }

void ChannelCore::set_registered(bool registered) { registered_ = registered; }

// --- the ring --------------------------------------------------------------

unsigned ChannelCore::slot(int i) {
    return (*queue_head_ + kQueueSize - *queue_count_ + static_cast<unsigned>(i)) % kQueueSize;
}

void ChannelCore::enqueue(unsigned char number, int code) {
    queue_[*queue_head_] = FormalChannel::QueueEntry{number, code};
    *queue_head_ = static_cast<unsigned short>((*queue_head_ + 1) % kQueueSize);
    ++*queue_count_;
}

void ChannelCore::drop_oldest() { --*queue_count_; }

int ChannelCore::queued() { return *queue_count_; }

FormalChannel::QueueEntry ChannelCore::queued_at(int i) { return queue_[slot(i)]; }

// --- delivery --------------------------------------------------------------

bool ChannelCore::delivery_may_send() const {
    if (driver_ == nullptr) return false;
    FormalSeqDriver* transport = driver_->get_seq_driver();
    return transport != nullptr && !Synchro::is_finished() && !transport->flush_waits_for_peer();
}

// A channel whose flag is set still owns its last block; writing into its
// receive buffer then would race with the stream taking it, unless the block
// was taken for the stream already and no block with the expected number has
// been completed there since.
unsigned char* ChannelCore::data_destination() {
    if (is_bad()) return nullptr;
    const bool free = !flag_->is_set() || (take_ == Take::done && received_->load() != expected_->load());
    return free ? *receive_buffer_ : nullptr;
}

// The received length and then the number are stored before the flag is set
// (a stream that sees the number it expects reads the length after it), and
// the flag's setting orders them for the stream that wakes up.
//
// An input stream asleep for exactly this block may have offered to let the
// delivery take it: the request for the next block then leaves from here, at
// once, rather than after the stream has woken up, and the flag only wakes the
// stream to find the block in its buffer.
void ChannelCore::deliver_data(unsigned char number, std::uint32_t len) {
    received_length_->store(static_cast<std::int32_t>(len));
    received_->store(number);
    if (number != expected_->load()) return;
    if (take_ == Take::offered && delivery_may_send()) take_for_stream();
    flag_->set(true);
}

// An output stream asleep for the confirmation of its block, with more bytes
// of a write() to go, may have offered them: the peer's request for the next
// block then sends it from here. What the delivery sends goes out inside the
// critical section, where the stream withdraws its offer, so it is on the
// wire before anything the stream sends afterwards.
void ChannelCore::deliver_command(int code, unsigned char arg) {
    if (code == BlockProtocol::cmd_reset) {
        reinit();
        return;
    }
    if (is_bad()) return;
    if (code == BlockProtocol::cmd_delete) {
        set_state(1);
        flag_->set(true);
    } else if (code == BlockProtocol::cmd_next_block || code == BlockProtocol::cmd_block_ack) {
        if (code == BlockProtocol::cmd_next_block && rest_.bytes != nullptr && delivery_may_send() &&
            send_for_writer(arg))
            return;
        if (*queue_count_ >= kQueueSize) return;  // full: dropped
        enqueue(arg, code);
        flag_->set(true);
    }
}

// --- input -------------------------------------------------------------------

void ChannelCore::take() {
    std::swap(*buffer_, *receive_buffer_);
    expected_->store(static_cast<unsigned char>(expected_->load() + 1));
    length_->store(received_length_->load());
}

// The peer's cmd_reset clears the flag from the delivering thread under the
// critical section, after which the receiver may write into the receive
// buffer that is swapped here; the receiver writes only while the flag is
// clear, so with the flag set the buffers are the stream's.
bool ChannelCore::take_or_clear() {
    const bool expected = flag_->is_set() && received_->load() == expected_->load();
    if (expected) take();
    flag_->clear();
    return expected;
}

void ChannelCore::offer_take() { take_ = Take::offered; }

// A take happens whole inside the critical section, so the swapped buffers,
// the number and the length the delivery wrote are the stream's once it is
// in it. The flag was set only to wake the stream; it stays set if the next
// block is complete in the receive buffer already, for the next fetch to
// take.
bool ChannelCore::withdraw_take() {
    const bool taken = take_ == Take::done;
    take_ = Take::none;
    if (taken && received_->load() != expected_->load()) flag_->clear();
    return taken;
}

// As the stream would after taking it: confirms this block and asks for the
// next in one command.
bool ChannelCore::take_for_stream() {
    take_ = Take::done;
    take();
    driver_->out_command(id_, BlockProtocol::cmd_next_block, expected_->load());
    return true;
}

// --- output ------------------------------------------------------------------

void ChannelCore::confirm() {
    expected_->store(static_cast<unsigned char>(expected_->load() + 1));
    position_->store(0);
    length_->store(0);
    block_sent_.store(false);
}

// A confirmation advances the number and empties the buffer in the same step
// as the look at the queue, so a reset that lands afterwards is not
// overwritten.
FlushStep ChannelCore::flush_step() {
    FlushStep step;
    while (*queue_count_ > 0 && !step.send && !step.delivered) {
        const FormalChannel::QueueEntry oldest = queue_[slot(0)];
        const auto n = static_cast<unsigned char>(oldest.block_no);
        const unsigned char current = expected_->load();
        const auto following = static_cast<unsigned char>(current + 1);
        const bool sent = block_sent_.load();
        if (oldest.command == BlockProtocol::cmd_next_block && n == current) {
            // Every request for the current number sends it again; a failed
            // send is made good by the peer's next request.
            drop_oldest();
            step.send = true;
            step.again = sent;
            step.number = current;
            step.size = length_->load();
            block_sent_.store(true);
        } else if (sent && oldest.command == BlockProtocol::cmd_next_block && n == following) {
            // Confirms the block and stays queued: it is the next flush's
            // request for its own block, which then goes out at once.
            step.delivered = true;
        } else if (sent && oldest.command == BlockProtocol::cmd_block_ack && n == current) {
            drop_oldest();
            step.delivered = true;
        } else {
            drop_oldest();  // stale, or about a block this channel never sent
        }
        if (step.delivered) confirm();
    }
    if (*queue_count_ == 0) flag_->clear();
    return step;
}

void ChannelCore::offer_rest(const unsigned char* bytes, long count, long sent, bool timed) {
    rest_ = WriteRest{bytes, count, sent, sent, timed, 0};
}

RestOutcome ChannelCore::withdraw_rest() {
    RestOutcome out;
    out.sent = rest_.sent;
    out.sent_now = rest_.sent != rest_.sent_at_offer;
    out.last_send_ms = rest_.last_send_ms;
    rest_.bytes = nullptr;
    return out;
}

// The writer's own steps, as flush() and write() would take them on waking:
// the request confirms the block (the number advances, the buffer empties),
// the next bytes fill the buffer, and the request, which stays the new
// block's, sends it at once. Only for a whole block with more bytes after it,
// which the writer too would send at once, so the blocks and numbers on the
// wire are the writer's own. No flag is set: the writer sleeps on until a
// command arrives that this cannot handle for it.
bool ChannelCore::send_for_writer(unsigned char number) {
    if (rest_.bytes == nullptr || *queue_count_ != 0 || !block_sent_.load()) return false;
    if (rest_.count - rest_.sent <= static_cast<long>(kBufferSize)) return false;
    if (number != static_cast<unsigned char>(expected_->load() + 1)) return false;
    confirm();
    std::memcpy(*buffer_, rest_.bytes + rest_.sent, kBufferSize);
    rest_.sent += kBufferSize;
    if (rest_.timed) rest_.last_send_ms = clock_ms();
    position_->store(kBufferSize);
    length_->store(kBufferSize);
    block_sent_.store(true);
    driver_->out_block(id_, number, BlockProtocol::blk_data, *buffer_, kBufferSize);
    return true;
}

}  // namespace detail
}  // namespace zorbel
