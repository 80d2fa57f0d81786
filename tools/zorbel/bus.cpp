/*
 * Builds and owns the optional in-process emulated bus. The constructor adds one controller and
 * the requested boot-mode and normal-mode devices, each with its own seeded fault lanes and bound
 * programs, and indexes them by hardware ID. A background thread, started only for timed arrival
 * or departure, plugs and unplugs the normal-mode devices. The destructor stops and joins that
 * thread through a mutex-guarded flag and a condition variable. Transfers report their progress to
 * transfer_progress, which unplugs at most one device once the configured byte count is reached,
 * and the free functions turn library errors into the tool's Failure with a short code name and
 * advice.
 */
#include "bus.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "failure.h"

namespace zorbel_tool {

// With emulation off nothing is built: bus_ stays null, emulated() is false, and the constructor
// returns before any device, timer or retry setting is touched.
Bus::Bus(const EmulationOptions& options) : options_(options) {
    if (!options.enabled) return;
    bus_ = std::make_unique<zorbel::EmulatedBus>();
    if (!options.claim_scope.empty()) bus_->set_claim_scope(options.claim_scope);
    int devices = options.boot_devices + options.normal_devices;
    // The value passed is the device count with a floor of 4: the defaults (1 + 1) give 4, and six
    // devices give 6.
    int root = bus_->add_controller(devices > 4 ? devices : 4);

    // One lane template serves both directions of every device; only its seed is set per device
    // and direction below.
    zorbel::LaneSettings lane;
    lane.delay_us = options.delay_us;
    lane.bandwidth = options.bandwidth;
    lane.corrupt_byte = options.corrupt_rate;
    lane.drop_transfer = options.drop_rate;
    lane.duplicate_transfer = options.duplicate_rate;

    // Boot-mode devices first, so that they are device numbers 0, 1, ...
    // as on a real bus; hardware IDs and IDs count up from 1 in that order.
    for (int i = 0; i < devices; ++i) {
        zorbel::EmulatedDeviceSettings s;
        s.boot_mode = i < options.boot_devices;
        // i = 0 gives hardware ID "ZB0000000001" and ID "0000001"; the demo relies on i = 1, the
        // one normal-mode device under its shape, being "ZB0000000002".
        s.hardware_id = fmt::format("ZB{:010}", i + 1);
        s.id = fmt::format("{:07}", i + 1);
        s.boot_delay_ms = options.boot_delay_ms;
        s.to_device = lane;
        s.to_host = lane;
        // Seeds are interleaved so that no two lanes on the bus share one: with seed 1, device 0
        // gets 1 and 2 and device 1 gets 3 and 4.
        s.to_device.seed = options.seed + 2 * static_cast<std::uint64_t>(i);
        s.to_host.seed = options.seed + 2 * static_cast<std::uint64_t>(i) + 1;
        zorbel::EmulatedDevice device = bus_->add_device(root, i + 1, s);
        // Every device gets a tally, even where no pipe runs a sink, so sink_tally finds one for
        // any emulated hardware ID.
        auto tally = std::make_shared<zorbel::SinkTally>();
        // Bound in boot mode too: the programs start once the device is booted.
        // A program waits for its pipe from the start, so the bindings are
        // made here, once, rather than changed later.
        for (const auto& [pipe, program] : options.programs) {
            // Program names other than these three are skipped without error, which leaves that
            // pipe unbound.
            if (program == "echo") device.bind(pipe, zorbel::echo_program());
            if (program == "sink") device.bind(pipe, zorbel::sink_program(tally));
            if (program == "source") device.bind(pipe, zorbel::source_program());
        }
        // The copy stored here is the one that transfer_progress looks up and unplugs.
        by_hardware_id_[s.hardware_id] = device;
        sinks_[s.hardware_id] = tally;
    }
    // The timer thread exists only when a timed arrival or departure is asked for, so the
    // destructor's joinable() check tells whether there is one to stop.
    if (options.arrive_after_ms > 0 || options.leave_after_ms > 0) {
        std::vector<zorbel::EmulatedDevice> normal;
        for (auto& [id, device] : by_hardware_id_)
            if (!device.boot_mode()) normal.push_back(device);
        // Out of the lists before anything looks, back in on the timer.
        if (options.arrive_after_ms > 0)
            for (zorbel::EmulatedDevice& d : normal) d.unplug();
        // The thread gets its own copy of the list but captures this, so it must end before the
        // Bus does, which the destructor ensures by joining it.
        timer_ = std::thread([this, normal] { run_hotplug_timer(normal); });
    }
    if (options.unplug_after > 0) {
        // The emulated device that is unplugged never comes back, so there is
        // nothing to gain from the reconnection's full patience.
        USBSeqDriver::open_retry_pause.store(10);
    }
}

Bus::~Bus() {
    if (!timer_.joinable()) return;
    {
        // stopping_ is set under the mutex so the timer cannot miss it between testing the
        // predicate and starting to wait; the notify then wakes it early, and join waits for it to
        // return.
        std::lock_guard<std::mutex> lock(timer_mutex_);
        stopping_ = true;
    }
    timer_stop_.notify_all();
    timer_.join();
}

void Bus::run_hotplug_timer(std::vector<zorbel::EmulatedDevice> devices) {
    const auto start = std::chrono::steady_clock::now();
    // Deadlines count from the thread's start, not from the previous wait. It returns true when
    // the deadline passed and false when the destructor asked to stop.
    auto sleep_until = [&](unsigned int ms) {
        std::unique_lock<std::mutex> lock(timer_mutex_);
        return !timer_stop_.wait_until(lock, start + std::chrono::milliseconds(ms),
                                       [this] { return stopping_; });
    };
    if (options_.arrive_after_ms > 0) {
        if (!sleep_until(options_.arrive_after_ms)) return;
        for (zorbel::EmulatedDevice& d : devices) d.plug();
    }
    // With arrive 500 and leave 2000, the devices are plugged at 500 ms and unplugged at 2000 ms;
    // a leave time not later than the arrival makes this second wait end at once.
    if (options_.leave_after_ms > 0) {
        if (!sleep_until(options_.leave_after_ms)) return;
        for (zorbel::EmulatedDevice& d : devices) d.unplug();
    }
}

std::string error_code_name(const std::error_code& code) {
    // Errors from other categories, and codes of this category that the switch does not list, fall
    // back to "failed".
    if (code.category() != zorbel::error_category()) return "failed";
    switch (static_cast<zorbel::errc>(code.value())) {
        case zorbel::errc::no_such_device:
            return "no_such_device";
        case zorbel::errc::ambiguous_selector:
            return "ambiguous_selector";
        case zorbel::errc::wrong_mode:
            return "wrong_mode";
        case zorbel::errc::busy:
            return "busy";
        case zorbel::errc::permission_denied:
            return "permission_denied";
        case zorbel::errc::device_gone:
            return "device_gone";
        case zorbel::errc::timed_out:
            return "timed_out";
        case zorbel::errc::cancelled:
            return "cancelled";
        case zorbel::errc::invalid_argument:
            return "invalid_argument";
        case zorbel::errc::io_error:
            return "io_error";
    }
    return "failed";
}

// A device number always takes the numbered-device advice below.
void fail_with(const zorbel::Error& error, int number) { fail_with(error, std::to_string(number), true); }

void fail_with(const zorbel::Error& error, const std::string& device, bool by_number) {
    const std::string& number = device;
    const std::error_code code = error.code();
    const std::string name = error_code_name(code);
    // Each branch throws with kExitFailed and the code's name, so scripts see the same word that
    // error_code_name gives.
    if (code == zorbel::errc::permission_denied)
        throw Failure(
            fmt::format(
                "no such device: {}; a device is attached but this user may not open it: install the udev "
                "rule "
                "(sudo cp usb/udev/70-zorbel.rules /etc/udev/rules.d/ && sudo udevadm control --reload), "
                "then plug the device in again",
                number),
            kExitFailed, name);
    if (code == zorbel::errc::no_such_device) {
        // The count is taken afresh at failure time to choose the advice: with 3 devices attached,
        // number 7 is told that numbers run from 0 to 2.
        const std::size_t count = zorbel::list_devices().size();
        if (count == 0)
            throw Failure(
                fmt::format("no such device: {}; no device is attached (connect one, or try --emulate)",
                            number),
                kExitFailed, name);
        if (!by_number)
            throw Failure(fmt::format("no such device: {}; see 'zorbel list'", device), kExitFailed, name);
        throw Failure(fmt::format("no such device: {}; device numbers run from 0 to {} (see 'zorbel list')",
                                  number, count - 1),
                      kExitFailed, name);
    }
    if (code == zorbel::errc::busy)
        throw Failure(
            fmt::format("device {} is in use by another program; stop that program and try again", number),
            kExitFailed, name);
    // Any other code keeps the library's own message.
    throw Failure(error.what(), kExitFailed, name);
}

zorbel::DeviceInfo device_info(int number) {
    try {
        // fail_with is declared [[noreturn]], so the catch never falls off the end without a
        // value.
        return zorbel::find_device(number);
    } catch (const zorbel::Error& e) {
        fail_with(e, number);
    }
}

std::shared_ptr<zorbel::SinkTally> Bus::sink_tally(const std::string& hardware_id) const {
    auto it = sinks_.find(hardware_id);
    // Null for an unknown ID, and on the real bus, where sinks_ stays empty.
    return it == sinks_.end() ? nullptr : it->second;
}

void Bus::transfer_progress(const std::string& hardware_id, std::uint64_t bytes) {
    // With unplug_after set to 1048576, reports below that do nothing, and the first report of
    // 1048576 or more goes on to unplug.
    if (!emulated() || options_.unplug_after == 0 || bytes < options_.unplug_after) return;
    auto it = by_hardware_id_.find(hardware_id);
    // The lookup comes first, so an unknown ID does not use up the flag. The exchange then lets
    // only the first qualifying report on this Bus unplug anything, even when two transfer threads
    // cross the threshold together.
    if (it == by_hardware_id_.end() || unplugged_.exchange(true)) return;
    it->second.unplug();
}

}  // namespace zorbel_tool
