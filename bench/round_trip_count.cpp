// Runs N round trips of one channel over an emulated link, as
// BM_OneChannelTimeout (unpinned) in channel_bench does, and nothing else: a
// program for callgrind, whose instruction count does not depend on the
// machine's load. Google Benchmark chooses its own iteration counts, so the
// count comes from this program run twice (bench/count_instructions.sh runs
// it for 1000 and 3000 round trips; the difference over 2000 leaves out the
// set-up and tear-down).
//
// Usage: round_trip_count N
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/engine_pair.h"

namespace {

constexpr long kBlock = 512;
constexpr long kReadTimeoutMs = 10000;

}  // namespace

int main(int argc, char** argv) {
    const long n = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (n <= 0) {
        std::fprintf(stderr, "usage: %s ROUND_TRIPS\n", argv[0]);
        return 2;
    }
    zorbel::bench::EnginePair link;
    auto in = std::make_unique<ChannelInput>(&link.b, 1);
    in->set_timeout(kReadTimeoutMs);
    // The writer keeps the channel full: it blocks in flush until the reader
    // asks; the reader's cmd_delete (in.reset()) ends its last flush.
    ChannelOutput out(&link.a, 1);
    std::thread writer([&out] {
        std::vector<unsigned char> data(kBlock, 0x5A);
        while (out.write(data.data(), kBlock) == kBlock && out.flush()) {
        }
    });
    unsigned char buf[kBlock];
    int status = 0;
    for (long i = 0; i < n; ++i) {
        if (in->read(buf, kBlock) != kBlock) {
            std::fprintf(stderr, "short read after %ld round trips\n", i);
            status = 1;
            break;
        }
    }
    in.reset();
    writer.join();
    return status;
}
