// The fake kernel driver's device requests: a handle's four I/O controls,
// served by the emulated device's handle, with reads that complete
// asynchronously on a worker of the handle.
#include <algorithm>
#include <cstring>

#include "usb/windows/driver_interface.h"
#include "usb/windows/testing/fake_driver_state.h"

namespace zorbel {
namespace testing {
namespace fake {
namespace {

constexpr DWORD kMaxTransfer = 4096;

// A manual-reset event for a read on a handle without overlapped I/O.
class OwnEvent {
public:
    OwnEvent() : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~OwnEvent() {
        if (event_) ::CloseHandle(event_);
    }
    OwnEvent(const OwnEvent&) = delete;
    OwnEvent& operator=(const OwnEvent&) = delete;
    HANDLE get() const { return event_; }

private:
    HANDLE event_;
};

}  // namespace

DWORD error_of(ULONG_PTR status) {
    switch (status) {
        case kStatusSuccess:
            return ERROR_SUCCESS;
        case kStatusCancelled:
            return ERROR_OPERATION_ABORTED;
        case kStatusDeviceNotConnected:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void complete(OVERLAPPED* overlapped, ULONG_PTR status, ULONG_PTR bytes) {
    // The waiter reads the record once the event is set or the status is no
    // longer pending, from another thread.
    __atomic_store_n(&overlapped->InternalHigh, bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&overlapped->Internal, status, __ATOMIC_RELEASE);
    if (overlapped->hEvent) ::SetEvent(overlapped->hEvent);
}

BOOL fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

bool Chance::one_in(unsigned n) {
    detail::MutexLock lock(mutex_);
    return std::uniform_int_distribution<unsigned>(1, n)(engine_) == 1;
}

unsigned Chance::between(unsigned low, unsigned high) {
    detail::MutexLock lock(mutex_);
    return std::uniform_int_distribution<unsigned>(low, high)(engine_);
}

FakeHandle::~FakeHandle() { shut(); }

BOOL FakeHandle::device_request(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                                DWORD* returned, OVERLAPPED* overlapped_record) {
    if (overlapped && !overlapped_record) return fail(ERROR_INVALID_PARAMETER);
    // The system clears the request's event when the request is made.
    if (overlapped_record && overlapped_record->hEvent) ::ResetEvent(overlapped_record->hEvent);
    if (code == host::win32::kIoctlZorbelRead)
        return read(static_cast<unsigned char*>(out), out_size, returned, overlapped_record);
    // What the system or the driver checks before taking the request.
    switch (code) {
        case host::win32::kIoctlZorbelWrite:
            if (!in || in_size == 0 || in_size > kMaxTransfer) return fail(ERROR_INVALID_PARAMETER);
            break;
        case host::win32::kIoctlZorbelGetInfo:
            if (!out || out_size < host::kInfoRecordSize) return fail(ERROR_INSUFFICIENT_BUFFER);
            break;
        case host::win32::kIoctlZorbelBoot:
            break;
        default:
            return fail(ERROR_INVALID_FUNCTION);
    }
    if (overlapped_record) {
        // On an overlapped handle the driver may finish at once or later, as
        // it pleases; requests it holds are done in the order made.
        detail::MutexLock lock(mutex_);
        const bool hold = code == host::win32::kIoctlZorbelWrite && writes_end_only_at_close_;
        if (hold || !queued_.empty() || performing_ || chance_->one_in(2)) {
            __atomic_store_n(&overlapped_record->Internal, kStatusPending, __ATOMIC_RELEASE);
            if (hold)
                held_writes_.push_back(overlapped_record);
            else
                queued_.push_back(Queued{code, in, in_size, out, out_size, overlapped_record, false});
            start_completer_locked();
            changed_.notify_all();
            return fail(ERROR_IO_PENDING);
        }
    }
    DWORD bytes = 0;
    const ULONG_PTR status = perform(code, in, in_size, out, out_size, bytes);
    // Completed at once. A request that fails so leaves its record alone.
    if (status != kStatusSuccess) return fail(error_of(status));
    if (returned) *returned = bytes;
    if (overlapped_record) complete(overlapped_record, kStatusSuccess, bytes);
    return TRUE;
}

ULONG_PTR FakeHandle::perform(DWORD code, void* in, DWORD in_size, void* out, DWORD, DWORD& bytes) {
    bytes = 0;
    switch (code) {
        case host::win32::kIoctlZorbelWrite: {
            // The driver may send fewer bytes than asked and say so.
            const DWORD size = in_size > 1 && chance_->one_in(4) ? chance_->between(1, in_size - 1) : in_size;
            const long sent = device->write(static_cast<const unsigned char*>(in), size);
            if (sent < 0) return kStatusDeviceNotConnected;
            bytes = static_cast<DWORD>(sent);
            return kStatusSuccess;
        }
        case host::win32::kIoctlZorbelGetInfo: {
            unsigned char record[host::kInfoRecordSize];
            if (!device->get_info(record)) return kStatusUnsuccessful;
            std::memcpy(out, record, sizeof record);
            bytes = sizeof record;
            return kStatusSuccess;
        }
        default: {
            const int result = device->boot(in, in_size);
            // A boot loader refuses an image by stalling the request.
            if (result == 1) return kStatusUnsuccessful;
            return result == 0 ? kStatusSuccess : kStatusDeviceNotConnected;
        }
    }
}

BOOL FakeHandle::read(unsigned char* out, DWORD size, DWORD* returned, OVERLAPPED* overlapped_record) {
    if (!out || size == 0) return fail(ERROR_INVALID_PARAMETER);
    OwnEvent own_event;
    OVERLAPPED own = {};
    own.hEvent = own_event.get();
    OVERLAPPED* record = overlapped_record ? overlapped_record : &own;
    {
        detail::MutexLock lock(mutex_);
        if (device_failed_) return fail(ERROR_DEVICE_NOT_CONNECTED);
        if (ended_) return fail(ERROR_OPERATION_ABORTED);
        if (reads_.empty() && !received_.empty()) {
            // Bytes already here: the request completes at once.
            const DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, received_.size()));
            std::memcpy(out, received_.data(), n);
            received_.erase(received_.begin(), received_.begin() + n);
            if (returned) *returned = n;
            if (overlapped_record) complete(overlapped_record, kStatusSuccess, n);
            return TRUE;
        }
        __atomic_store_n(&record->Internal, kStatusPending, __ATOMIC_RELEASE);
        reads_.push_back(PendingRead{record, out, size});
        if (!worker_.joinable()) worker_ = std::thread(&FakeHandle::serve, this);
        changed_.notify_all();
    }
    if (overlapped_record) return fail(ERROR_IO_PENDING);
    // Without overlapped I/O the caller waits in the request.
    while (__atomic_load_n(&own.Internal, __ATOMIC_ACQUIRE) == kStatusPending)
        ::WaitForSingleObject(own.hEvent, INFINITE);
    const ULONG_PTR status = __atomic_load_n(&own.Internal, __ATOMIC_ACQUIRE);
    if (status != kStatusSuccess) return fail(error_of(status));
    if (returned) *returned = static_cast<DWORD>(own.InternalHigh);
    return TRUE;
}

void FakeHandle::complete_front_locked() {
    const PendingRead front = reads_.front();
    reads_.pop_front();
    // A driver may complete a read with no bytes (a zero-length packet).
    if (chance_->one_in(8)) {
        complete(front.overlapped, kStatusSuccess, 0);
        return;
    }
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(front.size, received_.size()));
    std::memcpy(front.out, received_.data(), n);
    received_.erase(received_.begin(), received_.begin() + n);
    complete(front.overlapped, kStatusSuccess, n);
}

void FakeHandle::fail_reads_locked(ULONG_PTR status) {
    while (!reads_.empty()) {
        OVERLAPPED* record = reads_.front().overlapped;
        reads_.pop_front();
        complete(record, status, 0);
    }
}

void FakeHandle::start_completer_locked() {
    if (!completer_.joinable()) completer_ = std::thread(&FakeHandle::complete_requests, this);
}

// The driver's transfer from the device runs while a read request waits for
// bytes. A request cancelled meanwhile leaves it running; what it brings
// waits for the next request, or, now and then, is lost with the cancelled
// request, as a driver may lose it.
void FakeHandle::serve() {
    std::vector<unsigned char> buffer;
    detail::MutexLock lock(mutex_);
    for (;;) {
        while (!ended_ && (reads_.empty() || device_failed_)) lock.wait(changed_);
        if (ended_) return;
        if (!received_.empty()) {
            complete_front_locked();
            continue;
        }
        buffer.resize(std::min<DWORD>(reads_.front().size, kMaxTransfer));
        transferring_ = true;
        lose_transfer_ = false;
        lock.unlock();
        const long n = device->read(buffer.data(), static_cast<unsigned int>(buffer.size()));
        lock.lock();
        transferring_ = false;
        if (n > 0) {
            if (lose_transfer_) continue;
            received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
            if (!reads_.empty()) complete_front_locked();
            continue;
        }
        if (ended_) return;  // closed: shut() has ended the requests
        device_failed_ = true;
        fail_reads_locked(kStatusDeviceNotConnected);
    }
}

// Cancelled requests, and requests that went pending, complete here, on a
// thread of the driver, as they would on Windows: never inside the call that
// made or cancelled them.
void FakeHandle::complete_requests() {
    detail::MutexLock lock(mutex_);
    for (;;) {
        while (!ended_ && cancelled_reads_.empty() && queued_.empty()) lock.wait(changed_);
        if (ended_) return;  // shut() ends what is left
        for (OVERLAPPED* record : cancelled_reads_) complete(record, kStatusCancelled, 0);
        cancelled_reads_.clear();
        if (queued_.empty()) continue;
        const Queued request = queued_.front();
        queued_.pop_front();
        if (request.cancelled) {
            complete(request.overlapped, kStatusCancelled, 0);
            continue;
        }
        performing_ = request.overlapped;
        lock.unlock();
        DWORD bytes = 0;
        const ULONG_PTR status =
            perform(request.code, request.in, request.in_size, request.out, request.out_size, bytes);
        lock.lock();
        performing_ = nullptr;
        complete(request.overlapped, status, bytes);
    }
}

bool FakeHandle::cancel(const OVERLAPPED* overlapped_record) {
    detail::MutexLock lock(mutex_);
    const auto aimed = [overlapped_record](const OVERLAPPED* record) {
        return !overlapped_record || record == overlapped_record;
    };
    bool found = false;
    for (auto it = reads_.begin(); it != reads_.end();) {
        if (!aimed(it->overlapped)) {
            ++it;
            continue;
        }
        // The transfer under way was for the front read.
        if (it == reads_.begin() && transferring_ && chance_->one_in(2)) lose_transfer_ = true;
        cancelled_reads_.push_back(it->overlapped);
        it = reads_.erase(it);
        found = true;
    }
    for (Queued& request : queued_) {
        if (!aimed(request.overlapped) || request.cancelled) continue;
        request.cancelled = true;
        found = true;
    }
    // A request under way, or a write this driver ends only at close: found,
    // and the cancel does nothing to it.
    if (performing_ && aimed(performing_)) found = true;
    for (OVERLAPPED* record : held_writes_)
        if (aimed(record)) found = true;
    if (found) {
        start_completer_locked();
        changed_.notify_all();
    }
    return found;
}

void FakeHandle::shut() {
    std::thread reading;
    std::thread completing;
    {
        detail::MutexLock lock(mutex_);
        ended_ = true;
        fail_reads_locked(kStatusCancelled);
        for (OVERLAPPED* record : cancelled_reads_) complete(record, kStatusCancelled, 0);
        cancelled_reads_.clear();
        for (const Queued& request : queued_) complete(request.overlapped, kStatusCancelled, 0);
        queued_.clear();
        for (OVERLAPPED* record : held_writes_) complete(record, kStatusCancelled, 0);
        held_writes_.clear();
        reading.swap(worker_);
        completing.swap(completer_);
        changed_.notify_all();
    }
    if (device) device->close();  // ends the transfers under way
    if (reading.joinable()) reading.join();
    if (completing.joinable()) completing.join();
}

}  // namespace fake
}  // namespace testing
}  // namespace zorbel
