#include "usb/reader_life.h"

#include <system_error>
#include <utility>

#include "usb/device_slot.h"
#include "usb/reader_thread.h"

namespace zorbel {
namespace detail {

namespace {
// The context whose reader runs on this thread, so that done() called by the
// reader itself (a failed reconnection) does not try to join its own thread.
thread_local const void* running_reader = nullptr;
}  // namespace

bool ReaderLife::start(const std::shared_ptr<ReaderContext>& context) {
    // Published before the thread starts: a reader that fails its first
    // reconnection at once must find itself as the current one.
    {
        MutexLock lock(mutex_);
        context_ = context;
    }
    std::thread thread;
    try {
        // A lambda, not the function itself: the thread's state type then has
        // no linkage, and the library does not export it under an internal
        // name.
        thread = std::thread([context] {
            running_reader = context.get();
            run_reader(*context);
        });
    } catch (const std::system_error&) {
        MutexLock lock(mutex_);
        context_.reset();
        return false;
    }
    MutexLock lock(mutex_);
    thread_ = std::move(thread);
    return true;
}

bool ReaderLife::on_reader() {
    MutexLock lock(mutex_);
    return context_ && running_reader == context_.get();
}

void ReaderLife::detach(ReaderContext& context, DeviceSlot& device) {
    // Detach before cancelling: a reader that starts a read after the
    // cancel finds itself detached first, or meets the sticky cancel.
    context.detach();
    device.cancel_read();
    // Wait for a step under way (a hand-over or a reconnection) to end.
    RecursiveMutexLock step(context.lock);
}

void ReaderLife::stop(DeviceSlot& device) {
    std::shared_ptr<ReaderContext> context;
    {
        MutexLock lock(mutex_);
        context = context_;
    }
    if (!context) return;
    if (running_reader == context.get()) {
        // The reader itself, from a failed reconnection: it ends when this
        // returns to it, and the owner's next stop joins it.
        detach(*context, device);
        return;
    }
    context->owner_stopping.store(true);
    detach(*context, device);
    std::thread thread;
    {
        MutexLock lock(mutex_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    // Only now: until it is joined, the reader may come to stop() itself and
    // must find its context current.
    MutexLock lock(mutex_);
    if (context_ == context) context_.reset();
}

}  // namespace detail
}  // namespace zorbel
