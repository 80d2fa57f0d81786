// The fake kernel driver's front: SetupAPI's device information sets, the
// opening and closing of handles, the dispatch of requests, and the call
// table that reaches the fake in force.
#include "usb/windows/testing/fake_kernel_driver.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "usb/windows/driver_interface.h"
#include "usb/windows/testing/fake_driver_state.h"
#include "usb/windows/testing/fake_setupapi.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace testing {

using fake::fail;
using fake::FakeHandle;

namespace {

// Turns the emulated backend's open failure into the Win32 error a real open would leave; none and
// no_device both read as a missing file, and any value not listed as ERROR_GEN_FAILURE.
DWORD error_for(host::OpenFailure failure) {
    switch (failure) {
        case host::OpenFailure::permission_denied:
            return ERROR_ACCESS_DENIED;
        case host::OpenFailure::busy:
            return ERROR_SHARING_VIOLATION;
        case host::OpenFailure::no_device:
        case host::OpenFailure::none:
            return ERROR_FILE_NOT_FOUND;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Each FakeKernelDriver takes the next number with fetch_add, so two fakes alive at once get
// different handle bases and seeds.
std::atomic<unsigned> generations{0};

// The seed of a fake's choices: ZORBEL_FAKE_DRIVER_SEED when set, otherwise
// the same for every run, so that a failure repeats.
std::uint32_t seed_for(unsigned generation) {
    // strtoul with base 0 reads decimal, 0x hex or leading-zero octal, and text it cannot parse
    // gives 0; an empty value counts as unset, so with none set generation 2 gets 30 + 2 = 32.
    const char* text = std::getenv("ZORBEL_FAKE_DRIVER_SEED");
    const std::uint32_t base =
        text && *text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0)) : 30;
    return base + generation;
}

// Whether an open with `access` and `share` may stand beside one made with
// `other_access` and `other_share`, as the system decides it: each must share
// what the other takes; an open that takes neither reading nor writing takes
// no part.
bool shares_with(DWORD access, DWORD share, DWORD other_access, DWORD other_share) {
    const auto reads = [](DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; };
    const auto writes = [](DWORD a) {
        return (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    };
    // Example: an existing GENERIC_READ open with FILE_SHARE_READ only, then a GENERIC_WRITE open,
    // fails at the write check because the other open does not share writing; an open with access
    // 0 always stands beside anything.
    if (!(reads(access) || writes(access)) || !(reads(other_access) || writes(other_access))) return true;
    if (reads(access) && !(other_share & FILE_SHARE_READ)) return false;
    if (writes(access) && !(other_share & FILE_SHARE_WRITE)) return false;
    if (reads(other_access) && !(share & FILE_SHARE_READ)) return false;
    if (writes(other_access) && !(share & FILE_SHARE_WRITE)) return false;
    return true;
}

}  // namespace

// The state of one fake: its handle table, call log and fault settings under mutex_, plus the
// SetupAPI sets, which keep a lock of their own; the exported calls reach it through the registry
// below.
class FakeDriverState {
public:
    // Example: generation 3 gives a base of 0x10300000 and generation 256 wraps to the same base
    // as generation 0; handle values then step by 4 from the base.
    explicit FakeDriverState(std::shared_ptr<host::Backend> emulated, unsigned generation)
        : setupapi(emulated),
          emulated_(std::move(emulated)),
          // Each fake hands out values of its own, so that a handle left over
          // from an earlier fake is not taken for one of this fake's.
          base_(0x10000000u + 0x100000u * (generation % 0x100)),
          chance_(std::make_shared<fake::Chance>(seed_for(generation))) {}

    fake::FakeSetupApi setupapi;

    // The log entry and the fault settings are taken under the lock, but open_node and the fault
    // callback run without it, since they call into the emulated backend or test code; the share
    // check and slot choice then take the lock again.
    HANDLE create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE template_file) {
        const std::string path = name ? name : "";
        DWORD open_error;
        std::function<void()> on_open_error;
        {
            detail::MutexLock lock(mutex_);
            log_.opens.push_back({path, access, share, disposition, flags, !security && !template_file});
            open_error = open_error_;
            on_open_error = on_open_error_;
        }
        std::shared_ptr<FakeHandle> handle;
        const DWORD error = open_node(path, access, share, flags, open_error, handle);
        // The callback runs only when the open failed with exactly the injected error, so a path
        // that fails for another reason does not trigger it.
        if (!handle && open_error != 0 && error == open_error && on_open_error) on_open_error();
        if (!handle) {
            ::SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        detail::MutexLock lock(mutex_);
        // Sharing is checked against every open handle whose path matches case-insensitively; the
        // node is already open at this point, so a refused open must shut it again.
        for (const auto& entry : handles_) {
            const FakeHandle& other = *entry.second;
            if (fake::lower(other.path) == fake::lower(path) &&
                !shares_with(access, share, other.access, other.share)) {
                // The lock is released before shut, so shutting the handle never happens while
                // mutex_ is held.
                lock.unlock();
                handle->shut();
                ::SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        }
        // The lowest value free, as the system hands values out again.
        std::uintptr_t slot = 0;
        while (handles_.count(slot)) ++slot;
        // Example: with slots 0, 1 and 3 open the new handle takes slot 2 and is returned as base_
        // + 8.
        handles_[slot] = std::move(handle);
        // A handle value is a number the system hands out; the fake makes its
        // own. NOLINTNEXTLINE(performance-no-int-to-ptr)
        return reinterpret_cast<HANDLE>(base_ + 4 * slot);
    }

    BOOL io_control(HANDLE value, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                    LPDWORD returned, LPOVERLAPPED overlapped) {
        // The shared_ptr copy keeps the handle alive for the whole request even if another thread
        // closes its value meanwhile.
        std::shared_ptr<FakeHandle> handle = find(value);
        if (!handle) return misuse_unlocked();
        {
            detail::MutexLock lock(mutex_);
            log_.requests.push_back({handle->path, code, in_size, out_size, overlapped != nullptr});
        }
        // Device handles answer through their own request handling; controller and hub handles are
        // served by the USB stack model straight from the emulated backend.
        if (handle->kind == FakeHandle::Kind::device)
            return handle->device_request(code, in, in_size, out, out_size, returned, overlapped);
        return fake::usb_stack_request(*emulated_, *handle, code, in, in_size, out, out_size, returned);
    }

    // The handle argument is ignored: everything needed is in the OVERLAPPED record, which the
    // completing side fills.
    BOOL overlapped_result(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
        {
            detail::MutexLock lock(mutex_);
            log_.result_waits.push_back(wait != FALSE);
        }
        if (!overlapped) return fail(ERROR_INVALID_PARAMETER);
        // As the system's: one wait on the event while the request is
        // pending, then the record is read as it stands. A pending status is
        // a success status, so an event set by anything but the completion
        // reads as a request done with whatever byte count the record holds.
        if (__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) == fake::kStatusPending) {
            if (!wait) return fail(ERROR_IO_INCOMPLETE);
            if (!overlapped->hEvent) return fail(ERROR_INVALID_PARAMETER);
            ::WaitForSingleObject(overlapped->hEvent, INFINITE);
        }
        const ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
        // The byte count is copied even when the status is a failure, as the record holds it.
        if (bytes) *bytes = static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED));
        return status == fake::kStatusSuccess || status == fake::kStatusPending
                   ? TRUE
                   : fail(fake::error_of(status));
    }

    BOOL cancel_io(HANDLE value, LPOVERLAPPED overlapped) {
        std::shared_ptr<FakeHandle> handle = find(value);
        if (!handle) return misuse_unlocked();
        // Only device handles keep requests that can be cancelled; a record the handle does not
        // know gives ERROR_NOT_FOUND, and only successful cancels are counted in the log.
        if (handle->kind != FakeHandle::Kind::device || !handle->cancel(overlapped))
            return fail(ERROR_NOT_FOUND);
        detail::MutexLock lock(mutex_);
        ++log_.cancels;
        return TRUE;
    }

    // The entry is removed under the lock and shut after it is released; the freed slot becomes
    // the lowest free one and is reused by the next open.
    BOOL close(HANDLE value) {
        std::shared_ptr<FakeHandle> handle;
        {
            detail::MutexLock lock(mutex_);
            auto it = handles_.find(slot_of(value));
            if (it == handles_.end()) return misuse();
            handle = std::move(it->second);
            handles_.erase(it);
        }
        handle->shut();
        return TRUE;
    }

    // The table is swapped out under the lock so that every handle is shut without it; sets are
    // dropped first, then each handle left open is shut.
    void shut_down() {
        std::map<std::uintptr_t, std::shared_ptr<FakeHandle>> left;
        {
            detail::MutexLock lock(mutex_);
            left.swap(handles_);
        }
        setupapi.clear_sets();
        for (auto& entry : left) entry.second->shut();
    }

    // The two halves of the log are copied under separate locks, so a call arriving between them
    // may appear in only one half.
    FakeKernelDriver::Log log() const {
        FakeKernelDriver::Log log;
        {
            detail::MutexLock lock(mutex_);
            log = log_;
        }
        setupapi.log_into(log);
        return log;
    }
    void clear_log() {
        {
            detail::MutexLock lock(mutex_);
            log_ = FakeKernelDriver::Log();
        }
        setupapi.clear_log();
    }
    // Only device handles are counted; controller and hub handles opened on the USB stack paths
    // are not.
    int open_handles() const {
        detail::MutexLock lock(mutex_);
        return static_cast<int>(std::count_if(handles_.begin(), handles_.end(), [](const auto& entry) {
            return entry.second->kind == FakeHandle::Kind::device;
        }));
    }
    int misuses() const {
        detail::MutexLock lock(mutex_);
        return misuses_ + setupapi.misuses();
    }
    // Only opens that reach a device interface path see the error, since open_node applies it
    // after the controller and hub paths are matched.
    void set_open_error(DWORD error, std::function<void()> then) {
        detail::MutexLock lock(mutex_);
        open_error_ = error;
        on_open_error_ = std::move(then);
    }
    // open_node reads the flag when a handle is made, so handles already open keep the mode they
    // were opened with.
    void set_writes_end_only_at_close(bool on) {
        detail::MutexLock lock(mutex_);
        writes_end_only_at_close_ = on;
    }

private:
    // Example: with base 0x10000000, value 0x1000000C is slot 3; a value below the base or not on
    // a step of 4 maps to the all-ones slot, which the lowest-free numbering from 0 does not reach
    // in practice.
    std::uintptr_t slot_of(HANDLE value) const {
        const auto v = reinterpret_cast<std::uintptr_t>(value);
        return v < base_ || (v - base_) % 4 != 0 ? ~std::uintptr_t{0} : (v - base_) / 4;
    }

    std::shared_ptr<FakeHandle> find(HANDLE value) {
        detail::MutexLock lock(mutex_);
        auto it = handles_.find(slot_of(value));
        return it == handles_.end() ? nullptr : it->second;
    }

    // The caller must already hold mutex_; misuse_unlocked takes it for callers that do not.
    BOOL misuse() REQUIRES(mutex_) {
        ++misuses_;
        return fail(ERROR_INVALID_HANDLE);
    }
    BOOL misuse_unlocked() {
        detail::MutexLock lock(mutex_);
        return misuse();
    }

    // Opens what `path` names; the error when it names nothing openable.
    DWORD open_node(const std::string& path, DWORD access, DWORD share, DWORD flags, DWORD open_error,
                    std::shared_ptr<FakeHandle>& handle) {
        // Whether the handle was opened for overlapped I/O is fixed per handle here, along with
        // the write mode read below.
        const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
        bool hold_writes;
        {
            detail::MutexLock lock(mutex_);
            hold_writes = writes_end_only_at_close_;
        }
        const auto make = [&](FakeHandle::Kind kind) {
            return std::make_shared<FakeHandle>(kind, path, overlapped, access, share, chance_, hold_writes);
        };
        const std::string text = fake::lower(path);
        int controller = -1;
        // The lowered name must be exactly the 7 characters \\.\hcd plus one digit, so \\.\HCD3 is
        // controller 3 while \\.\HCD10, at 9 characters, falls through to the other forms.
        if (text.size() == 8 && text.compare(0, 7, "\\\\.\\hcd") == 0 &&
            std::isdigit(static_cast<unsigned char>(text[7]))) {
            controller = text[7] - '0';
            std::string root;
            // A controller whose root hub is unnamed answers nothing anyway.
            if (!emulated_->root_hub_name(controller, root)) return ERROR_FILE_NOT_FOUND;
            handle = make(FakeHandle::Kind::controller);
            handle->controller = controller;
            return ERROR_SUCCESS;
        }
        std::string hub;
        int ports = 0;
        if (text.compare(0, 4, "\\\\.\\") == 0 && fake::emulated_hub_name(path.substr(4), hub)) {
            if (!emulated_->hub_port_count(hub, ports)) return ERROR_FILE_NOT_FOUND;
            handle = make(FakeHandle::Kind::hub);
            handle->hub = hub;
            return ERROR_SUCCESS;
        }
        int kind = 0;
        std::string place;
        if (!fake::parse_interface_path(path, kind, place)) return ERROR_FILE_NOT_FOUND;
        // The injected error is returned before the backend is asked, so no device handle is
        // opened for a faulted open.
        if (open_error != 0) return open_error;
        // The device now at that place. The emulated bus opens by index, so
        // a device that moved in the list meanwhile is looked for again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            int index = 0;
            while (true) {
                const std::string at = emulated_->location(kind, index);
                if (at.empty()) return ERROR_FILE_NOT_FOUND;
                if (at == place) break;
                ++index;
            }
            host::OpenFailure failure = host::OpenFailure::none;
            std::shared_ptr<host::DeviceHandle> device = emulated_->open(kind, index, failure);
            if (!device) return error_for(failure);
            if (emulated_->location(kind, index) != place) {
                device->close();
                continue;
            }
            handle = make(FakeHandle::Kind::device);
            handle->device = std::move(device);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    }

    // The fields below are fixed for the fake's life, while those after the mutex are written
    // under it by the calls and the fault setters.
    const std::shared_ptr<host::Backend> emulated_;
    const std::uintptr_t base_;
    const std::shared_ptr<fake::Chance> chance_;
    mutable detail::Mutex mutex_;
    // Keyed by slot, the handle value less base_, divided by 4; a std::map keeps the lowest-free
    // search a simple count upward.
    std::map<std::uintptr_t, std::shared_ptr<FakeHandle>> handles_ GUARDED_BY(mutex_);
    FakeKernelDriver::Log log_ GUARDED_BY(mutex_);
    int misuses_ GUARDED_BY(mutex_) = 0;
    DWORD open_error_ GUARDED_BY(mutex_) = 0;
    std::function<void()> on_open_error_ GUARDED_BY(mutex_);
    bool writes_end_only_at_close_ GUARDED_BY(mutex_) = false;
};

namespace {

// The fakes alive, newest last; the calls reach the newest.
struct Registry {
    // Calls may come from any thread while fakes are made and destroyed, so the list is read and
    // changed only under this mutex.
    detail::Mutex mutex;
    std::vector<std::shared_ptr<FakeDriverState>> fakes GUARDED_BY(mutex);
};
Registry& registry() {
    static Registry r;
    return r;
}

// The newest fake alive serves every call; an empty list makes the calls fail below.
std::shared_ptr<FakeDriverState> active() {
    Registry& r = registry();
    detail::MutexLock lock(r.mutex);
    return r.fakes.empty() ? nullptr : r.fakes.back();
}

std::shared_ptr<FakeDriverState> activate(std::shared_ptr<FakeDriverState> state) {
    Registry& r = registry();
    detail::MutexLock lock(r.mutex);
    r.fakes.push_back(state);
    return state;
}

// Removal is by pointer wherever the fake sits, so fakes may be destroyed in any order; the newest
// one left then becomes the one served.
void deactivate(const FakeDriverState* state) {
    Registry& r = registry();
    detail::MutexLock lock(r.mutex);
    r.fakes.erase(
        std::remove_if(r.fakes.begin(), r.fakes.end(),
                       [state](const std::shared_ptr<FakeDriverState>& s) { return s.get() == state; }),
        r.fakes.end());
}

// Each exported call looks up the active fake anew, so a call made after the last fake is gone
// fails instead of reaching freed state.
HDEVINFO WINAPI fake_class_devs(const GUID* guid, PCSTR enumerator, HWND, DWORD flags) {
    auto state = active();
    if (!state) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return state->setupapi.class_devs(guid, enumerator, flags);
}
BOOL WINAPI fake_enum_interfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    auto state = active();
    return state ? state->setupapi.enum_interfaces(set, guid, index, data) : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                  PSP_DEVINFO_DATA device) {
    auto state = active();
    return state ? state->setupapi.interface_detail(set, data, detail, size, required, device)
                 : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_registry_property(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                   PBYTE buffer, DWORD size, PDWORD required) {
    auto state = active();
    return state ? state->setupapi.registry_property(set, device, property, type, buffer, size, required)
                 : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_destroy_set(HDEVINFO set) {
    auto state = active();
    return state ? state->setupapi.destroy_set(set) : fail(ERROR_INVALID_HANDLE);
}
// With no fake in force an open fails as a missing file rather than as a bad handle.
HANDLE WINAPI fake_create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE template_file) {
    auto state = active();
    if (!state) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return state->create_file(name, access, share, security, disposition, flags, template_file);
}
BOOL WINAPI fake_io_control(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED overlapped) {
    auto state = active();
    return state ? state->io_control(handle, code, in, in_size, out, out_size, returned, overlapped)
                 : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_overlapped_result(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    auto state = active();
    return state ? state->overlapped_result(handle, overlapped, bytes, wait) : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_cancel_io(HANDLE handle, LPOVERLAPPED overlapped) {
    auto state = active();
    return state ? state->cancel_io(handle, overlapped) : fail(ERROR_INVALID_HANDLE);
}
BOOL WINAPI fake_close(HANDLE handle) {
    auto state = active();
    return state ? state->close(handle) : fail(ERROR_INVALID_HANDLE);
}

// Aggregate initialization is positional, so this order must match the order of the DeviceCalls
// members.
const host::win32::DeviceCalls kFakeCalls = {
    fake_class_devs,  fake_enum_interfaces, fake_interface_detail,  fake_registry_property, fake_destroy_set,
    fake_create_file, fake_io_control,      fake_overlapped_result, fake_cancel_io,         fake_close,
};

}  // namespace

// state_ is declared before installed_, so the fake is registered as active before its call table
// is installed.
FakeKernelDriver::FakeKernelDriver(std::shared_ptr<host::Backend> emulated)
    : state_(activate(std::make_shared<FakeDriverState>(std::move(emulated), generations.fetch_add(1)))),
      installed_(kFakeCalls) {}

// The fake is removed from the registry before its handles are shut, so calls arriving during
// shut_down reach an older fake or fail; installed_ is destroyed only after this body.
FakeKernelDriver::~FakeKernelDriver() {
    deactivate(state_.get());
    state_->shut_down();
}

FakeKernelDriver::Log FakeKernelDriver::log() const { return state_->log(); }
void FakeKernelDriver::clear_log() { state_->clear_log(); }
int FakeKernelDriver::open_handles() const { return state_->open_handles(); }
// Counts the information sets not yet destroyed, straight from the SetupAPI part.
int FakeKernelDriver::open_sets() const { return state_->setupapi.open_sets(); }
int FakeKernelDriver::misuses() const { return state_->misuses(); }
void FakeKernelDriver::set_open_error(DWORD error, std::function<void()> then) {
    state_->set_open_error(error, std::move(then));
}
void FakeKernelDriver::set_writes_end_only_at_close(bool on) { state_->set_writes_end_only_at_close(on); }

}  // namespace testing
}  // namespace zorbel
