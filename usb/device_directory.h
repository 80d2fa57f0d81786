// The device directory: the one place that knows how device numbers are
// made. The classic functions, the connection's open, the modern interface's
// selection and (through it) the tool all number devices the same way: the
// boot-mode devices at enumeration indices 0 to 3 that open, in index order,
// then the normal-mode devices at indices 0 to 3 that open. A device that is
// listed but refuses the open has no number.
//
// Nothing is cached: a directory is one walk over the backend in force, and
// numbers shift as devices arrive, leave or boot. A caller that needs a
// device's details reads them while the walk holds it open (see walk()),
// rather than opening it again by a number that may have moved.
//
// Thread-safety: no shared state; any thread, also while a connection holds
// a device open.
#ifndef ZORBEL_USB_DEVICE_DIRECTORY_H
#define ZORBEL_USB_DEVICE_DIRECTORY_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb/host.h"

namespace zorbel {
namespace detail {

// The enumeration indices looked at in each mode.
constexpr int kDirectoryIndices = 4;

struct DirectoryEntry {
    int number = -1;
    int kind = 0;    // DEVICE_KIND_BOOT or DEVICE_KIND_NORMAL
    int index = -1;  // enumeration index within its kind: what the backend and Boot_Zorbel take
    // Where it is attached ("1-4.2"); asked for only, since some backends
    // walk the hubs to tell. Empty when not asked for or the backend cannot tell.
    std::string location;
};

class DeviceDirectory {
public:
    // Called for each numbered device while the walk holds it open.
    using Visitor = std::function<void(const DirectoryEntry& entry, host::DeviceHandle& handle)>;

    enum class Locations { skip, read };

    // One walk of the backend in force, visiting each device it numbers.
    static DeviceDirectory walk(const Visitor& visit = Visitor(), Locations locations = Locations::skip);

    const std::vector<DirectoryEntry>& entries() const { return entries_; }
    // Device `number`; null when no device has it.
    const DirectoryEntry* find(int number) const;
    // The number of the device of `kind` at enumeration index `index`; -1
    // when that device has none (absent, or it refused the open).
    int number_of(int kind, int index) const;
    int count(int kind) const;
    // The most telling reason an open failed during the walk.
    host::OpenFailure worst() const { return worst_; }
    // The backend the walk asked; later opens of an entry go to it too.
    const std::shared_ptr<host::Backend>& backend() const { return backend_; }

private:
    std::shared_ptr<host::Backend> backend_;
    std::vector<DirectoryEntry> entries_;
    host::OpenFailure worst_ = host::OpenFailure::none;
};

// Opens normal-mode device `number` (a device number, as a connection is
// given it). Null when that number is no device, or a boot-mode one, or the
// device went in the meantime; `failure`, when given, then says why.
std::shared_ptr<host::DeviceHandle> open_normal_numbered(long number, host::OpenFailure* failure = nullptr);

}  // namespace detail
}  // namespace zorbel

#endif
