// A host with several devices at once: 1, 2, 4 and 8 emulated devices on one
// emulated bus (one controller, a device per port, as the tool builds them
// with --normal-devices), each over a link with 125 us delay each way (one
// USB high-speed microframe), all reached from this one process. Each device
// has one connection with one pipe whose device end is a sink program; a
// transfer writes the same blocks to every device at once, a thread per
// device, and is timed until every device's sink has read all of them.
//
// Each pipe is held to its stop-and-wait bound of one 512-byte block per
// round trip of twice the delay, so with independent devices the total
// grows with their number until something they share runs out: the two
// CPUs, or a lock that all connections of a process take.
//
// Prints, after Google Benchmark's table (medians over the repetitions):
//   RATIO devices4_vs_devices1_usb_delay <total throughput, 4 devices / 1>
//   FIGURE devices<N>_usb_delay_MBps <total throughput of N devices>
//   FIGURE devices<N>_per_device_vs_bound <one device's share / its pipe's bound>
//   FIGURE devices<N>_vcsw_per_block <voluntary context switches of the
//          process per block carried, from getrusage>
//   FIGURE devices<N>_cpu_us_per_block <CPU time of the process per block>
//   FIGURE devices<N>_cpus_busy <CPU time of the process / wall time>
//   FIGURE devices<N>_threads_per_device <threads the rig added, per device,
//          besides the writer each transfer runs per device>
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/usb_delay.h"
#include "bench/sink_pipes.h"
#include "bench/throughput_recorder.h"
#include "zorbel/control.h"
#include "zorbel/emulator.h"
#include "zorbel/error.h"
#include "zorbel/usb.h"

namespace {

using zorbel::bench::kPipeBoundMBps;
using zorbel::bench::kUsbDelayUs;

using zorbel::bench::SinkPipes;

constexpr std::size_t kBlocksPerDevice = 64;
constexpr int kDeviceCounts[] = {1, 2, 4, 8};
// As many devices as the information functions number (device numbers 0-3).
constexpr int kDevicesPerBus = 4;

struct Usage {
    long voluntary_switches;
    double cpu_seconds;  // user and system, all threads
};

Usage usage_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return {usage.ru_nvcsw, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// `devices` emulated devices on one bus, each with a started connection and
// one pipe into a sink of its own.
class DevicesRig {
public:
    explicit DevicesRig(int devices) {
        zorbel::LaneSettings lane;
        lane.delay_us = kUsbDelayUs;
        // The device claim is system-wide and keyed by the ID: IDs of this
        // process's own keep a test or demo running beside it out of the way.
        const std::string pid = std::to_string(100000 + ::getpid() % 100000).substr(1);
        for (int i = 0; i < devices; ++i) {
            // A connection's start finds its device's ID through the
            // information functions, which see device numbers 0 to 3 only:
            // from the fifth device on, the devices are on a bus of their
            // own, made after the connections to the earlier ones have
            // started (the newest bus is the one that new connections see).
            // Nothing on a device's data path is the bus's: each device has
            // its own lanes and threads.
            const int port = i % kDevicesPerBus + 1;
            if (port == 1) {
                buses_.push_back(std::make_unique<zorbel::EmulatedBus>());
                root_ = buses_.back()->add_controller(kDevicesPerBus);
            }
            zorbel::EmulatedDeviceSettings s;
            s.hardware_id = "ZBD" + pid + std::to_string(100 + i).substr(1) + "00";
            s.id = "D" + pid + std::to_string(i);
            s.to_device = lane;
            s.to_host = lane;
            tallies_.push_back(std::make_shared<zorbel::SinkTally>());
            zorbel::bench::bind_sinks(buses_.back()->add_device(root_, port, s), 1, tallies_.back());
            // Normal-mode devices are listed in order of arrival: number
            // port - 1 is the one just added.
            connections_.push_back(std::make_unique<ChanIOControl>());
            if (!connections_.back()->start(port - 1)) {
                std::fprintf(stderr, "device %d: %s\n", i, zorbel::last_error().message().c_str());
                return;
            }
            sinks_.push_back(std::make_unique<SinkPipes>(*connections_.back(), 1, tallies_.back(), 20000));
            if (!sinks_.back()->ready()) return;
        }
        ready_ = true;
    }
    ~DevicesRig() {
        sinks_.clear();  // the pipes go before their connections stop
        for (auto& c : connections_) c->stop();
        connections_.clear();
        while (!buses_.empty()) buses_.pop_back();  // the newest first
    }

    bool ready() const { return ready_; }
    int devices() const { return static_cast<int>(sinks_.size()); }

    // Sends `data` on every device's pipe at once; seconds until every sink
    // has read all of it, or a negative value on failure.
    double transfer(const std::vector<unsigned char>& data) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> senders;
        std::vector<char> ok(sinks_.size(), 0);
        for (std::size_t i = 0; i < sinks_.size(); ++i)
            senders.emplace_back([this, i, &data, &ok] { ok[i] = sinks_[i]->transfer(data) >= 0; });
        for (std::thread& t : senders) t.join();
        for (char good : ok)
            if (!good) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::vector<std::unique_ptr<zorbel::EmulatedBus>> buses_;  // outlive the connections
    int root_ = 0;
    std::vector<std::shared_ptr<zorbel::SinkTally>> tallies_;
    std::vector<std::unique_ptr<ChanIOControl>> connections_;
    std::vector<std::unique_ptr<SinkPipes>> sinks_;
    bool ready_ = false;
};

// Threads of this process now.
int thread_count() {
    int n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(tasks);
    }
    return n;
}

void BM_DevicesUsbDelay(benchmark::State& state) {
    const int threads_before = thread_count();
    DevicesRig rig(static_cast<int>(state.range(0)));
    // The threads that stay while the devices stream (each transfer adds a
    // writer per device for its duration).
    const int rig_threads = thread_count() - threads_before;
    if (!rig.ready()) {
        state.SkipWithError("an emulated device did not start");
        return;
    }
    const std::vector<unsigned char> data = zorbel::bench::payload(kBlocksPerDevice * 512);
    // Not timed: a new pipe's device end waits up to 100 ms before it first
    // asks for a block.
    if (rig.transfer(data) < 0) {
        state.SkipWithError("the warm-up transfer failed");
        return;
    }
    double seconds = 0;
    const Usage before = usage_now();
    for (auto _ : state) {
        const double t = rig.transfer(data);
        if (t < 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        seconds += t;
    }
    const Usage after = usage_now();
    const double iterations = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(data.size()) * rig.devices() * iterations;
    const double blocks = static_cast<double>(kBlocksPerDevice) * rig.devices() * iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (seconds > 0) {
        state.counters["MBps"] = bytes / seconds / 1e6;
        // CPU time of the whole process (both sides of every link) against
        // the wall time: 2 means both CPUs were busy with it throughout.
        state.counters["cpus_busy"] = (after.cpu_seconds - before.cpu_seconds) / seconds;
    }
    state.counters["vcsw_per_block"] =
        static_cast<double>(after.voluntary_switches - before.voluntary_switches) / blocks;
    state.counters["threads_per_device"] = static_cast<double>(rig_threads) / rig.devices();
    state.counters["cpu_us_per_block"] = (after.cpu_seconds - before.cpu_seconds) * 1e6 / blocks;
}

BENCHMARK(BM_DevicesUsbDelay)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zorbel::bench::ThroughputRecorder recorder;
    if (!zorbel::bench::run_benchmarks(argc, argv, recorder)) return 1;

    auto run = [](int devices) {
        return "BM_DevicesUsbDelay/" + std::to_string(devices) + "/iterations:6/real_time";
    };
    const double one = recorder.counter(run(1), "MBps");
    const double four = recorder.counter(run(4), "MBps");
    if (one > 0 && four > 0) std::printf("RATIO devices4_vs_devices1_usb_delay %.3f\n", four / one);
    for (int devices : kDeviceCounts) {
        const double total = recorder.counter(run(devices), "MBps");
        if (total <= 0) continue;
        std::printf("FIGURE devices%d_usb_delay_MBps %.2f\n", devices, total);
        std::printf("FIGURE devices%d_per_device_vs_bound %.3f\n", devices, total / devices / kPipeBoundMBps);
        std::printf("FIGURE devices%d_vcsw_per_block %.2f\n", devices,
                    recorder.counter(run(devices), "vcsw_per_block"));
        std::printf("FIGURE devices%d_cpu_us_per_block %.1f\n", devices,
                    recorder.counter(run(devices), "cpu_us_per_block"));
        std::printf("FIGURE devices%d_cpus_busy %.2f\n", devices,
                    recorder.counter(run(devices), "cpus_busy"));
        std::printf("FIGURE devices%d_threads_per_device %.1f\n", devices,
                    recorder.counter(run(devices), "threads_per_device"));
    }
    return 0;
}
