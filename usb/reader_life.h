// The life of the USB transport's reader thread: started by init(), detached
// and joined by done() or the destructor, one reader per driver at a time.
//
// A leaf mutex guards the thread and the current context; it is never held
// while joining, detaching or waiting for the reader's step, since the reader
// itself may come here (done() after a reconnection that failed) while the
// owner waits for it.
#ifndef ZORBEL_USB_READER_LIFE_H
#define ZORBEL_USB_READER_LIFE_H

#include <memory>
#include <thread>

#include "support/mutex.h"
#include "support/thread_annotations.h"
#include "usb/reader_context.h"

namespace zorbel {
namespace detail {

class DeviceSlot;

class ReaderLife {
public:
    ReaderLife() = default;
    ReaderLife(const ReaderLife&) = delete;
    ReaderLife& operator=(const ReaderLife&) = delete;

    // Runs the reader (run_reader, reader_thread.h) on a new thread with
    // `context`; false when no thread could be started (nothing is received
    // then, and the streams time out). The reader of an earlier run must have
    // been stopped.
    bool start(const std::shared_ptr<ReaderContext>& context) EXCLUDES(mutex_);

    // Detaches the reader, cancels its read on `device` and waits for its
    // step under way; then joins it, unless called on the reader thread
    // itself, which ends when this returns to it and is joined by the
    // owner's next stop. Nothing happens with no reader.
    void stop(DeviceSlot& device) EXCLUDES(mutex_);

    // True on the thread of the current reader.
    bool on_reader() EXCLUDES(mutex_);

private:
    static void detach(ReaderContext& context, DeviceSlot& device);

    Mutex mutex_;
    std::shared_ptr<ReaderContext> context_ GUARDED_BY(mutex_);
    std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace zorbel

#endif
