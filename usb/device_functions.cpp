// The plain device functions: counts, modes, identity and boot hand-over.
// Device numbers come from the device directory; each call walks it (or, for
// the boot hand-over, opens through discovery) and closes what it opened
// before it returns; nothing is cached, so every answer reflects the bus at the time
// of the call. They take no lock: the backend copes with extra opens of a
// device that a connection holds. A call that fails records why for
// zorbel::last_error().
#include <cstring>
#include <string>

#include "support/last_error.h"
#include "usb/device_directory.h"
#include "usb/discovery.h"
#include "usb/hub_walk.h"
#include "usb/info_record.h"
#include "zorbel/usb.h"

namespace {

using zorbel::detail::DeviceDirectory;
using zorbel::detail::DirectoryEntry;

zorbel::errc reason_of(zorbel::host::OpenFailure failure) {
    switch (failure) {
        case zorbel::host::OpenFailure::permission_denied:
            return zorbel::errc::permission_denied;
        case zorbel::host::OpenFailure::busy:
            return zorbel::errc::busy;
        case zorbel::host::OpenFailure::io_error:
            return zorbel::errc::io_error;
        case zorbel::host::OpenFailure::none:
        case zorbel::host::OpenFailure::no_device:
            break;
    }
    return zorbel::errc::no_such_device;
}

void fail(zorbel::host::OpenFailure failure, const std::string& what) {
    zorbel::detail::set_last_error(reason_of(failure), what);
}

// No device has `number`: a device that is listed but refuses to open is the
// likelier reason than "none".
void fail_unnumbered(const DeviceDirectory& directory, int number) {
    zorbel::host::OpenFailure worst = zorbel::host::OpenFailure::no_device;
    zorbel::note_worse_failure(worst, directory.worst());
    fail(worst, "device " + std::to_string(number));
}

}  // namespace

int Get_Zorbel_State(int number) {
    DeviceDirectory directory = DeviceDirectory::walk();
    const DirectoryEntry* entry = directory.find(number);
    if (entry) return entry->kind == DEVICE_KIND_BOOT ? 1 : 2;
    fail_unnumbered(directory, number);
    return -1;
}

int Get_Zorbel_Count() {
    // Boot-mode devices are counted on the bus, by product ID, not by what
    // opens; normal-mode ones by what opens.
    return zorbel::count_boot_devices_on_bus() + DeviceDirectory::walk().count(DEVICE_KIND_NORMAL);
}

int Get_Real_Zorbel_Count() {
    zorbel::BusCounts counts = zorbel::walk_usb_hubs();
    return counts.boot + counts.normal;
}

bool Get_Zorbel_Info(int number, int* type, char* id, char* hardware_id) {
    // The record is read while the walk that numbered the device holds it
    // open, so it is the record of the device that has this number, whatever
    // else on the bus opens or not.
    unsigned char record[zorbel::host::kInfoRecordSize] = {};
    bool answered = false;
    DeviceDirectory directory =
        DeviceDirectory::walk([&](const DirectoryEntry& e, zorbel::host::DeviceHandle& h) {
            if (e.number == number && e.kind == DEVICE_KIND_NORMAL) answered = h.get_info(record);
        });
    const DirectoryEntry* entry = directory.find(number);
    if (!entry) {
        fail_unnumbered(directory, number);
        return false;
    }
    if (entry->kind == DEVICE_KIND_BOOT) {
        zorbel::detail::set_last_error(zorbel::errc::wrong_mode,
                                       "device " + std::to_string(number) + " is in boot mode");
        return false;
    }
    if (!answered) {
        zorbel::detail::set_last_error(zorbel::errc::io_error, "device " + std::to_string(number) +
                                                                   " did not answer the information request");
        return false;
    }
    zorbel::detail::decode_info_record(record, type, id, hardware_id);
    return true;
}

bool Get_Zorbel_HardwareID(int number, char* hardware_id) {
    int type = 0;
    char id[8];
    return Get_Zorbel_Info(number, &type, id, hardware_id);
}

bool Get_Zorbel_ID(int number, char* id) {
    int type = 0;
    char hardware_id[13];
    return Get_Zorbel_Info(number, &type, id, hardware_id);
}

int GetOpenIndexForDeviceByHID(char* hardware_id) {
    if (!hardware_id) {
        zorbel::detail::set_last_error(zorbel::errc::invalid_argument, "no hardware ID given");
        return -1;
    }
    // Device numbers 0 to 3 only, in order; a device that does not answer
    // the information request is skipped.
    int found = -1;
    DeviceDirectory::walk([&](const DirectoryEntry& e, zorbel::host::DeviceHandle& h) {
        if (found >= 0 || e.number >= zorbel::detail::kDirectoryIndices || e.kind != DEVICE_KIND_NORMAL)
            return;
        unsigned char record[zorbel::host::kInfoRecordSize] = {};
        if (!h.get_info(record)) return;
        int type = 0;
        char id[8];
        char read[13];
        zorbel::detail::decode_info_record(record, &type, id, read);
        if (std::strcmp(read, hardware_id) == 0) found = e.number;
    });
    if (found >= 0) return found;
    zorbel::detail::set_last_error(
        zorbel::errc::no_such_device,
        "no device with hardware ID " + std::string(hardware_id, strnlen(hardware_id, 64)));
    return -1;
}

int Boot_Zorbel(int index, void* image, int size) {
    // Refused before any request: nothing sensible can be handed over.
    if (size < 0 || (!image && size != 0)) {
        zorbel::detail::set_last_error(zorbel::errc::invalid_argument, "no boot image");
        return -1;
    }
    zorbel::host::OpenFailure why = zorbel::host::OpenFailure::none;
    std::shared_ptr<zorbel::host::DeviceHandle> handle = zorbel::open_device(DEVICE_KIND_BOOT, index, &why);
    if (!handle) {
        fail(why, "boot-mode device " + std::to_string(index));
        return -1;
    }
    int result = handle->boot(image, static_cast<unsigned int>(size));
    handle->close();
    if (result == 1)
        zorbel::detail::set_last_error(zorbel::errc::invalid_argument,
                                       "the device refused the image: it is not a boot image for it");
    // 0 taken, 1 refused; a request that failed because the device went away
    // in the meantime reports "no device", like a failed open.
    if (result == 0 || result == 1) return result;
    zorbel::detail::set_last_error(zorbel::errc::device_gone, "boot-mode device " + std::to_string(index));
    return -1;
}

int Register_Zorbel_Connect_proc(void (*)(int)) { return -1; }

int Register_Zorbel_Disconnect_proc(void (*)(int)) { return -1; }
