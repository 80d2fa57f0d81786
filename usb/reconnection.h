// The reader's reconnection after a failed read: the device went away
// (unplugged, reset) or hung. A device that comes back may do so under
// another number, so each attempt looks it up afresh by its hardware ID and
// checks the record of the device it opened, since the number may have
// passed to another device since the look-up.
//
// Runs on the reader thread for the whole step with the reader context's
// lock held (REQUIRES), which a done() waits for; detach() cuts its pauses
// short.
#ifndef ZORBEL_USB_RECONNECTION_H
#define ZORBEL_USB_RECONNECTION_H

#include "support/thread_annotations.h"
#include "usb/reader_context.h"

namespace zorbel {
namespace detail {

// Up to USBSeqDriver::open_retries attempts, open_retry_pause apart, while
// the driver stays attached. On success the new handle is in the driver's
// slot and the engine has been asked to resume its channels; false when the
// device did not come back or the driver was detached meanwhile.
bool reconnect(ReaderContext& context) REQUIRES(context.lock);

}  // namespace detail
}  // namespace zorbel

#endif
