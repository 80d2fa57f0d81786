// Two block engines over an emulated link, wired as a connection wires its
// own (link checks off, connected): the rig under the channel benchmarks,
// the recovery benchmark and the instruction count, which must all measure
// the same pair.
#ifndef ZORBEL_BENCH_ENGINE_PAIR_H
#define ZORBEL_BENCH_ENGINE_PAIR_H

#include "zorbel/channel.h"
#include "zorbel/emulator.h"

namespace zorbel {
namespace bench {

struct EnginePair {
    EnginePair() {
        for (BlockDriver* e : {&a, &b}) {
            e->link_check.store(false);
            e->connected.store(true);
        }
        link.a().set_input_block_driver(&a);
        link.b().set_input_block_driver(&b);
    }
    ~EnginePair() {
        link.a().set_input_block_driver(nullptr);
        link.b().set_input_block_driver(nullptr);
    }
    EnginePair(const EnginePair&) = delete;
    EnginePair& operator=(const EnginePair&) = delete;

    zorbel::EmulatedLink link;
    BlockDriver a{"", &link.a()};
    BlockDriver b{"", &link.b()};
};

}  // namespace bench
}  // namespace zorbel

#endif
