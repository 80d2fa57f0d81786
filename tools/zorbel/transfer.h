// Moving bytes over one pipe, with the checks that make a transfer's outcome
// trustworthy: a block counts as sent only once the device has confirmed it,
// and every way of stopping early says how many bytes got through.
#ifndef ZORBEL_TOOL_TRANSFER_H
#define ZORBEL_TOOL_TRANSFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <zorbel/zorbel.h>

#include "bus.h"
#include "output.h"

namespace zorbel_tool {

// Fills up to `capacity` bytes; 0 means the end. May throw a Failure.
using ByteSource = std::function<std::size_t(unsigned char* buf, std::size_t capacity)>;
// Takes bytes that arrived. May throw a Failure.
using ByteSink = std::function<void(const unsigned char* data, std::size_t count)>;

struct TransferOptions {
    double timeout_s = 10;                      // longest wait without progress
    std::uint64_t expected = 0;                 // total when known, for progress and messages
    Progress* progress = nullptr;               // may be null
    const std::atomic<bool>* cancel = nullptr;  // a partner thread gave up
    Bus* bus = nullptr;                         // told how far the transfer got (may be null)
};

struct TransferResult {
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint64_t writes = 0;      // sending: the chunks handed to the library
    bool ended_by_device = false;  // receiving: the device closed the stream
};

// Each transfer runs on `pipe` of `connection`; the connection names the
// device in messages and tells whether it went away.

// How much a send hands the library at once. A chunk is written whole and
// then flushed, and an interrupt is looked at only between chunks (and while
// the device takes no data), so a chunk is what the link carries in a short
// while: long enough that the library streams its blocks back to back, short
// enough that Ctrl-C ends the send within the 200 ms a user expects, even if
// the link slows down fourfold during a chunk.
class ChunkSizer {
public:
    static constexpr std::size_t kBlockSize = 512;  // one block of the channel protocol
    static constexpr std::size_t kLargest = 1 << 20;
    static constexpr double kTargetSeconds = 0.05;

    // Bytes to hand over next (whole blocks, 1 block to kLargest).
    std::size_t next() const;
    // A chunk of `bytes` was confirmed `seconds` after it was handed over.
    void took(std::size_t bytes, double seconds);

private:
    std::size_t next_ = 4 * kBlockSize;  // a start that streams on any link
};

// Sends every byte of `source` in chunks, each confirmed by the device
// before the next (ChunkSizer).
TransferResult send_stream(const zorbel::Connection& connection, zorbel::Pipe& pipe, const ByteSource& source,
                           const TransferOptions& options);

// Receives until `limit` bytes arrived (0: until the device ends the stream).
TransferResult recv_stream(const zorbel::Connection& connection, zorbel::Pipe& pipe, const ByteSink& sink,
                           std::uint64_t limit, const TransferOptions& options);

// Round trips of `size` bytes (one block, 1..512) over an echoing pipe; the
// latency of each in microseconds. A reply that differs is a Failure.
// Stops early on a signal, with the round trips made so far (at least one,
// or the interruption is thrown).
std::vector<double> echo_round_trips(const zorbel::Connection& connection, zorbel::Pipe& pipe, int count,
                                     int size, double timeout_s, Bus* bus = nullptr);

// Sends `bytes` of the source pattern while receiving them back over an
// echoing pipe, and checks every byte that returns.
TransferResult echo_bulk(const zorbel::Connection& connection, zorbel::Pipe& pipe, std::uint64_t bytes,
                         double timeout_s, Progress* progress, Bus* bus = nullptr);

}  // namespace zorbel_tool

#endif
