// Channel throughput over the emulated link (no delay, 1000-byte chunks),
// beside two references measured in the same run:
//  - the link's bound: one 15-byte request and one 523-byte block per round
//    trip through two lanes like the link's, replied to straight from the
//    delivery callback (512 payload bytes per round trip);
//  - the two-thread limit: two threads ping-ponging a 512-byte message through
//    a mutex and a condition variable, one wake-up per direction.
// A channel's round trip has four thread hops (reader -> lane -> writer ->
// lane -> reader), the link's bound three and the two-thread limit two, so
// per-channel throughput is set by wake-ups, not by CRC or copying.
// Then 8 and 64 channels at once, each with its own writer and reader thread,
// beside the link's raw one-way throughput that they approach.
//
// Thread placement (the benchmark argument): 0 leaves every thread to the
// scheduler; 1 pins each side of the link to its own CPU, as a host and a
// device would be: side A (the writers, and the lane that delivers to A) on
// one CPU, side B (the readers, and the lane that delivers to B) on the
// other. The references are placed the same way (the link bound's requester
// with B, its answering lane with A; the two-thread limit's threads apart).
// The summary ratios use the unpinned runs, the library's default; pinning
// helps only on an otherwise idle machine (on a loaded one a pinned thread
// queues behind whatever else runs on its CPU), so its figures follow apart.
//
// Summary lines:
//   RATIO channel_vs_link_bound <v>
//   RATIO channel_vs_two_thread_limit <v>
//     (each side timed in a benchmark of its own; FIGURE <ratio>_paired is
//     the same quotient from BM_ChannelVsReferences, which times the channel
//     and each reference in turn within every round, and FIGURE
//     <ratio>_round_median the median of those rounds' own ratios)
//   FIGURE channel_bulk_writes_vs_link_bound <v> (the writer hands 64 blocks
//     to each write: all but the last leave from the delivery of the requests)
//   FIGURE <name> <value> MB/s
//   FIGURE <name>_sleeps_per_rt <voluntary context switches per round trip>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/engine_pair.h"
#include "bench/throughput_recorder.h"
#include "emulator/lane.h"
#include "zorbel/channel.h"
#include "zorbel/emulator.h"

namespace {

constexpr long kBlock = 512;

// Voluntary context switches of the whole process: each is a thread going to
// sleep, so per round trip they count the hops plus any sleep on a contended
// lock. Unlike times, the count hardly changes with the machine's load.
long sleeps_so_far() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void count_sleeps(benchmark::State& state, long before, long round_trips) {
    if (round_trips > 0)
        state.counters["sleeps_per_rt"] =
            static_cast<double>(sleeps_so_far() - before) / static_cast<double>(round_trips);
}
// The reader's time-out. With one set, a fetch first waits for the block it
// asked for when it took the previous one; so does a read without one as the
// modern interface makes it (BM_OneChannelNoTimeout: the stream's unlimited
// wait, not the classic time-out 0, which asks again at once and makes every
// block travel twice).
constexpr long kReadTimeoutMs = 10000;

// --- thread placement -------------------------------------------------------

enum Side { side_a = 0, side_b = 1 };

bool placement_possible() { return std::thread::hardware_concurrency() >= 2; }

void set_cpus(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0) {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &set);
    } else {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(tid, sizeof set, &set);  // best effort: a refusal leaves it unpinned
}

// Pins the calling thread to its side's CPU, or frees it (pinned false).
void place_self(bool pinned, Side side) { set_cpus(0, pinned && placement_possible() ? side : -1); }

// Pins the threads of this process with the given name (lane threads name
// themselves) to a side's CPU.
void place_named(bool pinned, const char* name, Side side) {
    if (!pinned || !placement_possible()) return;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (comm_name == name) set_cpus(static_cast<pid_t>(std::stol(entry->d_name)), side);
    }
    closedir(dir);
}

// Restores the benchmark thread for the next benchmark.
struct PlacementGuard {
    ~PlacementGuard() { place_self(false, side_a); }
};

// The engine pair, its lane threads placed as the benchmark asks.
struct Link : zorbel::bench::EnginePair {
    explicit Link(bool pinned) {
        place_named(pinned, "zorbel a>b", side_b);
        place_named(pinned, "zorbel b>a", side_a);
    }
};

// A writer thread that keeps one channel full: it blocks in flush until the
// reader asks, which is the channel's own flow control. It writes a block and
// flushes it, or (`blocks_per_write` > 1) hands that many blocks to one write
// before its flush, as a program streaming a buffer does; then the thread
// that delivers the reader's requests sends all but the last block of each
// write while this one sleeps.
class Writer {
public:
    Writer(BlockDriver& engine, unsigned char id, bool pinned, long blocks_per_write = 1)
        : out_(&engine, id),
          data_(static_cast<std::size_t>(kBlock * blocks_per_write), 0x5A),
          thread_([this, pinned] {
              place_self(pinned, side_a);
              run();
          }) {}
    // The reader's channel must be gone first: its cmd_delete ends the flush
    // this thread is blocked in.
    void join() { thread_.join(); }
    ~Writer() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        const long n = static_cast<long>(data_.size());
        while (out_.write(data_.data(), n) == n && out_.flush()) {
        }
    }
    ChannelOutput out_;
    std::vector<unsigned char> data_;
    std::thread thread_;
};

// No time-out (nullopt): the stream's unlimited wait.
void BM_OneChannel(benchmark::State& state, std::optional<long> timeout, long blocks_per_write = 1) {
    const bool pinned = state.range(0) != 0;
    PlacementGuard guard;
    place_self(pinned, side_b);
    Link link(pinned);
    auto in = std::make_unique<ChannelInput>(&link.b, 1);
    if (timeout)
        in->set_timeout(*timeout);
    else
        in->set_unlimited_wait(true);
    Writer writer(link.a, 1, pinned, blocks_per_write);
    unsigned char buf[kBlock];
    const long before = sleeps_so_far();
    for (auto _ : state) {
        if (in->read(buf, kBlock) != kBlock) {
            state.SkipWithError("short read");
            break;
        }
    }
    count_sleeps(state, before, static_cast<long>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kBlock);
    in.reset();
    writer.join();
}

void BM_OneChannelTimeout(benchmark::State& state) { BM_OneChannel(state, kReadTimeoutMs); }
void BM_OneChannelNoTimeout(benchmark::State& state) { BM_OneChannel(state, std::nullopt); }
void BM_OneChannelBulkWrites(benchmark::State& state) { BM_OneChannel(state, kReadTimeoutMs, 64); }

// The same round trip on bare lanes: the request's delivery sends the block
// back at once, on the lane's own thread.
class LinkBoundRig {
public:
    explicit LinkBoundRig(bool pinned) {
        to_device_.start(
            [this](const unsigned char* d, unsigned n) {
                std::memcpy(device_buf_, d, n);
                to_host_.send(block_, sizeof block_);
                return true;
            },
            "bench to_device");
        to_host_.start(
            [this](const unsigned char* d, unsigned n) {
                std::memcpy(host_buf_, d, n);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    received_ += n;
                }
                cv_.notify_one();
                return true;
            },
            "bench to_host");
        place_named(pinned, "bench to_device", side_a);
        place_named(pinned, "bench to_host", side_b);
    }
    ~LinkBoundRig() {
        to_device_.close();
        to_host_.close();
    }
    void round_trip() {
        to_device_.send(request_, sizeof request_);
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return received_ >= sizeof block_; });
        received_ -= sizeof block_;
    }

private:
    zorbel::emulator::Lane to_device_, to_host_;
    unsigned char request_[15] = {0x4D, 0x4D, 0x12};
    unsigned char block_[kBlock + 11] = {0x4D, 0x4D, 0x11};
    unsigned char device_buf_[1000], host_buf_[1000];  // as the link's callback buffers
    std::mutex m_;
    std::condition_variable cv_;
    unsigned received_ = 0;  // guarded by m_
};

void BM_LinkBound(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    PlacementGuard guard;
    place_self(pinned, side_b);
    LinkBoundRig rig(pinned);
    const long before = sleeps_so_far();
    for (auto _ : state) rig.round_trip();
    count_sleeps(state, before, static_cast<long>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kBlock);
}

// The link's raw throughput, which many channels at once approach: whole
// blocks streamed one way through a lane with nothing sent back, 64 per
// iteration.
void BM_LaneRaw(benchmark::State& state) {
    constexpr unsigned kBurst = 64;
    zorbel::emulator::Lane lane;
    unsigned char block[kBlock + 11] = {0x4D, 0x4D, 0x11};
    unsigned char host_buf[1000];
    std::mutex m;
    std::condition_variable cv;
    std::size_t received = 0;  // guarded by m
    lane.start([&](const unsigned char* d, unsigned n) {
        std::memcpy(host_buf, d, n);
        {
            std::lock_guard<std::mutex> lock(m);
            received += n;
        }
        cv.notify_one();
        return true;
    });
    for (auto _ : state) {
        for (unsigned i = 0; i < kBurst; ++i) lane.send(block, sizeof block);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return received >= kBurst * sizeof block; });
        received -= kBurst * sizeof block;
    }
    state.SetBytesProcessed(state.iterations() * kBurst * kBlock);
    lane.close();
}

// The floor of any design that hands each block from one thread to another
// and waits for the answer.
class TwoThreadRig {
public:
    explicit TwoThreadRig(bool pinned)
        : peer_([this, pinned] {
              place_self(pinned, side_a);
              serve();
          }) {}
    ~TwoThreadRig() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        to_peer_.notify_one();
        peer_.join();
    }
    void round_trip() {
        std::unique_lock<std::mutex> lock(m_);
        request_ = true;
        to_peer_.notify_one();
        to_caller_.wait(lock, [&] { return reply_; });
        reply_ = false;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            to_peer_.wait(lock, [&] { return request_ || stop_; });
            if (stop_) return;
            request_ = false;
            std::memcpy(peer_copy_, message_, kBlock);
            reply_ = true;
            to_caller_.notify_one();
        }
    }
    std::mutex m_;
    std::condition_variable to_peer_, to_caller_;
    unsigned char message_[kBlock] = {};
    unsigned char peer_copy_[kBlock];
    bool request_ = false, reply_ = false, stop_ = false;  // guarded by m_
    std::thread peer_;                                     // last: it starts using the members above at once
};

void BM_TwoThreadLimit(benchmark::State& state) {
    const bool pinned = state.range(0) != 0;
    PlacementGuard guard;
    place_self(pinned, side_b);
    TwoThreadRig rig(pinned);
    const long before = sleeps_so_far();
    for (auto _ : state) rig.round_trip();
    count_sleeps(state, before, static_cast<long>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kBlock);
}

// The channel and its two references timed in turn within each round, so
// that whatever else the machine does at that moment weighs on all three:
// each round times kPairedRoundTrips round trips of each (the order rotating
// from round to round) and the ratios are those of the three sides' whole
// times over all rounds, i.e. of their throughputs. The medians of the
// rounds' own ratios follow as figures: a round of 20 round trips is a
// millisecond or two, so its ratio is mostly the noise of that moment (idle,
// the median read the channel as fast as its bound, 1.01-1.05, while the
// throughputs' ratio was 0.67), and a median leaves out the slow rounds that
// a transfer pays for.
// Timed apart, in benchmarks a few seconds from each other, the link bound
// read 12-46 MB/s beside the same channel and the ratio 0.20-0.91. All
// three share the unpinned placement of the ratios.
constexpr int kPairedRoundTrips = 20;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void BM_ChannelVsReferences(benchmark::State& state) {
    PlacementGuard guard;
    place_self(false, side_b);
    Link link(false);
    auto in = std::make_unique<ChannelInput>(&link.b, 1);
    in->set_timeout(kReadTimeoutMs);
    Writer writer(link.a, 1, false);
    LinkBoundRig bound(false);
    TwoThreadRig limit(false);
    unsigned char buf[kBlock];
    bool failed = false;
    auto time_channel = [&] {
        for (int i = 0; i < kPairedRoundTrips && !failed; ++i) failed = in->read(buf, kBlock) != kBlock;
    };
    auto time_bound = [&] {
        for (int i = 0; i < kPairedRoundTrips; ++i) bound.round_trip();
    };
    auto time_limit = [&] {
        for (int i = 0; i < kPairedRoundTrips; ++i) limit.round_trip();
    };
    using Clock = std::chrono::steady_clock;
    auto seconds = [](const auto& run) {
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> vs_bound, vs_limit;
    double channel_s = 0, bound_s = 0, limit_s = 0;
    int turn = 0;
    for (auto _ : state) {
        double tc = 0, tb = 0, tl = 0;
        switch (turn++ % 3) {
            case 0:
                tc = seconds(time_channel), tb = seconds(time_bound), tl = seconds(time_limit);
                break;
            case 1:
                tb = seconds(time_bound), tl = seconds(time_limit), tc = seconds(time_channel);
                break;
            default:
                tl = seconds(time_limit), tc = seconds(time_channel), tb = seconds(time_bound);
                break;
        }
        if (failed) {
            state.SkipWithError("short read");
            break;
        }
        // Same bytes on each side: the throughput ratio is the inverse of the times'.
        vs_bound.push_back(tb / tc);
        vs_limit.push_back(tl / tc);
        channel_s += tc, bound_s += tb, limit_s += tl;
    }
    const double bytes = static_cast<double>(state.iterations()) * kPairedRoundTrips * kBlock;
    state.SetBytesProcessed(static_cast<std::int64_t>(3 * bytes));
    if (channel_s > 0 && bound_s > 0 && limit_s > 0) {
        state.counters["channel_vs_link_bound"] = bound_s / channel_s;
        state.counters["channel_vs_two_thread_limit"] = limit_s / channel_s;
        state.counters["channel_vs_link_bound_round_median"] = median(vs_bound);
        state.counters["channel_vs_two_thread_limit_round_median"] = median(vs_limit);
        state.counters["channel_MBps"] = bytes / channel_s / 1e6;
        state.counters["link_bound_MBps"] = bytes / bound_s / 1e6;
        state.counters["two_thread_limit_MBps"] = bytes / limit_s / 1e6;
    }
    in.reset();
    writer.join();
}

// N channels from A to B at once, one writer and one reader thread each. An
// iteration is every reader taking kBlocksPerRound blocks.
void BM_ManyChannels(benchmark::State& state) {
    constexpr int kBlocksPerRound = 32;
    const int n = static_cast<int>(state.range(0));
    const bool pinned = state.range(1) != 0;
    PlacementGuard guard;
    Link link(pinned);
    std::vector<std::unique_ptr<ChannelInput>> inputs;
    std::vector<std::unique_ptr<Writer>> writers;
    for (int i = 0; i < n; ++i) {
        inputs.emplace_back(new ChannelInput(&link.b, static_cast<unsigned char>(i + 1)));
        inputs.back()->set_timeout(kReadTimeoutMs);
        writers.emplace_back(new Writer(link.a, static_cast<unsigned char>(i + 1), pinned));
    }
    std::mutex m;
    std::condition_variable cv;
    unsigned round = 0;   // guarded by m
    int busy = 0;         // guarded by m
    bool stop = false;    // guarded by m
    bool failed = false;  // guarded by m
    std::vector<std::thread> readers;
    readers.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        readers.emplace_back([&, i] {
            place_self(pinned, side_b);
            unsigned seen = 0;
            unsigned char buf[kBlock];
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return stop || round != seen; });
                    if (stop) return;
                    seen = round;
                }
                bool ok = true;
                for (int k = 0; k < kBlocksPerRound && ok; ++k) ok = inputs[i]->read(buf, kBlock) == kBlock;
                std::lock_guard<std::mutex> lock(m);
                failed = failed || !ok;
                if (--busy == 0) cv.notify_all();
            }
        });
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        busy = n;
        ++round;
        cv.notify_all();
        cv.wait(lock, [&] { return busy == 0; });
        if (failed) {
            state.SkipWithError("short read");
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : readers) t.join();
    state.SetBytesProcessed(state.iterations() * n * kBlocksPerRound * kBlock);
    inputs.clear();  // their cmd_delete ends each writer's flush
    for (auto& w : writers) w->join();
}

BENCHMARK(BM_OneChannelTimeout)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LinkBound)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TwoThreadLimit)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ChannelVsReferences)->Iterations(300)->UseRealTime();
BENCHMARK(BM_LaneRaw)->UseRealTime();
BENCHMARK(BM_OneChannelNoTimeout)->Arg(0)->UseRealTime();
BENCHMARK(BM_OneChannelBulkWrites)->Arg(0)->UseRealTime();
BENCHMARK(BM_ManyChannels)->Args({8, 0})->Args({64, 0})->Args({8, 1})->Args({64, 1})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zorbel::bench::ThroughputRecorder recorder;
    if (!zorbel::bench::run_benchmarks(argc, argv, recorder)) return 1;

    std::printf("Placement /0: unpinned (ratios); /1: side A on CPU 0, side B on CPU 1 (of %u).\n",
                std::thread::hardware_concurrency());
    auto mbps = [&](const std::string& name) { return recorder.bytes_per_second(name) / 1e6; };
    const double channel = mbps("BM_OneChannelTimeout/0/real_time");
    const double bound = mbps("BM_LinkBound/0/real_time");
    const double limit = mbps("BM_TwoThreadLimit/0/real_time");
    // The ratios as they have always been taken, each side in a benchmark of
    // its own; the paired rounds' quotients follow as figures. Those hold
    // under a steady load, but in rounds of 20 round trips both sides run
    // differently from a long transfer (idle, the two-thread limit read 40
    // MB/s there against 24 alone, the channel 10.5 against 12-13), so they
    // are not the same ratio and the goals stay with the separate ones.
    const std::string paired = "BM_ChannelVsReferences/iterations:300/real_time";
    if (channel > 0 && bound > 0) std::printf("RATIO channel_vs_link_bound %.2f\n", channel / bound);
    if (channel > 0 && limit > 0) std::printf("RATIO channel_vs_two_thread_limit %.2f\n", channel / limit);
    for (const char* name : {"channel_vs_link_bound", "channel_vs_two_thread_limit"}) {
        const double v = recorder.counter(paired, name);
        if (v > 0) std::printf("FIGURE %s_paired %.2f\n", name, v);
    }
    for (const char* name :
         {"channel_vs_link_bound_round_median", "channel_vs_two_thread_limit_round_median"}) {
        const double v = recorder.counter(paired, name);
        if (v > 0) std::printf("FIGURE %s %.2f\n", name, v);
    }
    const std::pair<const char*, const char*> paired_figures[] = {
        {"channel_1_paired", "channel_MBps"},
        {"link_bound_paired", "link_bound_MBps"},
        {"two_thread_limit_paired", "two_thread_limit_MBps"}};
    for (const auto& f : paired_figures) {
        const double v = recorder.counter(paired, f.second);
        if (v > 0) std::printf("FIGURE %s %.2f MB/s\n", f.first, v);
    }
    const double bulk = mbps("BM_OneChannelBulkWrites/0/real_time");
    if (bulk > 0 && bound > 0) std::printf("FIGURE channel_bulk_writes_vs_link_bound %.2f\n", bulk / bound);
    const std::pair<const char*, const char*> figures[] = {
        {"channel_1", "BM_OneChannelTimeout/0/real_time"},
        {"link_bound", "BM_LinkBound/0/real_time"},
        {"two_thread_limit", "BM_TwoThreadLimit/0/real_time"},
        {"channels_8_aggregate", "BM_ManyChannels/8/0/real_time"},
        {"channels_64_aggregate", "BM_ManyChannels/64/0/real_time"},
        {"link_raw_one_way", "BM_LaneRaw/real_time"},
        {"channel_1_no_timeout", "BM_OneChannelNoTimeout/0/real_time"},
        {"channel_1_bulk_writes", "BM_OneChannelBulkWrites/0/real_time"},
        {"channel_1_pinned", "BM_OneChannelTimeout/1/real_time"},
        {"link_bound_pinned", "BM_LinkBound/1/real_time"},
        {"two_thread_limit_pinned", "BM_TwoThreadLimit/1/real_time"},
        {"channels_8_aggregate_pinned", "BM_ManyChannels/8/1/real_time"},
        {"channels_64_aggregate_pinned", "BM_ManyChannels/64/1/real_time"}};
    for (const auto& f : figures)
        if (mbps(f.second) > 0) std::printf("FIGURE %s %.2f MB/s\n", f.first, mbps(f.second));
    // Voluntary context switches per round trip: the thread hand-overs that
    // set these figures, counted without the machine's load in them.
    const std::pair<const char*, const char*> sleeps[] = {
        {"channel_1_sleeps_per_rt", "BM_OneChannelTimeout/0/real_time"},
        {"channel_1_no_timeout_sleeps_per_rt", "BM_OneChannelNoTimeout/0/real_time"},
        {"channel_1_bulk_writes_sleeps_per_rt", "BM_OneChannelBulkWrites/0/real_time"},
        {"link_bound_sleeps_per_rt", "BM_LinkBound/0/real_time"},
        {"two_thread_limit_sleeps_per_rt", "BM_TwoThreadLimit/0/real_time"}};
    for (const auto& f : sleeps) {
        const double v = recorder.counter(f.second, "sleeps_per_rt");
        if (v > 0) std::printf("FIGURE %s %.2f\n", f.first, v);
    }
    return 0;
}
