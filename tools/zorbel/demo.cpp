// demo: the library's main job in one command, on an emulated bus, so that it
// runs anywhere: list the devices, boot one, connect, move data through the
// device's programs and check every byte.
#include <cstring>

#include <fmt/format.h>

#include "checks.h"
#include "commands.h"
#include "connection.h"
#include "failure.h"
#include "output.h"
#include "transfer.h"

namespace zorbel_tool {
namespace {

// Prints a numbered heading with a blank line above it, so that the steps stand apart in the
// output.
void step(int n, const std::string& what) { fmt::print("\n{}. {}\n", n, what); }

// Bytes per second over the transfer's time; a zero time gives a rate of 0 instead of a division
// by zero.
std::string rate_of(const TransferResult& r) {
    return human_rate(r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0);
}

}  // namespace

void add_demo_command(CLI::App& app, std::vector<Command>& commands) {
    // Held in a shared_ptr because CLI11 writes the option at parse time and the runner lambda
    // reads it later, after this function has returned.
    auto megabytes = std::make_shared<int>(4);
    CLI::App* demo = app.add_subcommand(
        "demo", "Run the whole job against an emulated bus: list, boot, connect, transfer and check");
    demo->add_option("--megabytes", *megabytes, "MiB to move through each program")
        ->capture_default_str()
        ->check(whole_number_check(1, 1024, "a number of MiB"));
    commands.push_back(
        {demo,
         [megabytes](Bus& bus, const Globals& g) {
             // MiB to bytes: the default 4 gives 4194304, and the largest allowed, 1024, gives
             // 1073741824.
             const std::uint64_t bytes = static_cast<std::uint64_t>(*megabytes) << 20;
             bool show_progress = progress_wanted() && !g.quiet;
             fmt::print(
                 "zorbel demo: an emulated USB bus inside this process, with one device "
                 "waiting in its boot loader and one in normal mode\n");

             step(1, "The attached devices");
             print_device_table(zorbel::list_devices());

             step(2, "Boot device 0 with a sample image and wait until it is back in normal mode");
             const char payload[] = "zorbel demo boot image";
             // sizeof includes the terminating nul, so the 22 characters make a 23-byte payload.
             std::vector<unsigned char> image = zorbel::make_boot_image(payload, sizeof payload);
             // Device 0 is the boot-mode one because the bus adds boot-mode devices first; the
             // timeout is 30 s, and quiet is false so the booted line is printed.
             boot_and_wait(0, image, "the sample image", 30, false);
             print_device_table(zorbel::list_devices());

             // Every device now runs its programs; take the one that was in
             // normal mode from the start.
             const std::string normal_id = "ZB0000000002";
             // A nul-terminated char copy of the ID, because the lookup takes a plain char
             // pointer; "ZB0000000002" is what the bus formats for i = 1, the one normal-mode
             // device under the demo's shape.
             std::vector<char> hardware_id(normal_id.begin(), normal_id.end());
             hardware_id.push_back('\0');
             int number = GetOpenIndexForDeviceByHID(hardware_id.data());
             // A negative index is taken to mean the device is not there.
             if (number < 0) throw Failure(fmt::format("the emulated device {} is missing", normal_id));
             step(3, fmt::format("Connect to device {} (hardware ID {})", number, normal_id));
             zorbel::Connection connection = connect_device(number);
             fmt::print("connected\n");

             step(4, fmt::format("Send {} through the echo program on pipe {} and check what "
                                 "comes back",
                                 human_bytes(double(bytes)), kEchoPipe));
             TransferResult echo;
             {
                 // Each transfer step opens its pipe inside its own block, so the Pipe and its
                 // Progress are destroyed before the next step opens another pipe.
                 zorbel::Pipe pipe = open_pipe(connection, kEchoPipe);
                 Progress progress("echo", bytes, show_progress);
                 echo = echo_bulk(connection, pipe, bytes, 10, &progress, &bus);
             }
             fmt::print("{} came back unchanged in {:.2f} s ({} each way)\n", human_bytes(double(echo.bytes)),
                        echo.seconds, rate_of(echo));

             step(5, fmt::format("Send {} to the sink on pipe {} and compare its checksum",
                                 human_bytes(double(bytes)), kSinkPipe));
             auto tally = bus.sink_tally(normal_id);
             // The tally is non-null because the bus makes one for every emulated device; clearing
             // it means only this step's bytes count.
             tally->clear();
             TransferResult sent;
             std::uint32_t expected_crc;
             {
                 zorbel::Pipe pipe = open_pipe(connection, kSinkPipe);
                 Progress progress("sink", bytes, show_progress);
                 TransferOptions options;
                 options.expected = bytes;
                 options.progress = &progress;
                 options.bus = &bus;
                 CRC32 crc;
                 std::uint64_t made = 0;
                 sent = send_stream(
                     connection, pipe,
                     [&](unsigned char* b, std::size_t cap) {
                         // Fills at most cap bytes and never goes past the total: with 10 bytes
                         // left and cap 65536 it returns 10, and once made reaches bytes it
                         // returns 0.
                         auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes - made));
                         // Each byte is the source pattern at its absolute offset, and the CRC
                         // covers exactly the bytes handed over, so the expected checksum matches
                         // what the sink should read.
                         for (std::size_t k = 0; k < n; ++k) b[k] = zorbel::source_pattern(made + k);
                         crc.update(b, static_cast<unsigned long>(n));
                         made += n;
                         return n;
                     },
                     options);
                 expected_crc = static_cast<std::uint32_t>(crc.get());
             }
             // Before comparing, it waits on the tally for the full count with a limit of 5000; a
             // timeout, a different count or a different CRC all fail the demo.
             if (!tally->wait_for(bytes, 5000) || tally->bytes() != bytes || tally->crc32() != expected_crc)
                 throw Failure(
                     fmt::format("the sink read {} bytes with CRC-32 {:08x}; expected {} "
                                 "with {:08x}",
                                 tally->bytes(), tally->crc32(), bytes, expected_crc));
             fmt::print("the sink read all {} bytes, CRC-32 {:08x} as sent, in {:.2f} s ({})\n", bytes,
                        expected_crc, sent.seconds, rate_of(sent));

             step(6, fmt::format("Receive {} from the source on pipe {} and check the pattern",
                                 human_bytes(double(bytes)), kSourcePipe));
             TransferResult received;
             {
                 zorbel::Pipe pipe = open_pipe(connection, kSourcePipe);
                 Progress progress("source", bytes, show_progress);
                 TransferOptions options;
                 options.expected = bytes;
                 options.progress = &progress;
                 options.bus = &bus;
                 std::uint64_t at = 0;
                 received = recv_stream(
                     connection, pipe,
                     [&](const unsigned char* d, std::size_t n) {
                         // at runs on across calls, so each byte is checked against the pattern at
                         // its offset in the whole stream; the first mismatch stops the run and
                         // reports that offset.
                         for (std::size_t k = 0; k < n; ++k, ++at)
                             if (d[k] != zorbel::source_pattern(at))
                                 throw Failure(fmt::format("byte {} from the source is wrong", at));
                     },
                     bytes, options);
             }
             fmt::print("{} arrived in order in {:.2f} s ({})\n", human_bytes(double(received.bytes)),
                        received.seconds, rate_of(received));

             fmt::print("\ndemo complete: every byte checked\n");
             return kExitOk;
         },
         [](EmulationOptions& e) {
             // The demo always brings its own bus, of its own shape; the
             // link and ID options still apply.
             e.enabled = true;
             // Steps 2 and 3 depend on this fixed shape: device 0 in boot mode, and hardware ID
             // ZB0000000002 in normal mode.
             e.boot_devices = 1;
             e.normal_devices = 1;
         }});
}

}  // namespace zorbel_tool
