/*
 * Numbers devices by one walk of the backend in force: boot-mode indices first, then normal-mode
 * ones, each device that opens getting the next number. The visitor sees each device while its
 * handle is open, and open_normal_numbered uses a fresh walk to turn a number back into a handle
 * from the same backend.
 */
#include "usb/device_directory.h"

#include <climits>

#include "usb/discovery.h"
#include "zorbel/usb.h"

namespace zorbel {
namespace detail {

DeviceDirectory DeviceDirectory::walk(const Visitor& visit, Locations locations) {
    DeviceDirectory directory;
    // One backend for the whole walk: a bus swapped in meanwhile does not
    // mix its devices into this numbering.
    directory.backend_ = host::current_backend();
    // Numbers run on across both kinds: a boot device at index 1 and normal ones at indices 0 and
    // 2 get 0, 1 and 2.
    int number = 0;
    for (int kind : {DEVICE_KIND_BOOT, DEVICE_KIND_NORMAL}) {
        for (int index = 0; index < kDirectoryIndices; ++index) {
            host::OpenFailure why = host::OpenFailure::none;
            std::shared_ptr<host::DeviceHandle> handle = directory.backend_->open(kind, index, why);
            // Every index's reason is weighed, so worst() is the most telling failure of the whole
            // walk.
            note_worse_failure(directory.worst_, why);
            if (!handle) continue;
            DirectoryEntry entry;
            entry.number = number++;
            entry.kind = kind;
            entry.index = index;
            if (locations == Locations::read) entry.location = directory.backend_->location(kind, index);
            if (visit) visit(entry, *handle);
            handle->close();
            directory.entries_.push_back(entry);
        }
    }
    return directory;
}

const DirectoryEntry* DeviceDirectory::find(int number) const {
    for (const DirectoryEntry& e : entries_)
        if (e.number == number) return &e;
    return nullptr;
}

int DeviceDirectory::number_of(int kind, int index) const {
    for (const DirectoryEntry& e : entries_)
        if (e.kind == kind && e.index == index) return e.number;
    return -1;
}

int DeviceDirectory::count(int kind) const {
    int n = 0;
    for (const DirectoryEntry& e : entries_) n += e.kind == kind ? 1 : 0;
    return n;
}

std::shared_ptr<host::DeviceHandle> open_normal_numbered(long number, host::OpenFailure* failure) {
    if (failure) *failure = host::OpenFailure::no_device;
    // Checked before the cast to int, so a long beyond INT_MAX is no device rather than a wrapped
    // number.
    if (number < 0 || number > INT_MAX) return nullptr;
    DeviceDirectory directory = DeviceDirectory::walk();
    const DirectoryEntry* entry = directory.find(static_cast<int>(number));
    if (!entry) {
        if (failure && directory.worst() != host::OpenFailure::none) *failure = directory.worst();
        return nullptr;
    }
    // A boot-mode device gives null with the failure left at no_device.
    if (entry->kind != DEVICE_KIND_NORMAL) return nullptr;
    host::OpenFailure why = host::OpenFailure::none;
    std::shared_ptr<host::DeviceHandle> handle =
        directory.backend()->open(DEVICE_KIND_NORMAL, entry->index, why);
    if (failure) *failure = why;
    return handle;
}

}  // namespace detail
}  // namespace zorbel
