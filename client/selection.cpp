// Listing devices and choosing one by a selector.
#include <cctype>
#include <string>

#include "client/scan.h"
#include "control/device_claim.h"
#include "usb/device_directory.h"
#include "usb/info_record.h"
#include "zorbel/usb.h"

namespace zorbel {

// Any mode other than boot is named "normal".
const char* mode_name(DeviceMode mode) { return mode == DeviceMode::boot ? "boot" : "normal"; }

DeviceSelector::DeviceSelector(int number) : is_number_(true), number_(number) {}
DeviceSelector::DeviceSelector(std::string text) : is_number_(false), text_(std::move(text)) {}
DeviceSelector::DeviceSelector(const char* text) : is_number_(false), text_(text ? text : "") {}

// Text of one to three characters, all digits, becomes a number selector: "12" picks device number
// 12, while "1234567" stays text and is matched against the IDs and the location. Empty text stays
// text and matches nothing.
DeviceSelector DeviceSelector::parse(const std::string& text) {
    // Device numbers are small; IDs are seven digits, so a short run of
    // digits can only be a number.
    bool digits = !text.empty() && text.size() <= 3;
    // One non-digit character makes the whole text a text selector, so "1a" is compared as text.
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) return DeviceSelector(std::stoi(text));
    return DeviceSelector(text);
}

bool DeviceSelector::matches(const DeviceInfo& device) const {
    if (is_number_) return device.number == number_;
    // An empty text selector, including one built from a null pointer, matches no device, so empty
    // IDs or locations of unread devices are never matched by accident.
    if (text_.empty()) return false;
    return device.hardware_id == text_ || device.id == text_ || device.location == text_;
}

std::string DeviceSelector::describe() const {
    return "device " + (is_number_ ? std::to_string(number_) : text_);
}

namespace detail {

// Each entry of the directory becomes one ScannedDevice in directory order. Only a normal-mode
// device whose info record can be read gets its type, IDs and in-use flag; the others keep the
// defaults.
Scan scan_devices() {
    Scan scan;
    // The record is read while the directory's walk holds the device open.
    DeviceDirectory directory = DeviceDirectory::walk(
        [&](const DirectoryEntry& e, host::DeviceHandle& handle) {
            ScannedDevice d;
            d.info.number = e.number;
            d.info.index = e.index;
            d.info.mode = e.kind == DEVICE_KIND_BOOT ? DeviceMode::boot : DeviceMode::normal;
            d.info.location = e.location;
            unsigned char record[host::kInfoRecordSize] = {};
            if (e.kind == DEVICE_KIND_NORMAL && handle.get_info(record)) {
                int type = -1;
                char id[8] = {};
                char hardware_id[13] = {};
                decode_info_record(record, &type, id, hardware_id);
                // Record type 1 gives 'T', type 0 gives 'C', and any other value gives 0,
                // including the -1 kept when decoding sets nothing.
                d.info.type = type == 1 ? 'T' : type == 0 ? 'C' : 0;
                d.info.id = id;
                d.info.hardware_id = hardware_id;
                // The device counts as in use while some process holds the claim named after its
                // ID.
                d.info.in_use = DeviceClaim::held(DeviceClaim::name_for_id(id));
            }
            scan.devices.push_back(std::move(d));
        },
        DeviceDirectory::Locations::read);
    // The worst open failure of the walk lets select_device explain an empty match with a
    // permission problem.
    scan.worst = directory.worst();
    return scan;
}

// Every device is tested so that duplicates are counted; the first match is kept and is returned
// only if it is the only one.
const ScannedDevice* select_device(const Scan& scan, const DeviceSelector& selector, Outcome& outcome) {
    const ScannedDevice* found = nullptr;
    int matches = 0;
    for (const ScannedDevice& d : scan.devices) {
        if (!selector.matches(d.info)) continue;
        if (++matches == 1) found = &d;
    }
    if (matches == 1) return found;
    // If two devices match, this fails with ambiguous_selector and the message says "2 devices
    // match".
    if (matches > 1) {
        outcome.fail(errc::ambiguous_selector, selector.describe() + " (" + std::to_string(matches) +
                                                   " devices match; name one by number)");
        return nullptr;
    }
    // A permission failure is checked first, so it is reported ahead of "no device is attached"
    // when nothing could be listed.
    if (scan.worst == host::OpenFailure::permission_denied) {
        outcome.fail(errc::permission_denied,
                     selector.describe() +
                         " (a device is attached that this user may not open: install the udev rule "
                         "70-zorbel.rules and plug the device in again)");
    } else if (scan.devices.empty()) {
        outcome.fail(errc::no_such_device, selector.describe() + " (no device is attached)");
    } else {
        outcome.fail(errc::no_such_device, selector.describe());
    }
    return nullptr;
}

}  // namespace detail

std::vector<DeviceInfo> list_devices() {
    std::vector<DeviceInfo> list;
    for (detail::ScannedDevice& d : detail::scan_devices().devices) list.push_back(std::move(d.info));
    return list;
}

namespace {
// Returns a default DeviceInfo when selection fails, with the reason passed on through the
// outcome.
DeviceInfo find(const DeviceSelector& selector, std::error_code* ec) {
    detail::Outcome outcome;
    detail::Scan scan = detail::scan_devices();
    const detail::ScannedDevice* d = detail::select_device(scan, selector, outcome);
    outcome.report(ec);
    return d ? d->info : DeviceInfo();
}
}  // namespace

DeviceInfo find_device(const DeviceSelector& selector) { return find(selector, nullptr); }
DeviceInfo find_device(const DeviceSelector& selector, std::error_code& ec) { return find(selector, &ec); }

}  // namespace zorbel
