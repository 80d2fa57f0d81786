// The transfer commands, one registration each; add_transfer_commands
// (commands.h) adds them all.
#ifndef ZORBEL_TOOL_TRANSFER_COMMANDS_H
#define ZORBEL_TOOL_TRANSFER_COMMANDS_H

#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zorbel_tool {

void add_send_command(CLI::App& app, std::vector<Command>& commands);
void add_recv_command(CLI::App& app, std::vector<Command>& commands);
void add_echo_command(CLI::App& app, std::vector<Command>& commands);
void add_bench_command(CLI::App& app, std::vector<Command>& commands);

// The PIPE argument: a required pipe number, 1 to 125.
void add_pipe_argument(CLI::App* command, int& pipe, const char* what = "Pipe number, 1 to 125");

}  // namespace zorbel_tool

#endif
