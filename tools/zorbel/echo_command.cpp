// echo: round trips over an echoing pipe, with their latencies.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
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

std::string percentile_row(const char* label, double us) {
    return fmt::format("  {:<8}{:>10.1f} us\n", label, us);
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

void print_latencies_json(std::vector<double> us, const zorbel::DeviceInfo& device, int pipe, int size,
                          bool was_interrupted) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    fmt::print(
        "{{\"schema\": 1, \"device\": {}, \"pipe\": {}, \"size\": {}, \"count\": {}, \"min_us\": {:.1f}, "
        "\"median_us\": {:.1f}, \"p90_us\": {:.1f}, \"p99_us\": {:.1f}, \"max_us\": {:.1f}, \"mean_us\": "
        "{:.1f}, \"interrupted\": {}}}\n",
        device_json(device), pipe, size, us.size(), us.front(), percentile(us, 50), percentile(us, 90),
        percentile(us, 99), us.back(), sum / static_cast<double>(us.size()),
        was_interrupted ? "true" : "false");
}

// front() and back() need a non-empty vector; echo_round_trips returns at least one latency or
// throws.
void print_latencies(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    fmt::print("{}", percentile_row("min", us.front()));
    fmt::print("{}", percentile_row("median", percentile(us, 50)));
    fmt::print("{}", percentile_row("p90", percentile(us, 90)));
    fmt::print("{}", percentile_row("p99", percentile(us, 99)));
    fmt::print("{}", percentile_row("max", us.back()));
    fmt::print("{}", percentile_row("mean", sum / static_cast<double>(us.size())));
    // Buckets by powers of two show the shape: a link with a steady latency
    // fills one or two rows, retransmissions show as a far second hump.
    int first = static_cast<int>(std::floor(std::log2(std::max(1.0, us.front()))));
    // Bucket k holds latencies in [2^k, 2^(k+1)) microseconds, and anything under 1 us falls into
    // bucket 0. A minimum of 150 us and a maximum of 700 us give first 7 and last 9, so there are
    // three rows starting at 128, 256 and 512 us.
    int last = static_cast<int>(std::floor(std::log2(std::max(1.0, us.back()))));
    std::vector<std::size_t> counts(static_cast<std::size_t>(last - first + 1));
    // Each value is counted in its bucket, offset by first so that the smallest latency lands in
    // row 0.
    for (double v : us) ++counts[static_cast<std::size_t>(std::floor(std::log2(std::max(1.0, v)))) - first];
    std::size_t most = *std::max_element(counts.begin(), counts.end());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        double low = std::ldexp(1.0, first + static_cast<int>(i));
        // Bars are scaled so that the fullest bucket gets 40 marks: a bucket of 10 beside a peak
        // of 80 gets lround(5.0) = 5. Empty buckets between two humps still print, with no bar.
        int bar =
            static_cast<int>(std::lround(40.0 * static_cast<double>(counts[i]) / static_cast<double>(most)));
        fmt::print("  {:>8.0f} us+ {:<40} {}\n", low, std::string(static_cast<std::size_t>(bar), '#'),
                   counts[i]);
    }
}

struct EchoOptions {
    std::string device;  // N as given
    int pipe = 0;
    int count = 100;
    int size = 64;
    double timeout_s = 10;
    bool json = false;
};

// The device number is parsed before connecting. One unmeasured round trip comes first, then count
// measured ones, and their statistics print as JSON or as text.
int run_echo(const EchoOptions& o, Bus& bus) {
    const int number = device_number(o.device);
    zorbel::Connection connection = connect_device(number);
    zorbel::Pipe pipe = open_pipe(connection, o.pipe);
    // The first round trip also sets the pipe going on the device; it is
    // made before measuring.
    echo_round_trips(connection, pipe, 1, o.size, o.timeout_s, &bus);
    std::vector<double> us = echo_round_trips(connection, pipe, o.count, o.size, o.timeout_s, &bus);
    // An interrupt keeps the round trips made so far. They are printed, and the interrupted status
    // is returned so that a script still sees the early stop.
    const int status = interrupted() ? interrupted_status() : kExitOk;
    if (o.json) {
        print_latencies_json(us, connection.device(), o.pipe, o.size, status != kExitOk);
        return status;
    }
    // us.size() can be below --count after an interrupt, which the header line then says.
    fmt::print("{} round trips of {} bytes over {} pipe {} (after one warm-up){}\n", us.size(), o.size,
               device_name(connection), o.pipe, status == kExitOk ? "" : "; interrupted");
    print_latencies(us);
    return status;
}

}  // namespace

void add_echo_command(CLI::App& app, std::vector<Command>& commands) {
    // Shared ownership lets the runner lambda keep the parsed options alive after this function
    // returns.
    auto o = std::make_shared<EchoOptions>();
    CLI::App* echo = app.add_subcommand("echo", "Round trips over an echoing pipe, with their latencies");
    echo->add_option("N", o->device, "Device number")->required()->check(device_number_check());
    add_pipe_argument(echo, o->pipe, "Pipe number of an echo program, 1 to 125");
    echo->add_option("--count", o->count, "Round trips")
        ->capture_default_str()
        ->check(whole_number_check(1, 1000000, "a count"));
    // At most 512 bytes, so that each message fits in one block of the channel protocol.
    echo->add_option("--size", o->size, "Bytes per round trip (one block: 1 to 512)")
        ->capture_default_str()
        ->check(whole_number_check(1, 512, "a number of bytes"));
    echo->add_flag("--json", o->json, "Print the latencies as JSON for scripts");
    echo->add_option("--timeout", o->timeout_s, "Seconds to wait for one reply")
        ->capture_default_str()
        ->check(seconds_check());
    commands.push_back({echo, [o](Bus& bus, const Globals&) { return run_echo(*o, bus); }});
}

}  // namespace zorbel_tool
