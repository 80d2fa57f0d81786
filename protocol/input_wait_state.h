// What a channel input stream keeps for its waiting beyond the request
// interval and the time of the last request: only the stream's own thread
// touches it, so it needs no lock.
#ifndef ZORBEL_PROTOCOL_INPUT_WAIT_STATE_H
#define ZORBEL_PROTOCOL_INPUT_WAIT_STATE_H

#include <functional>

namespace zorbel {
namespace detail {

struct InputWaitState {
    // Asked between pieces of a wait (ChannelInput::set_interrupt_check);
    // null when there is none.
    const std::function<bool()>* interrupt_check = nullptr;
    // The last fetch ended because the check said so.
    bool was_interrupted = false;
    // Set when a fetch without a time-out skipped reading the clock for the
    // last request's time; a later fetch with a time-out then counts its
    // request as just sent.
    bool request_time_unknown = false;
    // See ChannelInput::set_unlimited_wait.
    bool unlimited_wait = false;
    // A request for the expected block has gone out (when the previous one
    // was taken, or from an earlier fetch); a fresh stream has asked for
    // nothing yet.
    bool asked_ahead = false;
};

}  // namespace detail
}  // namespace zorbel

#endif
