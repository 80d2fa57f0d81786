#include "usb/owed_deletes.h"

#include <map>
#include <string>

#include "protocol/channel_core.h"
#include "support/critical_section.h"
#include "support/log.h"
#include "support/mutex.h"
#include "zorbel/block.h"
#include "zorbel/channel.h"

namespace zorbel {
namespace detail {
namespace {

// A type of this file's own as the map's value: the map's code is then this
// file's alone, and none of it is exported from the library with the
// standard library's default visibility.
struct Owed {
    ChannelSet channels;
};

struct OwedTable {
    Mutex mutex;
    std::map<std::string, Owed> by_device GUARDED_BY(mutex);
};

// Never destroyed: a connection may be lost, or opened, while the process
// ends.
OwedTable& owed_table() {
    static OwedTable* table = new OwedTable;
    return *table;
}

std::string key_of(const HardwareId& device) { return std::string(device.text, sizeof device.text); }

// A device whose record could not be read has no hardware ID: nothing tells
// it from another such device, so nothing is owed to it.
bool known(const HardwareId& device) { return device.text[0] != '\0'; }

}  // namespace

ChannelSet registered_channels(BlockDriver& engine) {
    ChannelSet channels;
    for (int n = 0; n < static_cast<int>(channels.size()); ++n)
        if (engine.channel_registered(n)) channels.set(static_cast<std::size_t>(n));
    return channels;
}

void owe_deletes(const HardwareId& device, const ChannelSet& channels) {
    if (channels.none() || !known(device)) return;
    OwedTable& table = owed_table();
    MutexLock lock(table.mutex);
    table.by_device[key_of(device)].channels |= channels;
}

void settle_owed_deletes(const HardwareId& device, BlockDriver& engine) {
    if (!known(device)) return;
    OwedTable& table = owed_table();
    ChannelSet owed;
    {
        MutexLock lock(table.mutex);
        auto found = table.by_device.find(key_of(device));
        if (found == table.by_device.end()) return;
        owed = found->second.channels;
        table.by_device.erase(found);
    }
    ChannelSet unsent;
    for (int n = 0; n < static_cast<int>(owed.size()); ++n) {
        if (!owed.test(static_cast<std::size_t>(n))) continue;
        {
            // The device's end of this channel starts from block 0 once the
            // deletion has reached it, so ours does too. Held across the look
            // and the re-initialisation: table writes happen under it, so
            // the channel found stays alive.
            CriticalLock critical;
            if (FormalChannel* channel = engine.get_channel(n)) channel->protocol_core().reinit();
        }
        if (!engine.out_command(n, BlockProtocol::cmd_delete, 0)) unsent.set(static_cast<std::size_t>(n));
    }
    ZORBEL_LOG(LogLevel::info, "device " << device.str() << ": sent the deletion of "
                                         << owed.count() - unsent.count()
                                         << " channels left open by a lost connection");
    owe_deletes(device, unsent);
}

}  // namespace detail
}  // namespace zorbel
