/*
 * Wraps the library's connect and pipe calls so that their errors leave as the tool's Failure with
 * advice. A boot-mode device is told how to boot, a busy one is named with its ID, and the rest go
 * through fail_with or carry the device's name.
 */
#include "connection.h"

#include <fmt/format.h>

#include "bus.h"
#include "failure.h"

namespace zorbel_tool {

zorbel::Connection connect_device(int number) {
    try {
        return zorbel::connect(number);
    } catch (const zorbel::Error& e) {
        if (e.code() == zorbel::errc::wrong_mode)
            throw Failure(fmt::format("device {} is in boot mode, and a connection needs normal mode: "
                                      "boot it first with 'zorbel boot {} IMAGE'",
                                      number, number),
                          kExitFailed, "wrong_mode");
        if (e.code() == zorbel::errc::busy) {
            std::error_code ec;
            const std::string id = zorbel::find_device(number, ec).id;
            throw Failure(
                fmt::format("device {} (ID {}) is in use by another program; stop that program and try again",
                            number, id),
                kExitFailed, "busy");
        }
        fail_with(e, number);
    }
}

zorbel::Pipe open_pipe(zorbel::Connection& connection, int number) {
    try {
        return connection.pipe(number);
    } catch (const zorbel::Error& e) {
        // invalid_argument exits as a usage error and other codes as failures; the message ends in
        // the connection's name, for example "of device 1".
        throw Failure(fmt::format("{} of {}", e.what(), device_name(connection)),
                      e.code() == zorbel::errc::invalid_argument ? kExitUsage : kExitFailed,
                      error_code_name(e.code()));
    }
}

std::string device_name(const zorbel::Connection& connection) {
    return fmt::format("device {}", connection.device().number);
}

}  // namespace zorbel_tool
