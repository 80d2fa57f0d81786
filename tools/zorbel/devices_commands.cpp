// list, info and boot: what is attached, and bringing a device out of its
// boot loader.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "byte_files.h"
#include "checks.h"
#include "commands.h"
#include "failure.h"
#include "output.h"

namespace zorbel_tool {
namespace {

// What a device's information record said: a device in boot mode has none,
// and one that did not answer the request has none either.
bool identity_known(const zorbel::DeviceInfo& d) {
    // Both conditions are needed: a boot-mode device, or a normal one with an empty hardware ID,
    // counts as unknown, and the table and JSON then show "-" or null for the ID fields.
    return d.mode == zorbel::DeviceMode::normal && !d.hardware_id.empty();
}

std::string json_or_null(const zorbel::DeviceInfo& d, const std::string& value) {
    // The value is quoted through json_string only when the identity is known; otherwise the JSON
    // literal null goes in unquoted.
    return identity_known(d) ? json_string(value) : "null";
}

// type is a single character; 0 means none and prints as "-".
std::string type_letter(const zorbel::DeviceInfo& d) { return d.type ? std::string(1, d.type) : "-"; }

// The most a boot image may be: the library takes one in a single request
// of at most this many bytes.
constexpr std::uint64_t kLargestImage = INT_MAX;

// A boot image, whole, as the boot loader takes it in one request ("-":
// standard input). Its size is checked before anything is read, so a wrong
// file fails at once instead of after minutes and gigabytes; the read shows
// progress on a terminal, and a signal ends it.
std::vector<unsigned char> read_image(const std::string& path, std::uint64_t max_size, bool show_progress) {
    InputFile in(path);
    // The limit is the lower of --max-size and INT_MAX. The default 64 MiB stays 64 MiB, while the
    // largest --max-size, 2 GiB, is cut to INT_MAX, and the message then points to the library
    // instead of suggesting a larger --max-size.
    const std::uint64_t most = std::min(max_size, kLargestImage);
    // Builds the Failure rather than throwing it; size is either a human-readable size followed by
    // ", " or empty when the total is not known in advance.
    const auto too_large = [&](const std::string& size) {
        return Failure(fmt::format(
            "{} is {}more than a boot image may be ({}){}", in.name(), size,
            human_bytes(static_cast<double>(most)),
            most < max_size ? ": the library takes no more" : "; raise --max-size if it really is one"));
    };
    // A file whose stated size is already too large is refused here, before any byte is read.
    if (in.size() > most) throw too_large(human_bytes(static_cast<double>(in.size())) + ", ");
    Progress progress("reading " + in.name(), in.size(), show_progress);
    std::vector<unsigned char> data;
    data.reserve(static_cast<std::size_t>(in.size()));
    // Reading in 64 KiB chunks lets the progress display move as data arrives.
    std::vector<unsigned char> chunk(64 * 1024);
    try {
        for (;;) {
            const std::size_t n = in.read(chunk.data(), chunk.size());
            // A zero-length read ends the image.
            if (n == 0) break;
            // A FIFO or device node tells no size; its length is checked as it comes.
            if (data.size() + n > most) throw too_large("");
            // Only the n bytes actually read are appended, not the whole chunk.
            data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            progress.update(data.size());
        }
    } catch (const Failure& f) {
        if (!interrupted()) throw;
        throw Failure(fmt::format("interrupted while reading {}", in.name()), f.status());
    }
    // finish is reached only after a complete read; every failure leaves by a throw.
    progress.finish();
    return data;
}

}  // namespace

// Builds one JSON object per device: type is null when 0, hardware_id and id are null unless
// identity_known, and location is null when empty. The doubled braces are fmt's escape for literal
// braces.
std::string device_json(const zorbel::DeviceInfo& e) {
    return fmt::format(
        R"({{"number": {}, "mode": "{}", "type": {}, "hardware_id": {}, "id": {}, "location": {}, "in_use": {}}})",
        e.number, zorbel::mode_name(e.mode), e.type == 0 ? "null" : json_string(type_letter(e)),
        json_or_null(e, e.hardware_id), json_or_null(e, e.id),
        e.location.empty() ? "null" : json_string(e.location), e.in_use ? "true" : "false");
}

// Columns are left-aligned to fixed widths; fmt pads but does not cut, so a longer value pushes
// the rest of its row right. A 12-character hardware ID fits its 13-wide column.
void print_device_table(const std::vector<zorbel::DeviceInfo>& devices) {
    fmt::print("{:<7} {:<7} {:<5} {:<13} {:<8} {:<9} {}\n", "DEVICE", "MODE", "TYPE", "HARDWARE ID", "ID",
               "LOCATION", "IN USE");
    for (const zorbel::DeviceInfo& e : devices) {
        bool known = identity_known(e);
        fmt::print("{:<7} {:<7} {:<5} {:<13} {:<8} {:<9} {}\n", e.number, zorbel::mode_name(e.mode),
                   type_letter(e), known ? e.hardware_id : "-", known ? e.id : "-",
                   e.location.empty() ? "-" : e.location, e.in_use ? "yes" : "no");
    }
}

zorbel::DeviceInfo boot_and_wait(int number, const std::vector<unsigned char>& image,
                                 const std::string& image_name, double timeout_s, bool quiet) {
    // device_info turns a missing number into the tool's Failure before anything is sent.
    const zorbel::DeviceInfo device = device_info(number);
    if (device.mode != zorbel::DeviceMode::boot)
        throw Failure(fmt::format(
            "device {} is in normal mode already; only a device in boot mode takes an image", number));
    // The device leaves its boot loader and comes back as a normal-mode
    // device; the library finds it again by its place and hardware ID.
    Progress progress(fmt::format("device {} is restarting ...", number), 0, progress_wanted() && !quiet,
                      Progress::Kind::wait);
    // The callback sets this before returning false, so the catch below can tell a user interrupt
    // from a library failure.
    bool cancelled = false;
    zorbel::DeviceInfo booted;
    try {
        // The timeout in seconds becomes whole milliseconds: 30 gives 30000, 0.5 gives 500, and
        // fractions of a millisecond are dropped.
        booted = zorbel::boot(number, image.data(), image.size(),
                              std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000)),
                              [&](zorbel::BootStage stage) {
                                  // The interrupt is checked at every stage callback, and
                                  // returning false tells the library to stop.
                                  if (interrupted()) {
                                      cancelled = true;
                                      return false;
                                  }
                                  if (stage == zorbel::BootStage::restarting) progress.update(0);
                                  return true;
                              });
    } catch (const zorbel::Error& e) {
        // This is checked first, so an interruption is reported as one whatever code the library's
        // error carries.
        if (cancelled)
            throw Failure("interrupted while waiting for the device to restart", interrupted_status());
        if (e.code() == zorbel::errc::invalid_argument)
            throw Failure(fmt::format("device {} refused {}: it is not a boot image for this device", number,
                                      image_name),
                          kExitFailed, "invalid_argument");
        if (e.code() == zorbel::errc::timed_out)
            throw Failure(
                fmt::format("device {} took the image but was not back in normal mode within {:g} s; "
                            "check the device, or allow longer with --timeout",
                            number, timeout_s),
                kExitFailed, "timed_out");
        // Other codes get fail_with's messages, and control never comes back here.
        fail_with(e, number);
    }
    progress.finish();
    // booted.number can differ from number, because the device is found again after it restarts.
    if (!quiet)
        fmt::print("device {} booted; it is back in normal mode as device {} (hardware ID {})\n", number,
                   booted.number, booted.hardware_id);
    return booted;
}

void add_device_commands(CLI::App& app, std::vector<Command>& commands) {
    {
        // Each command's options live in a shared_ptr captured by its runner, so the values CLI11
        // writes during parsing are still there when main calls the runner.
        auto json = std::make_shared<bool>(false);
        CLI::App* list = app.add_subcommand("list", "List the attached devices");
        list->add_flag("--json", *json, "Print JSON for scripts");
        commands.push_back(
            {list, [json](Bus&, const Globals&) {
                 // The list is taken once and serves the JSON, empty and table outputs alike.
                 const std::vector<zorbel::DeviceInfo> devices = zorbel::list_devices();
                 // Both counts are printed as the library reports them, next to the list's own
                 // length; nothing here compares them.
                 int count = Get_Zorbel_Count();
                 int on_bus = Get_Real_Zorbel_Count();
                 if (*json) {
                     std::string items;
                     // Items are joined with ", " between them and nothing before the first.
                     for (const zorbel::DeviceInfo& e : devices)
                         items += (items.empty() ? "" : ", ") + device_json(e);
                     fmt::print("{{\"schema\": 1, \"devices\": [{}], \"count\": {}, \"bus_count\": {}}}\n",
                                items, count, on_bus);
                 } else if (devices.empty()) {
                     fmt::print("no device attached (on the USB bus: {})\n", on_bus);
                 } else {
                     print_device_table(devices);
                     // The plural "s" appears only when the count is not 1.
                     fmt::print("{} device{} (counted: {}, on the USB bus: {})\n", devices.size(),
                                devices.size() == 1 ? "" : "s", count, on_bus);
                 }
                 // A device this user may not open has no number; the
                 // library says so for the first number past the list.
                 if (Get_Zorbel_State(static_cast<int>(devices.size())) < 0 &&
                     zorbel::last_error() == zorbel::errc::permission_denied)
                     fmt::print(stderr,
                                "zorbel: note: a device is attached that this user may not "
                                "open: install the udev rule (sudo cp usb/udev/70-zorbel.rules "
                                "/etc/udev/rules.d/ && sudo udevadm control --reload), then "
                                "plug the device in again\n");
                 return kExitOk;
             }});
    }
    {
        struct Options {
            int number = 0;
            std::string device;  // N as given; number is resolved from it
            bool json = false;
        };
        auto o = std::make_shared<Options>();
        CLI::App* info = app.add_subcommand("info", "Show one device in full");
        // device_number_check validates the form at parse time; the number itself is resolved only
        // when the command runs.
        info->add_option("N", o->device, "Device number (see 'zorbel list')")
            ->required()
            ->check(device_number_check());
        info->add_flag("--json", o->json, "Print JSON for scripts");
        commands.push_back(
            {info, [o](Bus&, const Globals&) {
                 // The number is resolved at run time, so a selector moved into N by main is
                 // matched against the devices present now.
                 o->number = device_number(o->device);
                 const zorbel::DeviceInfo e = device_info(o->number);
                 const bool boot_mode = e.mode == zorbel::DeviceMode::boot;
                 // A boot-mode device is shown without an identity, but a normal-mode one without
                 // an identity means the information request went unanswered, and that is an
                 // error.
                 if (!boot_mode && !identity_known(e))
                     throw Failure(
                         fmt::format("device {} did not answer the information request; "
                                     "unplug it, plug it in again and retry",
                                     e.number));
                 if (o->json) {
                     // kind_index carries e.index, the device's position among devices of the same
                     // mode.
                     fmt::print("{{\"schema\": 1, \"device\": {}, \"kind_index\": {}}}\n", device_json(e),
                                e.index);
                     return kExitOk;
                 }
                 fmt::print("device {}\n", e.number);
                 fmt::print("  mode         {}\n", zorbel::mode_name(e.mode));
                 fmt::print("  index        {} among {}-mode devices\n", e.index, zorbel::mode_name(e.mode));
                 if (boot_mode) {
                     fmt::print("  (a device in boot mode reports no identity until it is booted)\n");
                 } else {
                     fmt::print("  type         {}\n", type_letter(e));
                     fmt::print("  hardware ID  {}\n", e.hardware_id);
                     fmt::print("  ID           {}\n", e.id);
                 }
                 fmt::print("  location     {}\n", e.location.empty() ? "-" : e.location);
                 fmt::print("  in use       {}\n", e.in_use ? "yes" : "no");
                 return kExitOk;
             }});
    }
    {
        struct Options {
            int number = 0;
            std::string device;  // N as given; number is resolved from it
            std::string image;
            double timeout_s = 30;
            // 64 << 20 is 67108864 bytes, the 64 MiB default.
            std::uint64_t max_size = 64 << 20;
            bool json = false;
        };
        auto o = std::make_shared<Options>();
        CLI::App* boot =
            app.add_subcommand("boot", "Hand a boot image to a device in boot mode and wait for it");
        boot->add_option("N", o->device, "Device number of a boot-mode device")
            ->required()
            ->check(device_number_check());
        boot->add_option("IMAGE", o->image, "The boot image file; - for standard input")
            ->required()
            ->check(file_name_check());
        boot->add_flag("--json", o->json, "Print the booted device as JSON for scripts");
        // The transform's cap, 1 << 31, is 2147483648 bytes, one above INT_MAX where int is 32
        // bits, so read_image lowers the effective limit to INT_MAX.
        boot->add_option("--max-size", o->max_size,
                         "The largest image to hand over (suffixes k, M, G; at most 2G, all that the "
                         "library takes)")
            ->capture_default_str()
            ->transform(byte_count_transform(std::uint64_t{1} << 31));
        boot->add_option("--timeout", o->timeout_s,
                         "Seconds to wait for the device to come back in normal mode")
            ->capture_default_str()
            ->check(seconds_check());
        commands.push_back({boot, [o](Bus&, const Globals& g) {
                                o->number = device_number(o->device);
                                device_info(o->number);  // a missing device is named before the file
                                std::vector<unsigned char> image =
                                    read_image(o->image, o->max_size, progress_wanted() && !g.quiet);
                                // Messages name standard input as such instead of "-". Passing
                                // quiet under --json as well keeps the progress and the booted
                                // line out of the way of the JSON object.
                                const zorbel::DeviceInfo booted = boot_and_wait(
                                    o->number, image, is_stdio(o->image) ? "standard input" : o->image,
                                    o->timeout_s, g.quiet || o->json);
                                if (o->json) {
                                    // "was" is the number the device had before booting, since
                                    // booted.number may differ.
                                    fmt::print("{{\"schema\": 1, \"device\": {}, \"was\": {}}}\n",
                                               device_json(booted), o->number);
                                }
                                return kExitOk;
                            }});
    }
}

}  // namespace zorbel_tool
