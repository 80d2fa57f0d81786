// The USB transport's reader thread: one read of the owner's buffer
// outstanding at a time on the device slot's handle (no lock held, so done()
// can cancel it), each completed read offered to the block engine
// (chunk_offers.h), and after a failed read the handle closed and the device
// reopened by its hardware ID (reconnection.h) or the connection ended.
#ifndef ZORBEL_USB_READER_THREAD_H
#define ZORBEL_USB_READER_THREAD_H

#include "support/thread_annotations.h"
#include "usb/reader_context.h"

namespace zorbel {
namespace detail {

// The thread's whole run, until the driver detaches it or a reconnection
// fails. The caller keeps `context` alive for the run (ReaderLife holds a
// reference in the thread); the driver touched only under its lock.
void run_reader(ReaderContext& context) EXCLUDES(context.lock);

}  // namespace detail
}  // namespace zorbel

#endif
