// The connection stack through the libusb backend against the same stack on
// the emulated bus, and against a minimal program of plain libusb calls on
// the same USB test bed. Every rig reaches the same kind of emulated device
// (its block engine and sink programs); the libusb rigs reach it through a
// USB node mocked with umockdev, so every transfer also crosses libusb, its
// event handling and the mocked usbfs. Every iteration times one transfer on
// each rig of a pair, in alternating order, so the load of a shared machine
// weighs on both alike.
//
// The emulated bus moves bytes between threads of one process; the mocked
// node costs several socket round trips to umockdev's worker thread per URB.
// So libusb_vs_emulated mostly measures the test bed. What the backend itself
// costs shows against the raw program: the same device behind the same
// mocked node, the same URBs (two bulk IN transfers of 16 KiB kept in flight,
// one bulk OUT transfer per block), the same framed blocks (the library's
// CRC-32) and the same stop-and-wait exchange, each block sent when the
// device asks for it, but with no threads of its own: it runs libusb's events
// on the calling thread, parses what arrives in the completion callback and
// submits the next block from there.
//
// Prints, after Google Benchmark's table (medians over the repetitions):
//   RATIO libusb_backend_vs_raw_libusb <library over libusb / raw program>
//   FIGURE libusb_vs_emulated <libusb / emulated-bus throughput, one pipe>
//   FIGURE libusb_backend_vcsw_per_block, raw_libusb_vcsw_per_block
//          <voluntary context switches of the whole process (umockdev's
//          worker included) per block, during each program's transfers>
//   FIGURE <name> <value>
#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(ZORBEL_HAVE_LIBUSB) && defined(ZORBEL_HAVE_UMOCKDEV)

#include <libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/sink_pipes.h"
#include "bench/throughput_recorder.h"
#include "usb/host.h"
#include "usb/libusb/libusb_backend.h"
#include "usb/libusb/testing/emulated_gadget.h"
#include "usb/libusb/testing/umockdev_bus.h"
#include "usb/libusb/usb_mapping.h"
#include "zorbel/block.h"
#include "zorbel/control.h"
#include "zorbel/emulator.h"
#include "zorbel/error.h"
#include "zorbel/usb.h"

namespace {

using zorbel::bench::SinkPipes;

// Smaller than the emulated stack benchmark's megabyte: every URB through the
// mocked node costs several socket round trips to umockdev's worker thread.
constexpr std::size_t kBytesPerTransfer = 1 << 18;
constexpr long kTimeoutMs = 20000;

long voluntary_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Puts the emulated device with `hardware_id` at `port` of `hub` behind the
// mocked node; `emulated` is the emulated bus's backend.
void add_usb_device(zorbel::testing::UmockdevBus& usb, const std::string& hub, int port,
                    const std::shared_ptr<zorbel::host::Backend>& emulated, const std::string& hardware_id) {
    usb.add_device(hub, port, ZORBEL_USB_VENDOR_ID, ZORBEL_USB_PRODUCT_NORMAL,
                   std::make_shared<zorbel::testing::EmulatedGadget>([emulated, hardware_id] {
                       return zorbel::testing::open_emulated(emulated, DEVICE_KIND_NORMAL, hardware_id);
                   }));
}

// A connection to an emulated device whose sink programs read every pipe;
// with `through_usb` the library reaches it over libusb and a mocked node.
class Rig {
public:
    Rig(int pipes, bool through_usb) : tally_(std::make_shared<zorbel::SinkTally>()) {
        zorbel::EmulatedDeviceSettings settings;
        settings.hardware_id = through_usb ? "ZBBENCHUSB01" : "ZBBENCHEMU01";
        settings.id = through_usb ? "BENCHU1" : "BENCHE1";
        zorbel::bench::bind_sinks(bus_.add_device(bus_.add_controller(), 1, settings), pipes, tally_);
        if (through_usb) {
            auto emulated = zorbel::host::current_backend();
            usb_ = std::make_unique<zorbel::testing::UmockdevBus>();
            add_usb_device(*usb_, usb_->add_root_hub(1, 4), 1, emulated, settings.hardware_id);
            libusb_ = std::make_shared<zorbel::host::LibusbBackend>();
            zorbel::host::push_backend(libusb_);
        }
        if (connection_.start(0))
            sinks_ = std::make_unique<SinkPipes>(connection_, pipes, tally_, kTimeoutMs);
    }
    ~Rig() {
        sinks_.reset();
        connection_.stop();
        if (libusb_) zorbel::host::remove_backend(libusb_.get());
    }

    bool ready() const { return sinks_ && sinks_->ready(); }
    double transfer(const std::vector<unsigned char>& data) { return sinks_->transfer(data); }

private:
    zorbel::EmulatedBus bus_;  // first in, last out: outlives the connection
    std::unique_ptr<zorbel::testing::UmockdevBus> usb_;
    std::shared_ptr<zorbel::host::LibusbBackend> libusb_;
    std::shared_ptr<zorbel::SinkTally> tally_;
    ChanIOControl connection_;
    std::unique_ptr<SinkPipes> sinks_;
};

// The host's end of pipe 1 in plain libusb calls: a libusb context of its own
// whose events run on the thread that calls transfer(). What it does is what
// a ChannelOutput over the libusb backend does, without the threads: the
// device asks for block n with cmd_next_block(n) on channel 1, the program
// sends block n as one bulk OUT transfer, and the request for n + 1 (or
// cmd_block_ack(n)) confirms it. Commands are checked as the library's
// receiver checks them (sync, header, CRC-32).
class RawLibusb {
public:
    RawLibusb(std::uint8_t bus, std::uint8_t port, std::shared_ptr<zorbel::SinkTally> tally)
        : tally_(std::move(tally)) {
        if (libusb_init(&ctx_) != 0) {
            ctx_ = nullptr;
            failure_ = "libusb_init";
            return;
        }
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            std::uint8_t ports[8];
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_port_numbers(list[i], ports, 8) == 1 &&
                ports[0] == port && libusb_open(list[i], &handle_) != 0)
                handle_ = nullptr;
        }
        if (list != nullptr) libusb_free_device_list(list, 1);
        failure_ = "no device at that port";
        if (handle_ == nullptr) return;
        failure_ = "the information request";
        // A host reads the device's record before it streams (the device
        // starts its IN side on its first request).
        unsigned char record[zorbel::host::kInfoRecordSize];
        const int got =
            libusb_control_transfer(handle_, zorbel::usbmap::kVendorIn, zorbel::usbmap::kRequestGetInfo, 0, 0,
                                    record, sizeof record, zorbel::usbmap::kControlTimeoutMs);
        if (got != static_cast<int>(sizeof record)) {
            failure_ += std::string(": ") + libusb_error_name(got);
            return;
        }
        failure_ = "the interface claim";
        if (libusb_claim_interface(handle_, zorbel::usbmap::kInterfaceNumber) != 0) return;
        failure_ = "a read's submission";
        claimed_ = true;
        const int packet =
            libusb_get_max_packet_size(libusb_get_device(handle_), zorbel::usbmap::kEndpointIn);
        const int size = (zorbel::usbmap::kReadTransferSize / (packet > 0 ? packet : 512)) * packet;
        for (int i = 0; i < zorbel::usbmap::kReadsQueued; ++i) {
            ins_.push_back(std::make_unique<In>());
            In& in = *ins_.back();
            in.buffer.resize(static_cast<std::size_t>(size));
            in.transfer = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(in.transfer, handle_, zorbel::usbmap::kEndpointIn, in.buffer.data(),
                                      size, &RawLibusb::on_in, this, 0);
            if (libusb_submit_transfer(in.transfer) != 0) return;
            ++reads_in_flight_;
        }
        out_ = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(out_, handle_, zorbel::usbmap::kEndpointOut, out_buffer_, 0,
                                  &RawLibusb::on_out, this, zorbel::usbmap::kWriteTimeoutMs);
        ready_ = out_ != nullptr;
        failure_.clear();
    }
    ~RawLibusb() {
        for (auto& in : ins_)
            if (in->transfer != nullptr) libusb_cancel_transfer(in->transfer);
        while (ctx_ != nullptr && (reads_in_flight_ > 0 || out_busy_)) {
            timeval tv{0, 100000};
            if (libusb_handle_events_timeout_completed(ctx_, &tv, nullptr) != 0) break;
        }
        for (auto& in : ins_) libusb_free_transfer(in->transfer);
        if (out_ != nullptr) libusb_free_transfer(out_);
        if (claimed_) libusb_release_interface(handle_, zorbel::usbmap::kInterfaceNumber);
        if (handle_ != nullptr) libusb_close(handle_);
        if (ctx_ != nullptr) libusb_exit(ctx_);
    }
    RawLibusb(const RawLibusb&) = delete;
    RawLibusb& operator=(const RawLibusb&) = delete;

    bool ready() const { return ready_; }
    // What kept it from being ready.
    const std::string& failure() const { return failure_; }

    // Sends `data` in blocks of 512 bytes; seconds until the device's sink
    // has read all of it, or a negative value on failure.
    double transfer(const std::vector<unsigned char>& data) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::milliseconds(kTimeoutMs);
        data_ = &data;
        next_ = 0;
        blocks_ = (data.size() + kBlock - 1) / kBlock;
        try_send();
        while (next_ < blocks_ && !failed_ && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 100000};
            if (libusb_handle_events_timeout_completed(ctx_, &tv, nullptr) != 0) failed_ = true;
        }
        data_ = nullptr;
        expected_ += data.size();
        if (failed_ || next_ < blocks_ || !tally_->wait_for(expected_, kTimeoutMs)) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    static constexpr std::size_t kBlock = BlockProtocol::max_data_len;
    static constexpr unsigned char kChannel = 1;  // pipe 1's output
    static constexpr std::size_t kHeader = 7;
    static constexpr std::size_t kCrc = 4;

    struct In {
        libusb_transfer* transfer = nullptr;
        std::vector<unsigned char> buffer;
    };

    static void LIBUSB_CALL on_in(libusb_transfer* t) {
        auto* self = static_cast<RawLibusb*>(t->user_data);
        if (t->status != LIBUSB_TRANSFER_COMPLETED) {
            --self->reads_in_flight_;
            if (t->status != LIBUSB_TRANSFER_CANCELLED) self->failed_ = true;
            return;
        }
        self->received(t->buffer, static_cast<std::size_t>(t->actual_length));
        if (libusb_submit_transfer(t) != 0) {
            --self->reads_in_flight_;
            self->failed_ = true;
        }
    }

    static void LIBUSB_CALL on_out(libusb_transfer* t) {
        auto* self = static_cast<RawLibusb*>(t->user_data);
        self->out_busy_ = false;
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length) {
            self->failed_ = true;
            return;
        }
        self->try_send();
    }

    // Finds whole blocks in what arrived, as the receiver's state machine
    // does: hunt for the sync pair, check the header, then the CRC.
    void received(const unsigned char* bytes, std::size_t n) {
        pending_.insert(pending_.end(), bytes, bytes + n);
        std::size_t at = 0;
        for (;;) {
            while (at + 1 < pending_.size() && !(pending_[at] == 0x4D && pending_[at + 1] == 0x4D)) ++at;
            if (at + kHeader > pending_.size()) break;
            const unsigned char* b = pending_.data() + at;
            const std::size_t len = static_cast<std::size_t>(b[5]) << 8 | b[6];
            const bool command = b[2] == BlockProtocol::blk_command && len == BlockProtocol::command_len;
            const bool data = b[2] == BlockProtocol::blk_data && len <= BlockProtocol::max_data_len;
            const bool alive = b[2] == BlockProtocol::blk_alive;
            if (!command && !data && !alive) {
                ++at;
                continue;
            }
            if (at + kHeader + len + kCrc > pending_.size()) break;
            CRC32 crc;
            crc.update(const_cast<unsigned char*>(b), static_cast<unsigned long>(kHeader + len));
            const unsigned char* c = b + kHeader + len;
            const std::uint32_t sent = static_cast<std::uint32_t>(c[0]) << 24 |
                                       static_cast<std::uint32_t>(c[1]) << 16 |
                                       static_cast<std::uint32_t>(c[2]) << 8 | c[3];
            if (crc.get() != sent) {
                ++at;
                continue;
            }
            if (command && b[3] == kChannel) on_command(b[kHeader], b[kHeader + 1]);
            at += kHeader + len + kCrc;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // As ChannelOutput::flush reads its queue.
    void on_command(unsigned char command, unsigned char number) {
        const bool sending = data_ != nullptr && next_ < blocks_;
        const auto following = static_cast<unsigned char>(number_ + 1);
        if (command == BlockProtocol::cmd_next_block && number == number_) {
            requested_ = true;
        } else if (sending && command == BlockProtocol::cmd_next_block && number == following) {
            confirm();
            requested_ = true;  // the request for the next block stays
        } else if (sending && command == BlockProtocol::cmd_block_ack && number == number_) {
            confirm();
        }
        try_send();
    }

    void confirm() {
        ++number_;
        ++next_;
    }

    void try_send() {
        if (out_busy_ || !requested_ || data_ == nullptr || next_ >= blocks_) return;
        const std::size_t from = next_ * kBlock;
        const std::size_t len = std::min(kBlock, data_->size() - from);
        unsigned char* b = out_buffer_;
        b[0] = 0x4D;
        b[1] = 0x4D;
        b[2] = BlockProtocol::blk_data;
        b[3] = kChannel;
        b[4] = number_;
        b[5] = static_cast<unsigned char>(len >> 8);
        b[6] = static_cast<unsigned char>(len);
        std::memcpy(b + kHeader, data_->data() + from, len);
        CRC32 crc;
        crc.update(b, static_cast<unsigned long>(kHeader + len));
        const std::uint32_t sum = static_cast<std::uint32_t>(crc.get());
        unsigned char* c = b + kHeader + len;
        c[0] = static_cast<unsigned char>(sum >> 24);
        c[1] = static_cast<unsigned char>(sum >> 16);
        c[2] = static_cast<unsigned char>(sum >> 8);
        c[3] = static_cast<unsigned char>(sum);
        out_->length = static_cast<int>(kHeader + len + kCrc);
        requested_ = false;
        if (libusb_submit_transfer(out_) != 0) {
            failed_ = true;
            return;
        }
        out_busy_ = true;
    }

    std::shared_ptr<zorbel::SinkTally> tally_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    bool ready_ = false;
    std::string failure_;
    std::vector<std::unique_ptr<In>> ins_;
    int reads_in_flight_ = 0;
    libusb_transfer* out_ = nullptr;
    unsigned char out_buffer_[kHeader + kBlock + kCrc] = {};
    bool out_busy_ = false;
    bool failed_ = false;
    std::vector<unsigned char> pending_;  // received bytes not yet parsed
    // The exchange: the block number being sent, whether the device has asked
    // for it, and which of the transfer's blocks it is.
    unsigned char number_ = 0;
    bool requested_ = false;
    const std::vector<unsigned char>* data_ = nullptr;
    std::size_t next_ = 0;
    std::size_t blocks_ = 0;
    std::uint64_t expected_ = 0;
};

// Two emulated devices with a sink on pipe 1, each behind a mocked node of
// one USB bus: the library's connection (over its libusb backend) reaches the
// device on port 1, the raw program the one on port 2.
class BackendAndRawRigs {
public:
    BackendAndRawRigs()
        : backend_tally_(std::make_shared<zorbel::SinkTally>()),
          raw_tally_(std::make_shared<zorbel::SinkTally>()) {
        const int root = bus_.add_controller();
        zorbel::EmulatedDeviceSettings settings;
        settings.hardware_id = "ZBBENCHUSB02";
        settings.id = "BENCHU2";
        zorbel::bench::bind_sinks(bus_.add_device(root, 1, settings), 1, backend_tally_);
        const std::string backend_id = settings.hardware_id;
        settings.hardware_id = "ZBBENCHRAW01";
        settings.id = "BENCHR1";
        zorbel::bench::bind_sinks(bus_.add_device(root, 2, settings), 1, raw_tally_);
        auto emulated = zorbel::host::current_backend();
        const std::string hub = usb_.add_root_hub(1, 4);
        add_usb_device(usb_, hub, 1, emulated, backend_id);
        add_usb_device(usb_, hub, 2, emulated, settings.hardware_id);
        libusb_ = std::make_shared<zorbel::host::LibusbBackend>();
        zorbel::host::push_backend(libusb_);
        if (connection_.start(0))
            backend_ = std::make_unique<SinkPipes>(connection_, 1, backend_tally_, kTimeoutMs);
        raw_ = std::make_unique<RawLibusb>(1, 2, raw_tally_);
    }
    ~BackendAndRawRigs() {
        raw_.reset();
        backend_.reset();
        connection_.stop();
        zorbel::host::remove_backend(libusb_.get());
    }

    bool ready() const { return backend_ && backend_->ready() && raw_->ready(); }
    std::string why() const {
        if (!backend_) return "the connection: " + zorbel::last_error().message();
        if (!backend_->ready()) return "the pipe";
        return "the raw program: " + raw_->failure();
    }
    SinkPipes& backend() { return *backend_; }
    RawLibusb& raw() { return *raw_; }

private:
    zorbel::EmulatedBus bus_;  // first in, last out: outlives the connection
    zorbel::testing::UmockdevBus usb_;
    std::shared_ptr<zorbel::SinkTally> backend_tally_;
    std::shared_ptr<zorbel::SinkTally> raw_tally_;
    std::shared_ptr<zorbel::host::LibusbBackend> libusb_;
    ChanIOControl connection_;
    std::unique_ptr<SinkPipes> backend_;
    std::unique_ptr<RawLibusb> raw_;
};

void BM_LibusbVsEmulated(benchmark::State& state) {
    if (!zorbel::testing::UmockdevBus::preload_active()) {
        state.SkipWithError("umockdev preload not in force");
        return;
    }
    const int pipes = static_cast<int>(state.range(0));
    Rig emulated(pipes, false);
    Rig usb(pipes, true);
    if (!emulated.ready() || !usb.ready()) {
        state.SkipWithError("a connection did not start");
        return;
    }
    const std::vector<unsigned char> data = zorbel::bench::payload(kBytesPerTransfer / pipes);
    zorbel::bench::time_alternately(state, emulated, usb, "emulated", "libusb", data,
                                    static_cast<double>(data.size() * pipes));
}

BENCHMARK(BM_LibusbVsEmulated)->Arg(1)->Arg(8)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackendVsRawLibusb(benchmark::State& state) {
    if (!zorbel::testing::UmockdevBus::preload_active()) {
        state.SkipWithError("umockdev preload not in force");
        return;
    }
    BackendAndRawRigs rigs;
    if (!rigs.ready()) {
        std::fprintf(stderr, "%s\n", rigs.why().c_str());
        state.SkipWithError("a connection did not start");
        return;
    }
    const std::vector<unsigned char> data = zorbel::bench::payload(kBytesPerTransfer);
    // Not timed: a new pipe's device end waits up to 100 ms before it first
    // asks for a block.
    if (rigs.backend().transfer(data) < 0 || rigs.raw().transfer(data) < 0) {
        state.SkipWithError("the warm-up transfer failed");
        return;
    }
    // Timed alternately, as time_alternately does, with the voluntary
    // context switches of the process during each rig's transfers beside
    // the times: the figure that the machine's load does not move.
    double seconds[2] = {0, 0};
    long switches[2] = {0, 0};
    bool raw_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int which = raw_first ? k : 1 - k;  // 0: raw, 1: backend
            const long before = voluntary_switches();
            const double t = which == 0 ? rigs.raw().transfer(data) : rigs.backend().transfer(data);
            switches[which] += voluntary_switches() - before;
            if (t < 0) {
                state.SkipWithError("a transfer failed");
                return;
            }
            seconds[which] += t;
        }
        raw_first = !raw_first;
    }
    const double bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
    const double blocks = bytes / BlockProtocol::max_data_len;
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes));
    state.counters["raw_MBps"] = bytes / seconds[0] / 1e6;
    state.counters["backend_MBps"] = bytes / seconds[1] / 1e6;
    state.counters["backend_vs_raw"] = seconds[0] / seconds[1];
    state.counters["raw_vcsw_per_block"] = static_cast<double>(switches[0]) / blocks;
    state.counters["backend_vcsw_per_block"] = static_cast<double>(switches[1]) / blocks;
}

BENCHMARK(BM_BackendVsRawLibusb)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zorbel::bench::ThroughputRecorder recorder;
    if (!zorbel::bench::run_benchmarks(argc, argv, recorder)) return 1;

    const std::string one = "BM_LibusbVsEmulated/1/iterations:6/real_time";
    const std::string eight = "BM_LibusbVsEmulated/8/iterations:6/real_time";
    const std::string raw = "BM_BackendVsRawLibusb/iterations:6/real_time";
    const double backend_vs_raw = recorder.counter(raw, "backend_vs_raw");
    if (backend_vs_raw > 0) std::printf("RATIO libusb_backend_vs_raw_libusb %.3f\n", backend_vs_raw);
    const std::pair<const char*, double> figures[] = {
        {"libusb_vs_emulated", recorder.counter(one, "libusb_vs_emulated")},
        {"libusb_vs_emulated_8pipes", recorder.counter(eight, "libusb_vs_emulated")},
        {"emulated_1pipe_MBps", recorder.counter(one, "emulated_MBps")},
        {"libusb_1pipe_MBps", recorder.counter(one, "libusb_MBps")},
        {"emulated_8pipes_MBps", recorder.counter(eight, "emulated_MBps")},
        {"libusb_8pipes_MBps", recorder.counter(eight, "libusb_MBps")},
        {"libusb_backend_1pipe_MBps", recorder.counter(raw, "backend_MBps")},
        {"raw_libusb_1pipe_MBps", recorder.counter(raw, "raw_MBps")},
        {"libusb_backend_vcsw_per_block", recorder.counter(raw, "backend_vcsw_per_block")},
        {"raw_libusb_vcsw_per_block", recorder.counter(raw, "raw_vcsw_per_block")}};
    for (const auto& f : figures)
        if (f.second > 0) std::printf("FIGURE %s %.3f\n", f.first, f.second);
    return 0;
}

#else

int main() {
    std::printf("libusb_stack_bench: built without libusb-1.0 or umockdev; nothing to measure\n");
    return 0;
}

#endif
