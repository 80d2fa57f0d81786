// send and recv: a file (or standard input/output) over one pipe of a device.
#include "transfer_commands.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "byte_files.h"
#include "checks.h"
#include "connection.h"
#include "console.h"
#include "failure.h"
#include "output.h"
#include "transfer.h"

namespace zorbel_tool {
namespace {

// A finished transfer as JSON: the same device object as everywhere.
void print_transfer_json(const zorbel::Connection& connection, int pipe, const TransferResult& r,
                         bool receiving) {
    // bytes_per_second is 0 for a zero-second transfer instead of a division by zero; 1048576
    // bytes in 0.5 s give 2097152. A receive adds ended_by_device and a send adds writes, the
    // field that each direction fills in TransferResult.
    fmt::print(
        "{{\"schema\": 1, \"device\": {}, \"pipe\": {}, \"bytes\": {}, \"seconds\": {:.6f}, "
        "\"bytes_per_second\": {:.0f}{}}}\n",
        device_json(connection.device()), pipe, r.bytes, r.seconds, r.seconds > 0 ? r.bytes / r.seconds : 0,
        receiving ? fmt::format(", \"ended_by_device\": {}", r.ended_by_device ? "true" : "false")
                  : fmt::format(", \"writes\": {}", r.writes));
}

struct SendOptions {
    std::string device;  // N as given
    int pipe = 0;
    std::string file;
    double timeout_s = 10;
    bool json = false;
};

int run_send(const SendOptions& o, Bus& bus, const Globals& g) {
    const int number = device_number(o.device);
    // The input is opened before the device is connected. Its size becomes both the progress total
    // and the expected count in the messages about how many bytes got through.
    InputFile in(o.file);
    zorbel::Connection connection = connect_device(number);
    zorbel::Pipe pipe = open_pipe(connection, o.pipe);
    // The progress display appears only when progress_wanted() allows it and --quiet was not
    // given.
    Progress progress("sending", in.size(), progress_wanted() && !g.quiet);
    TransferOptions options;
    options.timeout_s = o.timeout_s;
    options.expected = in.size();
    options.progress = &progress;
    options.bus = &bus;
    // The send ends when in.read returns 0; each call asks for at most the chunk size that
    // ChunkSizer chose.
    TransferResult r = send_stream(
        connection, pipe, [&](unsigned char* b, std::size_t cap) { return in.read(b, cap); }, options);
    // Closing the pipe is the end of the stream for the device.
    pipe.close();
    progress.finish();
    // The JSON goes to standard output and the summary to standard error, so a script can read one
    // without the other.
    if (o.json) print_transfer_json(connection, o.pipe, r, false);
    if (!g.quiet)
        fmt::print(stderr, "sent {} bytes to {} pipe {} in {:.2f} s ({})\n", r.bytes, device_name(connection),
                   o.pipe, r.seconds, human_rate(r.seconds > 0 ? r.bytes / r.seconds : 0));
    // A tally is looked up only for kSinkPipe. The CRC line is printed only when wait_for succeeds
    // for all r.bytes within its 2000 limit; otherwise nothing more is said.
    auto tally = o.pipe == kSinkPipe ? bus.sink_tally(connection.device().hardware_id) : nullptr;
    if (tally && tally->wait_for(r.bytes, 2000) && !g.quiet)
        fmt::print(stderr, "the emulated device's sink has read {} bytes, CRC-32 {:08x}\n", tally->bytes(),
                   tally->crc32());
    return kExitOk;
}

struct RecvOptions {
    std::string device;  // N as given
    int pipe = 0;
    std::string file;
    std::uint64_t bytes = 0;
    double timeout_s = 10;
    bool force = false;
    bool json = false;
};

int run_recv(const RecvOptions& o, Bus& bus, const Globals& g) {
    const int number = device_number(o.device);
    // Standard output on a terminal is refused with the usage status unless --force is given,
    // before any file is opened or device connected.
    if (is_stdio(o.file) && is_terminal(1) && !o.force)
        throw Failure(
            "refusing to write the device's bytes to a terminal; name a FILE, redirect the output, or add "
            "--force",
            kExitUsage);
    // On standard output the JSON object would be mixed into the received bytes, so --json needs a
    // named FILE.
    if (is_stdio(o.file) && o.json)
        throw Failure("--json needs a FILE: standard output carries the device's bytes", kExitUsage);
    OutputFile out(o.file, o.force);
    zorbel::Connection connection = connect_device(number);
    zorbel::Pipe pipe = open_pipe(connection, o.pipe);
    // Without --bytes, o.bytes is 0: the progress has no total, and recv_stream reads until the
    // device ends the stream.
    Progress progress("receiving", o.bytes, progress_wanted() && !g.quiet);
    TransferOptions options;
    options.timeout_s = o.timeout_s;
    options.expected = o.bytes;
    options.progress = &progress;
    options.bus = &bus;
    TransferResult r;
    try {
        r = recv_stream(
            connection, pipe, [&](const unsigned char* d, std::size_t n) { out.write(d, n); }, o.bytes,
            options);
    } catch (const Failure& f) {
        // The bytes that got through are kept, and the line says where.
        const std::string kept = out.partial_file();
        // With no partial file, or an empty message, the failure is rethrown unchanged. Otherwise
        // the path is appended and the original status is kept.
        if (kept.empty() || f.what()[0] == '\0') throw;
        throw Failure(fmt::format("{}; they are in {}", f.what(), kept), f.status());
    }
    // Close and commit come only after recv_stream has returned, so a failed receive never reaches
    // commit.
    pipe.close();
    out.commit();
    progress.finish();
    if (o.json) print_transfer_json(connection, o.pipe, r, true);
    // The suffix appears when the device ended the stream, which with --bytes can happen before
    // the limit is reached.
    if (!g.quiet)
        fmt::print(stderr, "received {} bytes from {} pipe {} in {:.2f} s ({}){}\n", r.bytes,
                   device_name(connection), o.pipe, r.seconds,
                   human_rate(r.seconds > 0 ? r.bytes / r.seconds : 0),
                   r.ended_by_device ? "; the device ended the stream" : "");
    return kExitOk;
}

}  // namespace

// Pipe numbers are checked during parsing to be whole numbers from 1 to 125.
void add_pipe_argument(CLI::App* command, int& pipe, const char* what) {
    command->add_option("PIPE", pipe, what)->required()->check(whole_number_check(1, 125, "a pipe number"));
}

void add_send_command(CLI::App& app, std::vector<Command>& commands) {
    // The options live in a shared struct that the runner lambda captures, so the parsed values
    // outlive this call.
    auto o = std::make_shared<SendOptions>();
    CLI::App* send = app.add_subcommand("send", "Send a file (or standard input) over a pipe");
    send->add_option("N", o->device, "Device number")->required()->check(device_number_check());
    add_pipe_argument(send, o->pipe);
    send->add_option("FILE", o->file, "File to send; standard input when absent or -")
        ->check(file_name_check());
    send->add_option("--timeout", o->timeout_s, "Seconds the device may take no data before the send fails")
        ->capture_default_str()
        ->check(seconds_check());
    send->add_flag("--json", o->json, "Print what was sent as JSON for scripts");
    commands.push_back({send, [o](Bus& bus, const Globals& g) { return run_send(*o, bus, g); }});
}

void add_recv_command(CLI::App& app, std::vector<Command>& commands) {
    auto o = std::make_shared<RecvOptions>();
    CLI::App* recv = app.add_subcommand("recv", "Receive from a pipe into a file (or standard output)");
    recv->add_option("N", o->device, "Device number")->required()->check(device_number_check());
    add_pipe_argument(recv, o->pipe);
    recv->add_option("FILE", o->file, "File to write; standard output when absent or -")
        ->check(file_name_check());
    // byte_count_transform turns a count with a suffix into a number. When the option is left out,
    // the value stays 0, which means no limit.
    recv->add_option("--bytes", o->bytes,
                     "Stop after this many bytes (suffixes k, M, G); without it, until the device ends the "
                     "stream")
        ->transform(byte_count_transform());
    recv->add_flag(
        "--force", o->force,
        "Write to standard output even when it is a terminal, and replace a FILE that this user may "
        "not write");
    recv->add_option("--timeout", o->timeout_s, "Seconds without data before the receive fails")
        ->capture_default_str()
        ->check(seconds_check());
    recv->add_flag("--json", o->json, "Print what was received as JSON for scripts (needs a FILE)");
    commands.push_back({recv, [o](Bus& bus, const Globals& g) { return run_recv(*o, bus, g); }});
}

// Registers send, recv, echo and bench, in that order.
void add_transfer_commands(CLI::App& app, std::vector<Command>& commands) {
    add_send_command(app, commands);
    add_recv_command(app, commands);
    add_echo_command(app, commands);
    add_bench_command(app, commands);
}

}  // namespace zorbel_tool
