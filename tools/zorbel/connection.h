// Connecting to a device and opening its pipes through the library's modern
// interface, with its failures turned into the tool's one line: whatever way
// a command ends, the zorbel::Pipe and zorbel::Connection objects give the
// pipes and the device back.
#ifndef ZORBEL_TOOL_CONNECTION_H
#define ZORBEL_TOOL_CONNECTION_H

#include <string>

#include <zorbel/zorbel.h>

namespace zorbel_tool {

// Starts device `number`; a Failure says why when it cannot.
zorbel::Connection connect_device(int number);

// Opens pipe `number` of `connection`; a Failure says why when it cannot.
zorbel::Pipe open_pipe(zorbel::Connection& connection, int number);

// "device 1": how messages name the device of a connection.
std::string device_name(const zorbel::Connection& connection);

}  // namespace zorbel_tool

#endif
