// The reader's hand-overs to the block engine, offered again when refused.
// The engine refuses a chunk while its channel table is locked or the
// critical section is held elsewhere (a reader only ever tries to take it);
// the chunk is then offered again rather than lost, because a lost chunk
// would cost every channel in it a repeated request (100 ms or more). What a
// reconnection asked of the channels (a resumption, a wake-up) is likewise
// tried until the engine has done it.
//
// Each try runs under the reader context's lock, so done() waits for a try
// under way; between tries the reader waits as the engine says, never
// spinning, and without the lock (EXCLUDES), so that done() can detach it
// meanwhile.
#ifndef ZORBEL_USB_CHUNK_OFFERS_H
#define ZORBEL_USB_CHUNK_OFFERS_H

#include "support/thread_annotations.h"
#include "usb/reader_context.h"

class BlockDriver;

namespace zorbel {
namespace detail {

// Until the engine takes the chunk; returns at once when there is no engine
// (the chunk is dropped) or the driver is detached.
void offer_chunk(ReaderContext& context, unsigned char* buf, unsigned int len) EXCLUDES(context.lock);

// Until the engine has carried out what the reader asked of its channels;
// gives up when the driver is detached (its owner's stop wakes the channels).
void settle_link_events(ReaderContext& context) EXCLUDES(context.lock);

// The same for the engine of a connection that the reader ended itself (it
// is detached now): until done, or until the owner stops, since the owner's
// stop wakes the channels itself. The engine outlives the reader: its owner
// joins the reader before destroying it.
void settle_ended_link(ReaderContext& context, BlockDriver& ended) EXCLUDES(context.lock);

}  // namespace detail
}  // namespace zorbel

#endif
