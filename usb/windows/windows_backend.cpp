#include "usb/windows/windows_backend.h"

#include <cstring>

#include "usb/windows/driver_interface.h"
#include "usb/windows/interface_set.h"
#include "usb/windows/windows_handle.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace host {
namespace {

// What a failed CreateFileA on a device path says. A device that left
// between the listing and the open gives one of the "not there" errors, which
// one depending on how far its removal has come; one being removed while
// another handle still holds it is delete-pending, and its opens fail with
// ERROR_ACCESS_DENIED like those of a device this user may not open (see
// open_failure_of_path()).
OpenFailure open_failure(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case win32::kErrorNoSuchDevice:
            return OpenFailure::no_device;
        case ERROR_ACCESS_DENIED:
            return OpenFailure::permission_denied;
        case ERROR_SHARING_VIOLATION:
            return OpenFailure::busy;
        default:
            return OpenFailure::io_error;
    }
}

// The path of the device of `kind` at `index`; false with the reason when
// the class has no such member or its path cannot be read.
bool device_path(const win32::DeviceCalls& calls, int kind, int index, char* path, OpenFailure& failure) {
    win32::InterfaceSet set(calls, win32::class_of(kind));
    if (!set.valid()) {
        failure = OpenFailure::io_error;
        return false;
    }
    SP_DEVICE_INTERFACE_DATA data;
    if (!set.member(index, data)) {
        failure = ::GetLastError() == ERROR_NO_MORE_ITEMS ? OpenFailure::no_device : OpenFailure::io_error;
        return false;
    }
    if (!set.path(data, path)) {
        failure = OpenFailure::io_error;
        return false;
    }
    return true;
}

// Whether the class of `kind` still lists an interface at `path`.
bool still_listed(const win32::DeviceCalls& calls, int kind, const char* path) {
    win32::InterfaceSet set(calls, win32::class_of(kind));
    if (!set.valid()) return false;
    SP_DEVICE_INTERFACE_DATA data;
    char listed[win32::kDevicePathBufferSize];
    for (int i = 0; set.member(i, data); ++i)
        if (set.path(data, listed) && std::strcmp(listed, path) == 0) return true;
    return false;
}

// The reason an open of the device at `path` failed with `error`. A refused
// access is told apart from a delete-pending device by a second look at the
// listing, which the system leaves as soon as a removal starts; only this
// failure pays for it.
OpenFailure open_failure_of_path(const win32::DeviceCalls& calls, int kind, const char* path, DWORD error) {
    const OpenFailure failure = open_failure(error);
    if (failure == OpenFailure::permission_denied && !still_listed(calls, kind, path))
        return OpenFailure::no_device;
    return failure;
}

// The presence test: the device at `path` opened without flags and closed.
bool test_open(const win32::DeviceCalls& calls, int kind, const char* path, OpenFailure& failure) {
    const HANDLE test = calls.create_file(path, win32::kDeviceAccess, win32::kDeviceShare, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
    if (test == INVALID_HANDLE_VALUE) {
        failure = open_failure_of_path(calls, kind, path, ::GetLastError());
        return false;
    }
    calls.close_handle(test);
    return true;
}

}  // namespace

std::shared_ptr<DeviceHandle> WindowsBackend::open(int kind, int index, OpenFailure& failure) {
    const win32::DeviceCalls& calls = win32::device_calls();
    failure = OpenFailure::no_device;
    if (index < 0) return nullptr;
    char path[win32::kDevicePathBufferSize];
    // One listing for both opens: the presence test, in which a device that
    // is listed but refuses the open is not there for the caller, then the
    // caller's own.
    if (!device_path(calls, kind, index, path, failure) || !test_open(calls, kind, path, failure))
        return nullptr;
    const bool overlapped = kind == DEVICE_KIND_NORMAL;
    const HANDLE handle = calls.create_file(path, win32::kDeviceAccess, win32::kDeviceShare, nullptr,
                                            OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure = open_failure_of_path(calls, kind, path, ::GetLastError());
        return nullptr;
    }
    failure = OpenFailure::none;
    return std::make_shared<WindowsHandle>(calls, handle, overlapped);
}

bool WindowsBackend::present(int kind, int index, OpenFailure& failure) {
    const win32::DeviceCalls& calls = win32::device_calls();
    failure = OpenFailure::no_device;
    if (index < 0) return false;
    char path[win32::kDevicePathBufferSize];
    if (!device_path(calls, kind, index, path, failure) || !test_open(calls, kind, path, failure))
        return false;
    failure = OpenFailure::none;
    return true;
}

}  // namespace host
}  // namespace zorbel
