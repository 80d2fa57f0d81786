/*
 * Reads a device's information record through its open handle and decodes the hardware ID and ID
 * from it; take_from clears both when the record cannot be read.
 */
#include "usb/device_identity.h"

#include "usb/info_record.h"

namespace zorbel {
namespace detail {

bool DeviceIdentity::read(host::DeviceHandle& handle, HardwareId* hardware_id, char (*id)[8]) {
    unsigned char record[host::kInfoRecordSize] = {};
    if (!handle.get_info(record)) return false;
    decode_info_record(record, nullptr, id ? *id : nullptr, hardware_id ? hardware_id->text : nullptr);
    return true;
}

void DeviceIdentity::take_from(host::DeviceHandle& handle) {
    if (read(handle, &hardware_id_, &id_)) return;
    hardware_id_ = HardwareId();
    std::memset(id_, 0, sizeof id_);
}

}  // namespace detail
}  // namespace zorbel
