// What a USBSeqDriver keeps behind its public class: one piece per job, each
// with its own rule for who may touch it, written where the compiler checks
// it (clang's -Wthread-safety):
//
//   out       the outgoing bytes           the block engine's output mutex
//   device    the open handle, swapped     its own leaf mutex
//   identity  who the open device is       the owner's thread
//   reader    the reader thread's life     its own leaf mutex
//   tap       where transfers are recorded its own (capture_tap.h)
//
// The reader thread's steps (offering chunks, chunk_offers.h; reconnecting,
// reconnection.h) run under the lock of its ReaderContext, taken before the
// block engine's locks. No piece's lock is held while another's is taken,
// except that a step under the context lock swaps the device (a leaf).
#ifndef ZORBEL_USB_TRANSPORT_STATE_H
#define ZORBEL_USB_TRANSPORT_STATE_H

#include "usb/capture_tap.h"
#include "usb/device_identity.h"
#include "usb/device_slot.h"
#include "usb/output_queue.h"
#include "usb/reader_life.h"

namespace zorbel {
namespace detail {

struct UsbTransportState {
    OutputQueue out;
    DeviceSlot device;
    DeviceIdentity identity;
    ReaderLife reader;
    CaptureTap tap;
};

}  // namespace detail
}  // namespace zorbel

#endif
