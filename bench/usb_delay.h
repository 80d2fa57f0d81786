// The USB-like link the delay benchmarks share: 125 us each way, about a
// microframe, and the stop-and-wait bound of one pipe on it.
#ifndef ZORBEL_BENCH_USB_DELAY_H
#define ZORBEL_BENCH_USB_DELAY_H

namespace zorbel {
namespace bench {

constexpr unsigned kUsbDelayUs = 125;
// One 512-byte block per round trip of twice the delay, in MB/s.
constexpr double kPipeBoundMBps = 512.0 / (2.0 * kUsbDelayUs);

}  // namespace bench
}  // namespace zorbel

#endif
