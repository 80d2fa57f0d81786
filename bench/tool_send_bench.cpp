// The tool as a user runs it: `zorbel send` of a 4 MB file to the emulated
// device's sink over a link with the delay of a USB microframe each way,
// against the pipe's stop-and-wait bound on that link (one 512-byte block per
// round trip). The rate is the tool's own (--json), which is what its summary
// line tells the user; the rate over the whole run of the program, start-up
// and the connection included, is beside it. So is the time a send of one
// block takes: a fresh pipe's device end first asks for a block about 100 ms
// after the pipe was made (a stream's first fetch gives the block it would
// have asked for earlier the rest of the request interval), which a send of
// 4 MB pays once, and which alone holds it to 0.95 of the bound.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/usb_delay.h"
#include "bench/throughput_recorder.h"

extern char** environ;

namespace {

using zorbel::bench::kPipeBoundMBps;
using zorbel::bench::kUsbDelayUs;

#ifdef ZORBEL_TOOL_PATH
const char* const kTool = ZORBEL_TOOL_PATH;
#else
const char* const kTool = "";
#endif

constexpr std::size_t kFileBytes = 4000000;

// A file of random bytes, made once per run and removed at the end.
class SendFile {
public:
    explicit SendFile(std::size_t size) {
        char name[] = "/tmp/zorbel_tool_send_bench_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        close(fd);
        path_ = name;
        std::vector<char> bytes(size);
        std::mt19937 random(34);
        for (char& b : bytes) b = static_cast<char>(random());
        std::ofstream(path_, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~SendFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    SendFile(const SendFile&) = delete;
    SendFile& operator=(const SendFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ToolRun {
    bool ok = false;
    double tool_bytes_per_second = 0;  // from its --json line
    double tool_seconds = 0;           // the same
    double wall_seconds = 0;           // spawn to exit
};

// Runs the tool with `args`, its standard output into a file; the values of
// "bytes_per_second" and "seconds" in what it printed.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& out_path) {
    ToolRun r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(kTool)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ifstream in(out_path);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = [&out](const std::string& name) {
        const std::string key = "\"" + name + "\": ";
        const auto at = out.find(key);
        return at == std::string::npos ? 0.0 : std::strtod(out.c_str() + at + key.size(), nullptr);
    };
    r.tool_bytes_per_second = value("bytes_per_second");
    r.tool_seconds = value("seconds");
    r.ok = r.tool_bytes_per_second > 0 && r.tool_seconds > 0;
    return r;
}

void BM_ToolSendUsbDelay(benchmark::State& state) {
    if (*kTool == '\0') {
        state.SkipWithError("the tool is not built");
        return;
    }
    SendFile file(kFileBytes);
    SendFile block(512);
    if (file.path().empty() || block.path().empty()) {
        state.SkipWithError("no file to send");
        return;
    }
    const std::string out = file.path() + ".json";
    auto send = [](const std::string& path) {
        return std::vector<std::string>{"--emulate",
                                        "--boot-devices",
                                        "0",
                                        "--link-delay-us",
                                        std::to_string(kUsbDelayUs),
                                        "-q",
                                        "send",
                                        "0",
                                        "2",
                                        path,
                                        "--json"};
    };
    double tool_rate_sum = 0;
    double wall_seconds = 0;
    double first_block_seconds = 0;
    for (auto _ : state) {
        const ToolRun r = run_tool(send(file.path()), out);
        const ToolRun one = run_tool(send(block.path()), out);
        if (!r.ok || !one.ok) {
            state.SkipWithError("the tool failed");
            break;
        }
        tool_rate_sum += r.tool_bytes_per_second;
        wall_seconds += r.wall_seconds;
        first_block_seconds += one.tool_seconds;
    }
    std::remove(out.c_str());
    const auto runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
    if (tool_rate_sum > 0) state.counters["MBps"] = tool_rate_sum / runs / 1e6;
    if (wall_seconds > 0) state.counters["wall_MBps"] = double(kFileBytes) * runs / wall_seconds / 1e6;
    if (first_block_seconds > 0) state.counters["first_block_ms"] = first_block_seconds / runs * 1e3;
}

BENCHMARK(BM_ToolSendUsbDelay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zorbel::bench::ThroughputRecorder recorder;
    if (!zorbel::bench::run_benchmarks(argc, argv, recorder)) return 1;
    const std::string name = "BM_ToolSendUsbDelay/iterations:3/real_time";
    const double rate = recorder.counter(name, "MBps");
    const double wall = recorder.counter(name, "wall_MBps");
    if (rate > 0) std::printf("RATIO tool_send_vs_bound_usb_delay %.3f\n", rate / kPipeBoundMBps);
    if (rate > 0) std::printf("FIGURE tool_send_usb_delay_MBps %.2f\n", rate);
    if (wall > 0) std::printf("FIGURE tool_send_usb_delay_wall_MBps %.2f\n", wall);
    const double first_ms = recorder.counter(name, "first_block_ms");
    if (first_ms > 0) std::printf("FIGURE tool_send_one_block_ms %.1f\n", first_ms);
    return 0;
}
