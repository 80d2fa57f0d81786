#include "transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "connection.h"
#include "failure.h"

namespace zorbel_tool {
namespace {

using clock_type = std::chrono::steady_clock;

// The library waits in steps of this length, so that a transfer notices an
// interrupt, a lost device or a cancelled partner between steps.
constexpr long kStepMs = 200;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::string got_through(std::uint64_t bytes, std::uint64_t expected) {
    return expected ? fmt::format("{} of {} bytes got through", bytes, expected)
                    : fmt::format("{} bytes got through", bytes);
}

constexpr std::chrono::milliseconds kStep(kStepMs);

// Why a transfer that made no progress for a while cannot go on, if it cannot.
void check_stalled(const zorbel::Connection& c, const zorbel::Pipe& pipe, const TransferOptions& options,
                   std::uint64_t bytes, clock_type::time_point idle_since, const char* waiting_for) {
    if (interrupted())
        throw Failure(fmt::format("interrupted; {}", got_through(bytes, options.expected)),
                      interrupted_status());
    if (options.cancel && options.cancel->load()) throw Failure("cancelled");
    if (c.lost())
        throw Failure(fmt::format("{} went away during the transfer; {}; plug it in again and retry",
                                  device_name(c), got_through(bytes, options.expected)),
                      kExitFailed, "device_gone");
    if (seconds_since(idle_since) > options.timeout_s)
        throw Failure(
            fmt::format("{} {} on pipe {} for {:g} s; {} (is a program on the device serving that pipe?)",
                        device_name(c), waiting_for, pipe.number(), options.timeout_s,
                        got_through(bytes, options.expected)),
            kExitFailed, "timed_out");
}

// The pipe's channel was ended by the device (the library reports it as an
// I/O error while the link is still up).
bool closed_by_device(const zorbel::Connection& c, const std::error_code& ec) {
    return ec == zorbel::errc::io_error && !c.lost();
}

void report(const TransferOptions& options, const zorbel::Connection& c, std::uint64_t bytes) {
    if (options.progress) options.progress->update(bytes);
    if (options.bus) options.bus->transfer_progress(c.device().hardware_id, bytes);
}

// Hands `n` bytes to the device and waits until the device confirms them.
// The library sends the blocks of one write back to back from its delivering
// thread, each as soon as the device asks for it, so a write of many blocks
// streams where one block per flush would wake this thread for every block.
// Each wait for the device is bounded by kStep, so that a device that takes
// no data is noticed, and so is an interrupt while it takes none.
void deliver(const zorbel::Connection& c, zorbel::Pipe& pipe, const unsigned char* data, std::size_t n,
             std::uint64_t sent, const TransferOptions& options) {
    std::error_code ec;
    auto idle_since = clock_type::now();
    // A write that ended early has taken what it returns: the rest follows.
    for (std::size_t at = 0; at < n;) {
        const std::size_t took = pipe.write(data + at, n - at, kStep, ec);
        at += took;
        if (took > 0) idle_since = clock_type::now();
        if (!ec) continue;
        if (closed_by_device(c, ec))
            throw Failure(fmt::format("{} closed pipe {}; {}", device_name(c), pipe.number(),
                                      got_through(sent, options.expected)));
        check_stalled(c, pipe, options, sent, idle_since, "took no data");
    }
    idle_since = clock_type::now();
    for (;;) {
        pipe.flush(kStep, ec);
        if (!ec) return;
        if (closed_by_device(c, ec))
            throw Failure(fmt::format("{} closed pipe {}; {}", device_name(c), pipe.number(),
                                      got_through(sent, options.expected)));
        check_stalled(c, pipe, options, sent, idle_since, "took no data");
    }
}

}  // namespace

std::size_t ChunkSizer::next() const { return next_; }

// The next chunk carries what the link moved in kTargetSeconds at the rate
// the last one went, in whole blocks. It grows at most twofold per chunk, so
// that one quick measurement (a chunk that the link took faster than the
// clock can tell) does not make the next one long, and shrinks at once when
// the link slows down.
void ChunkSizer::took(std::size_t bytes, double seconds) {
    if (bytes == 0) return;
    const double fitting = seconds > 0 ? double(bytes) / seconds * kTargetSeconds : double(kLargest);
    const double grown = std::min(fitting, 2.0 * double(bytes));
    const auto blocks = static_cast<std::size_t>(std::min(grown, double(kLargest)) / double(kBlockSize));
    next_ = std::max<std::size_t>(1, blocks) * kBlockSize;
}

TransferResult send_stream(const zorbel::Connection& c, zorbel::Pipe& pipe, const ByteSource& source,
                           const TransferOptions& options) {
    TransferResult result;
    auto began = clock_type::now();
    ChunkSizer sizer;
    std::vector<unsigned char> buf(ChunkSizer::kLargest);
    for (;;) {
        // Looked at between chunks too: a device that takes every block at
        // once never makes a flush wait, and a source such as /dev/zero
        // never ends, so a signal would otherwise go unseen until the end.
        if (interrupted())
            throw Failure(fmt::format("interrupted; {}", got_through(result.bytes, options.expected)),
                          interrupted_status());
        std::size_t got = source(buf.data(), sizer.next());
        if (got == 0) break;
        const auto chunk_began = clock_type::now();
        deliver(c, pipe, buf.data(), got, result.bytes, options);
        sizer.took(got, seconds_since(chunk_began));
        result.bytes += got;
        ++result.writes;
        report(options, c, result.bytes);
    }
    result.seconds = seconds_since(began);
    return result;
}

TransferResult recv_stream(const zorbel::Connection& c, zorbel::Pipe& pipe, const ByteSink& sink,
                           std::uint64_t limit, const TransferOptions& options) {
    TransferResult result;
    auto began = clock_type::now();
    auto idle_since = began;
    std::vector<unsigned char> buf(64 * 1024);
    // A signal or a partner that gave up ends a wait at once.
    const std::function<bool()> keep_waiting = [&options] {
        return !interrupted() && !(options.cancel && options.cancel->load());
    };
    while (limit == 0 || result.bytes < limit) {
        std::size_t want = buf.size();
        if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - result.bytes));
        std::error_code ec;
        const std::size_t n = pipe.read(buf.data(), want, kStep, keep_waiting, ec);
        if (n > 0) {
            sink(buf.data(), n);
            result.bytes += n;
            idle_since = clock_type::now();
            report(options, c, result.bytes);
            if (interrupted())
                throw Failure(fmt::format("interrupted; {}", got_through(result.bytes, options.expected)),
                              interrupted_status());
            continue;
        }
        // A deleted channel is the device's way of ending the stream; a
        // finished link is a device that is gone.
        if ((!ec || closed_by_device(c, ec)) && !c.lost()) {
            result.ended_by_device = true;
            break;
        }
        check_stalled(c, pipe, options, result.bytes, idle_since, "sent no data");
    }
    result.seconds = seconds_since(began);
    return result;
}

std::vector<double> echo_round_trips(const zorbel::Connection& c, zorbel::Pipe& pipe, int count, int size,
                                     double timeout_s, Bus* bus) {
    std::vector<double> latencies;
    std::vector<unsigned char> message(static_cast<std::size_t>(size));
    std::vector<unsigned char> reply;
    TransferOptions options;
    options.timeout_s = timeout_s;
    options.bus = bus;
    for (int i = 0; i < count; ++i) {
        // Interrupted: the round trips so far are the result, as ping reports
        // its summary on Ctrl-C; with none yet there is nothing to report.
        if (interrupted()) {
            if (latencies.empty())
                throw Failure("interrupted before the first round trip", interrupted_status());
            break;
        }
        for (std::size_t k = 0; k < message.size(); ++k) message[k] = static_cast<unsigned char>(i * 31 + k);
        reply.clear();
        auto began = clock_type::now();
        try {
            deliver(c, pipe, message.data(), message.size(), 0, options);
            recv_stream(
                c, pipe, [&](const unsigned char* d, std::size_t n) { reply.insert(reply.end(), d, d + n); },
                message.size(), options);
        } catch (const Failure&) {
            if (interrupted() && !latencies.empty()) break;
            throw;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - began).count());
        if (reply != message)
            throw Failure(fmt::format(
                "the reply to round trip {} differs from what was sent; the link corrupts data", i + 1));
    }
    return latencies;
}

TransferResult echo_bulk(const zorbel::Connection& c, zorbel::Pipe& pipe, std::uint64_t bytes,
                         double timeout_s, Progress* progress, Bus* bus) {
    std::atomic<bool> reader_failed{false};
    std::atomic<bool> writer_failed{false};
    std::exception_ptr writer_error;
    TransferOptions send_options;
    send_options.timeout_s = timeout_s;
    send_options.expected = bytes;
    send_options.cancel = &reader_failed;
    send_options.bus = bus;

    // The echo answers each block as it reads it and waits until its answer
    // is taken, so sending and receiving must run at the same time (a pipe
    // may be read on one thread while another writes it).
    std::thread writer([&] {
        std::uint64_t made = 0;
        try {
            send_stream(
                c, pipe,
                [&](unsigned char* buf, std::size_t cap) {
                    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes - made));
                    for (std::size_t k = 0; k < n; ++k) buf[k] = zorbel::source_pattern(made + k);
                    made += n;
                    return n;
                },
                send_options);
        } catch (...) {
            writer_error = std::current_exception();
            writer_failed.store(true);
        }
    });

    TransferOptions recv_options = send_options;
    recv_options.progress = progress;
    recv_options.cancel = &writer_failed;
    TransferResult result;
    std::uint64_t checked = 0;
    try {
        result = recv_stream(
            c, pipe,
            [&](const unsigned char* d, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k, ++checked)
                    if (d[k] != zorbel::source_pattern(checked))
                        throw Failure(
                            fmt::format("the echo returned a different byte at offset {}", checked));
            },
            bytes, recv_options);
    } catch (...) {
        reader_failed.store(true);
        writer.join();
        // The side that failed first tells the real story; the other one
        // only saw its partner give up.
        if (writer_error) std::rethrow_exception(writer_error);
        throw;
    }
    writer.join();
    if (writer_error) std::rethrow_exception(writer_error);
    return result;
}

}  // namespace zorbel_tool
