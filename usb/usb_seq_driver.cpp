// The USB byte transport's public face: each operation hands over to the
// piece that does the job (usb/transport_state.h); the reader thread's body
// is usb/reader_thread.cpp.
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <utility>

#include "usb/device_directory.h"
#include "usb/discovery.h"
#include "usb/host.h"
#include "usb/hub_walk.h"
#include "usb/owed_deletes.h"
#include "usb/reader_context.h"
#include "usb/transport_state.h"
#include "zorbel/usb.h"

static_assert(USBSeqDriver::out_buf_size == zorbel::detail::OutputQueue::kSize,
              "the queue is the size the class promises");

namespace {

void pause_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::atomic<int> USBSeqDriver::open_retries{10};
std::atomic<int> USBSeqDriver::open_retry_pause{100};

USBSeqDriver::USBSeqDriver()
    : callback_buff(nullptr),
      callback_buff_len(0),
      block_driver(nullptr),
      transport(std::make_unique<zorbel::detail::UsbTransportState>()) {
    set_i_timeout(10000);
    set_o_timeout(10000);
    reader_ended.set(true);
}

// A driver destroyed without done() still stops its reader first: the reader
// must never reach a driver that is gone.
USBSeqDriver::~USBSeqDriver() {
    finish();
    transport->reader.stop(transport->device);
    close_port(nullptr);
}

zorbel::detail::CaptureTap& USBSeqDriver::capture_tap() { return transport->tap; }

// No byte queue exists: received data goes to the block engine through the
// reader. input_ready is set only by done(), so this waits out the time-out,
// or returns at once when the driver is finished.
int USBSeqDriver::hget_byte() {
    if (is_finished()) return -1;
    if (!input_ready.wait_set(get_i_timeout(0)) || is_finished()) return -1;
    driver_lock.lock();
    input_ready.clear();
    driver_lock.unlock();
    return -1;
}

bool USBSeqDriver::hput_byte(int c) {
    zorbel::detail::OutputQueue& out = transport->out;
    out.sender_holds_output_lock();
    if (!out.put(static_cast<unsigned char>(c))) return true;
    return flush();
}

bool USBSeqDriver::hput_bytes(const unsigned char* data, unsigned int n) {
    zorbel::detail::OutputQueue& out = transport->out;
    out.sender_holds_output_lock();
    bool ok = true;
    while (n > 0) {
        const unsigned int took = out.put_some(data, n);
        data += took;
        n -= took;
        if (out.full()) ok = flush() && ok;
    }
    return ok;
}

bool USBSeqDriver::flush() {
    zorbel::detail::OutputQueue& out = transport->out;
    out.sender_holds_output_lock();
    return out.flush(transport->device, transport->tap);
}

// A real device's bulk OUT transfer completes only once the device has taken
// it; the backend knows whether its writes can wait so.
bool USBSeqDriver::flush_waits_for_peer() {
    std::shared_ptr<zorbel::host::DeviceHandle> handle = transport->device.current();
    return !handle || handle->write_waits_for_peer();
}

// `index` is a device number, as the connection and the lookup by hardware ID
// hand it over; the device directory maps it to the normal-mode device it
// names, as it does for the device functions.
std::shared_ptr<zorbel::host::DeviceHandle> USBSeqDriver::open_once(long index) {
    return zorbel::detail::open_normal_numbered(index);
}

const char* USBSeqDriver::get_device_id() {
    transport->identity.on_owner_thread();
    return transport->identity.id();
}

// A device may take a moment to appear after it was plugged in or switched
// to normal mode, so the open is retried open_retries times, each failure
// (the last included) followed by a pause. The identity is read from the
// device just opened, not looked up by number again: the numbers shift when
// another device arrives or leaves in between.
bool USBSeqDriver::open_port(char*, long index, long) {
    zorbel::detail::DeviceIdentity& identity = transport->identity;
    identity.on_owner_thread();
    for (int left = open_retries.load(); left > 0; --left) {
        std::shared_ptr<zorbel::host::DeviceHandle> handle = open_once(index);
        if (handle) {
            identity.take_from(*handle);
            transport->device.replace(std::move(handle));
            return true;
        }
        pause_ms(open_retry_pause.load());
    }
    transport->device.replace(nullptr);
    identity.forget_id();
    return false;
}

bool USBSeqDriver::close_port(char*) {
    transport->device.replace(nullptr);
    return true;
}

bool USBSeqDriver::init() {
    // A reader left from an earlier run (one that ended on a failed
    // reconnection, or was never stopped) is ended and joined first: one
    // reader per driver.
    transport->reader.stop(transport->device);
    finished.store(false);
    transport->identity.on_owner_thread();
    // Before the reader starts and before any stream of this connection can
    // send: a device that an earlier connection lost with pipes open first
    // learns that they are closed.
    if (BlockDriver* engine = get_input_block_driver())
        zorbel::detail::settle_owed_deletes(transport->identity.hardware_id(), *engine);
    // Without a reader nothing is received; the streams time out.
    transport->reader.start(std::make_shared<zorbel::detail::ReaderContext>(
        *this, *transport, transport->identity.hardware_id(), reader_ended, open_once));
    return true;
}

bool USBSeqDriver::done() {
    const bool on_reader = transport->reader.on_reader();
    transport->reader.stop(transport->device);
    finish();
    input_ready.set(true);
    // No block will come to wake a stream waiting on its channel; without
    // this a flush with no time-out would wait for ever. The reader itself (a
    // failed reconnection) must not wait for the critical section, whose
    // holder may be waiting for it: it leaves the wake-up recorded when the
    // lock is taken, and tries again once it has let go of its context.
    if (BlockDriver* engine = get_input_block_driver()) {
        if (on_reader)
            engine->post_wake_channels();
        else
            engine->wake_channels();
    }
    return true;
}

bool USBSeqDriver::set_input_callback_buff(unsigned char* buf, unsigned int len) {
    callback_buff.store(buf);
    callback_buff_len.store(len);
    return true;
}

bool USBSeqDriver::set_input_block_driver(BlockDriver* bd) {
    block_driver.store(bd);
    return true;
}

BlockDriver* USBSeqDriver::get_input_block_driver() { return block_driver.load(); }
unsigned char* USBSeqDriver::get_input_callback_buff() { return callback_buff.load(); }
unsigned int USBSeqDriver::get_input_callback_buff_len() { return callback_buff_len.load(); }
