// bench: throughput over 1 to K pipes of one device at once.
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "checks.h"
#include "connection.h"
#include "failure.h"
#include "output.h"
#include "transfer.h"
#include "transfer_commands.h"

namespace zorbel_tool {
namespace {

// Parsed once, then read by the run callback and the emulation callback through one shared_ptr set
// up in add_bench_command.
struct BenchOptions {
    std::string device;  // N as given
    int pipes = 4;
    int first_pipe = kSinkPipe;
    std::uint64_t bytes = 1 << 20;
    std::string direction = "send";
    double timeout_s = 10;
    bool json = false;
};

// Moves the bytes of one pipe in the bench's direction.
void run_pipe(const BenchOptions& o, Bus& bus, const zorbel::Connection& connection, zorbel::Pipe& pipe) {
    TransferOptions options;
    options.timeout_s = o.timeout_s;
    options.expected = o.bytes;
    options.bus = &bus;
    if (o.direction == "send") {
        std::uint64_t made = 0;
        send_stream(
            connection, pipe,
            [&](unsigned char* b, std::size_t cap) {
                // Hands out the smaller of the buffer capacity and what remains, so the chunks add
                // up to exactly o.bytes. For example, 100000 bytes in 65536-byte buffers gives
                // 65536, then 34464, then 0.
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, o.bytes - made));
                std::memset(b, 0x5A, n);
                made += n;
                return n;
            },
            options);
    } else {
        // Received bytes are discarded; only the count o.bytes and the timeout matter for the
        // measurement.
        recv_stream(
            connection, pipe, [](const unsigned char*, std::size_t) {}, o.bytes, options);
    }
}

// One row: `k` pipes at once, each on a thread of its own; the seconds taken.
double run_row(const BenchOptions& o, Bus& bus, zorbel::Connection& connection, int k) {
    std::vector<zorbel::Pipe> pipes;
    // Pipes first_pipe through first_pipe+k-1 are opened before the clock starts, so opening time
    // is not part of the row's seconds.
    for (int p = o.first_pipe; p < o.first_pipe + k; ++p) pipes.push_back(open_pipe(connection, p));
    // Each thread writes only its own slot, so no lock is needed. Catching inside the thread
    // matters because an exception leaving a std::thread function calls std::terminate.
    std::vector<std::exception_ptr> errors(pipes.size());
    std::vector<std::thread> threads;
    auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pipes.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                run_pipe(o, bus, connection, pipes[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    // All threads are joined before any error is rethrown, so none still uses pipes, errors or o
    // after this frame unwinds.
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // When several pipes fail, only the first failure in pipe order is reported.
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    return s;
}

int run_bench(const BenchOptions& o, Bus& bus) {
    const int number = device_number(o.device);
    // Each option passes its own 1 to 125 check, but their sum can overrun. For example, first
    // pipe 124 with 4 pipes gives last 127, which is rejected as a usage error before any
    // connection is made.
    const int last = o.first_pipe + o.pipes - 1;
    // Each option is in range by itself; together they may go past the last pipe.
    if (last > 125)
        throw Failure(fmt::format("pipe {} is out of range: pipe numbers run from 1 to 125", last),
                      kExitUsage);
    const bool sending = o.direction == "send";
    zorbel::Connection connection = connect_device(number);
    if (!o.json) {
        fmt::print("{} {} per pipe {} {} over pipes {} to {}\n", sending ? "sending" : "receiving",
                   human_bytes(double(o.bytes)), sending ? "to" : "from", device_name(connection),
                   o.first_pipe, last);
        fmt::print("{:>5}  {:>12}  {:>8}  {:>12}  {:>12}\n", "PIPES", "BYTES", "SECONDS", "TOTAL",
                   "PER PIPE");
    }
    std::string rows;
    // Row k runs pipes 1 to k at once, opening fresh pipes for every row.
    for (int k = 1; k <= o.pipes; ++k) {
        const double s = run_row(o, bus, connection, k);
        // Total is bytes per pipe times k. For example, 1 MiB per pipe with k=4 taking 2 s gives 4
        // MiB total, 2 MiB/s overall and 0.5 MiB/s per pipe.
        const double total = double(o.bytes) * k;
        if (o.json) {
            // In JSON mode, rows are joined with ", " and held back until the loop ends, so the
            // whole result is printed as a single object.
            rows += fmt::format(
                "{}{{\"pipes\": {}, \"bytes\": {}, \"seconds\": {:.6f}, \"bytes_per_second\": {:.0f}}}",
                rows.empty() ? "" : ", ", k, static_cast<std::uint64_t>(total), s, total / s);
            continue;
        }
        fmt::print("{:>5}  {:>12}  {:>8.3f}  {:>12}  {:>12}\n", k, static_cast<std::uint64_t>(total), s,
                   human_rate(total / s), human_rate(total / s / k));
    }
    if (o.json)
        fmt::print(
            "{{\"schema\": 1, \"device\": {}, \"direction\": \"{}\", \"bytes_per_pipe\": {}, \"first_pipe\": "
            "{}, "
            "\"rows\": [{}]}}\n",
            device_json(connection.device()), o.direction, o.bytes, o.first_pipe, rows);
    return kExitOk;
}

}  // namespace

void add_bench_command(CLI::App& app, std::vector<Command>& commands) {
    // A shared_ptr keeps the options alive after this function returns, because CLI11 writes into
    // them and both stored lambdas read them later.
    auto o = std::make_shared<BenchOptions>();
    CLI::App* bench = app.add_subcommand("bench", "Throughput over 1 to K pipes at once");
    bench->add_option("N", o->device, "Device number")->required()->check(device_number_check());
    bench->add_option("--pipes", o->pipes, "The largest number of pipes at once (K)")
        ->capture_default_str()
        ->check(whole_number_check(1, 125, "a number of pipes"));
    bench
        ->add_option("--first-pipe", o->first_pipe,
                     "The first pipe; the others follow it. The device must run a sink (send) or a source "
                     "(recv) on each; the emulated device is given them")
        ->capture_default_str()
        ->check(whole_number_check(1, 125, "a pipe number"));
    bench->add_option("--bytes", o->bytes, "Bytes per pipe (suffixes k, M, G)")
        ->capture_default_str()
        ->transform(byte_count_transform());
    bench->add_option("--direction", o->direction, "send: to the device; recv: from it")
        ->capture_default_str()
        ->check(CLI::IsMember({"send", "recv"}));
    bench->add_flag("--json", o->json, "Print the rows as JSON for scripts");
    bench->add_option("--timeout", o->timeout_s, "Seconds without progress before a pipe fails")
        ->capture_default_str()
        ->check(seconds_check());
    // The third callback prepares the emulated device. Its p <= 125 bound keeps it within the pipe
    // range even for option pairs that run_bench will reject.
    commands.push_back({bench, [o](Bus& bus, const Globals&) { return run_bench(*o, bus); },
                        [o](EmulationOptions& e) {
                            // The emulated device serves the bench's pipes with what it needs.
                            for (int p = o->first_pipe; p < o->first_pipe + o->pipes && p <= 125; ++p)
                                e.programs[p] = o->direction == "send" ? "sink" : "source";
                        }});
}

}  // namespace zorbel_tool
