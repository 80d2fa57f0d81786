// What the USB transport and one run of its reader thread share. The reader
// holds its own reference, so the context lives until both the driver and
// the reader are done with it, whichever lets go last; each init() makes a
// new one.
//
// Its lock is held by the reader for each step that touches the driver (a
// hand-over to the block engine, a reconnection); done() detaches the driver
// and then takes it, so a step under way is finished before done() goes on.
// The driver is reached only through driver(), which REQUIRES the lock.
#ifndef ZORBEL_USB_READER_CONTEXT_H
#define ZORBEL_USB_READER_CONTEXT_H

#include <atomic>
#include <memory>

#include "support/critical_section.h"
#include "support/mutex.h"
#include "support/thread_annotations.h"
#include "usb/device_identity.h"
#include "usb/host.h"
#include "zorbel/support.h"

class USBSeqDriver;

namespace zorbel {
namespace detail {

struct UsbTransportState;

// Opens device number `index` as the transport's open_port does; null when
// it does not open.
using OpenDevice = std::shared_ptr<host::DeviceHandle> (*)(long index);

class ReaderContext {
public:
    // `transport` and `ended` are the driver's: the driver joins its reader
    // before it goes, so they outlive the reader's use of them.
    ReaderContext(USBSeqDriver& driver, UsbTransportState& transport, const HardwareId& device, Flag& ended,
                  OpenDevice open)
        : transport(transport), device(device), open(open), ended_(ended), driver_(&driver) {}
    ReaderContext(const ReaderContext&) = delete;
    ReaderContext& operator=(const ReaderContext&) = delete;

    // Re-entrant: the reader, holding it, calls done() when a reconnection
    // fails. Taken before the block engine's locks (a hand-over holds it
    // while the engine tries the critical section).
    RecursiveMutex lock ACQUIRED_BEFORE(critical_section);

    // The driver, or null once done() has detached it.
    USBSeqDriver* driver() REQUIRES(lock) { return driver_.load(); }
    // The driver's reader_ended flag, while attached: cleared when the reader
    // starts, set when it ends still attached.
    Flag& reader_ended() REQUIRES(lock) { return ended_; }
    // A look between steps, without the lock: once false, false for good.
    bool attached() const { return driver_.load() != nullptr; }
    // Only ever from the driver to null. Also cuts short the pauses of a
    // reconnection, so stopping never waits out its attempts.
    void detach() {
        driver_.store(nullptr);
        abort.set(true);
    }

    // The driver's device slot and tap, for the reads.
    UsbTransportState& transport;
    // The device this run reads from and reconnects to: its hardware ID as
    // open_port last read it, fixed for the run.
    const HardwareId device;
    // How the driver opens a device by number; reconnection uses it.
    const OpenDevice open;
    // Set by detach(): what a reconnection's pauses wait on.
    Flag abort;
    // Set by the owner before it joins the reader: a reader that ended its
    // connection itself stops trying to wake the channels then, as the
    // owner's stop wakes them.
    std::atomic<bool> owner_stopping{false};

private:
    Flag& ended_;
    std::atomic<USBSeqDriver*> driver_;
};

}  // namespace detail
}  // namespace zorbel

#endif
