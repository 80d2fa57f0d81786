// The cmd_delete that a connection owes a device it lost.
//
// A device in normal mode keeps its programs and its channels across a pulled
// cable. When the host gives up on such a device, the channels of the pipes
// it held open cannot send their cmd_delete any more (the destructor's
// notice goes nowhere), and the device's side of those channels stays where
// the lost connection left it: numbers past 0, a program half way through.
// The next connection's pipe with the same number starts from block 0 and
// would find every request and block of its taken as stale. So the channels
// that were open on the lost device are remembered for the process, by the
// device's hardware ID, and the next connection to that device sends their
// cmd_delete first: the device then ends those pipes as it would have on a
// clean close, and starts them again from block 0.
//
// cmd_delete, not cmd_reset: a reset re-initialises the channel under the
// device's program as it runs, which would carry on with whatever it had
// read or was writing for the lost host; a deletion makes it end the pipe
// and start its program afresh for the next one, as after a clean close.
//
// Thread-safety: any thread.
#ifndef ZORBEL_USB_OWED_DELETES_H
#define ZORBEL_USB_OWED_DELETES_H

#include <bitset>

#include "usb/device_identity.h"

class BlockDriver;

namespace zorbel {
namespace detail {

using ChannelSet = std::bitset<256>;

// The channels registered on `engine` now (a look at its table, no lock:
// for the reader, which must not wait for the critical section).
ChannelSet registered_channels(BlockDriver& engine);

// The connection gave up on `device` with `channels` open: their deletion is
// owed. Adds to what is owed already.
void owe_deletes(const HardwareId& device, const ChannelSet& channels);

// For a connection just opened on `device`, before anything else goes to it:
// sends what is owed through `engine` and forgets it (what could not be sent
// stays owed). A channel of `engine` registered under such a number, a pipe
// that outlived the lost link on this very connection or one made before the
// start, starts again from block 0 too, as the device's end does.
void settle_owed_deletes(const HardwareId& device, BlockDriver& engine);

}  // namespace detail
}  // namespace zorbel

#endif
