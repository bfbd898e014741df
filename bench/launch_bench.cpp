// Measures forwarded launches on each transport of this platform:
//   - a launch with 10 arguments and a 4 KB environment, from
//     LK_forward_launch to its return, with a handler that finishes at once
//     (p50 and p99 over 2000 launches, after 100 to warm up);
//   - the throughput of 10 MB of output printed by the primary's handler
//     and written by the secondary to /dev/null.
// Kept apart from lonekeep_bench; run it by hand (docs/performance.md).
//
//   lonekeep_launch_bench
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Lonekeep.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 100;
constexpr int kLaunches = 2000;
constexpr size_t kEnvironmentBytes = 4096;
constexpr long kOutputBytes = 10 * 1000 * 1000;

// The primary: finishes every launch at once, or prints BYTES first when its
// argv[1] is "flood BYTES".
void on_launch(LKLaunch* launch) {
    // Index 2 is read only when argc is above 2. The timed launches have a file path at index 1,
    // so they go straight to the finish.
    if (LK_launch_argc(launch) > 2 && std::strcmp(LK_launch_argv(launch, 1), "flood") == 0) {
        // One character short of 64 KB leaves room for the terminating null. For 10,000,000 bytes
        // the loop prints 152 full parts and a last one of 38,680, after which left turns negative
        // and ends it.
        const std::string part(64 * 1024 - 1, 'x');
        for (long left = std::atol(LK_launch_argv(launch, 2)); left > 0; left -= static_cast<long>(part.size())) {
            LK_launch_print(launch, part.substr(0, static_cast<size_t>(std::min<long>(left, part.size()))).c_str());
        }
    }
    LK_launch_finish(launch, 0);
}

// The handler is set before "ready" goes out, because the secondary starts forwarding as soon as
// it reads that line.
int run_primary(const char* name) {
    LK_init(name, nullptr, false);
    if (!LK_is_primary_instance()) return 1;
    LK_set_launch_handler(on_launch);
    std::printf("ready\n");
    // Stdout is a pipe here and so fully buffered; unflushed, the line would stay in this process
    // while the secondary waits for it.
    std::fflush(stdout);
    char buffer[64];
    // Ends when the last write end of the pipe closes, which also happens if the secondary exits
    // early.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    LK_release();
    return 0;
}

// Exactly kEnvironmentBytes of "NAME=value\0" entries: what the transport
// needs, padded.
void use_four_kilobyte_environment() {
    // Copied before clearenv, since getenv returns pointers into the environment.
    std::vector<std::string> kept;
    for (const char* name : {"LONEKEEP_TRANSPORT", "XDG_RUNTIME_DIR", "PATH", "HOME"}) {
        if (const char* value = std::getenv(name)) kept.push_back(std::string(name) + "=" + value);
    }
    ::clearenv();
    size_t used = 0;
    // putenv keeps the pointer it is given, so each string is allocated to outlive this function.
    for (std::string& entry : kept) {
        used += entry.size() + 1;
        ::putenv((new std::string(entry))->data());
    }
    // The comparison comes first because the sizes are unsigned and the subtraction would wrap.
    // With 200 bytes used, pad is 3880.
    const size_t pad = kEnvironmentBytes > used + 16 ? kEnvironmentBytes - used - 16 : 1;
    ::setenv("LK_BENCH_PAD", std::string(pad, 'p').c_str(), 1);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The pointers borrow from args, which outlives the call. Callers take any result but 0 as a
// failed run.
int forward(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return LK_forward_launch(static_cast<int>(argv.size()), argv.data(), 10000);
}

int run_secondary(const char* self, const char* transport) {
    const std::string name = std::string("lk-launch-bench-") + transport + "-" + std::to_string(::getpid());
    // Done before the fork, so the primary inherits the same environment, including the transport
    // main chose.
    use_four_kilobyte_environment();
    int to_primary[2], from_primary[2];
    if (::pipe(to_primary) != 0 || ::pipe(from_primary) != 0) return 1;
    const pid_t primary = ::fork();
    if (primary == 0) {
        ::dup2(to_primary[0], STDIN_FILENO);
        ::dup2(from_primary[1], STDOUT_FILENO);
        ::close(to_primary[1]);
        ::close(from_primary[0]);
        ::execl("/proc/self/exe", self, "--primary", name.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_primary[0]);
    ::close(from_primary[1]);
    char ready[16] = {};
    // This process has closed its copy of the write end, so a primary that dies before printing
    // gives end of file here, not a hang.
    if (::read(from_primary[0], ready, sizeof ready - 1) <= 0) return 1;

    // Only after "ready", so that the other process already holds the name as primary.
    LK_init(name.c_str(), nullptr, false);
    std::vector<std::string> args{"app"};
    for (int i = 1; i < 10; ++i) args.push_back("/home/user/Documents/file-" + std::to_string(i) + ".txt");
    std::vector<double> ms;
    for (int i = 0; i < kWarmUp + kLaunches; ++i) {
        const auto start = Clock::now();
        if (forward(args) != 0) return 1;
        if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("%-8s launch, 10 arguments, 4 KB environment: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms\n", transport,
                percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99));

    // The output goes to /dev/null, so the figure is the library's.
    std::fflush(stdout);
    // The flush above keeps the latency line out of /dev/null; saved keeps the real stdout for the
    // second figure.
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    const auto start = Clock::now();
    const int status = forward({"app", "flood", std::to_string(kOutputBytes)});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Flushed before stdout is restored, so buffered flood output cannot reach the report.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    if (status != 0) return 1;
    std::printf("%-8s 10 MB of output: %.0f MB/s (%.1f ms)\n", transport, kOutputBytes / 1e6 / seconds,
                seconds * 1000);
    std::fflush(stdout);

    // The close that follows ends the primary's read loop, so it must precede waitpid, or each
    // process would wait for the other.
    LK_release();
    ::close(to_primary[1]);
    int ignored = 0;
    ::waitpid(primary, &ignored, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--primary") == 0) return run_primary(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--secondary") == 0) return run_secondary(argv[0], argv[2]);
    // Each transport gets a fresh process, with the variable set before the library is
    // initialised.
    for (const char* transport : {"sysv", "socket"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("LONEKEEP_TRANSPORT", transport, 1);
            ::execl("/proc/self/exe", argv[0], "--secondary", transport, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A failed exec shows up here as status 127, and a death by signal fails WIFEXITED.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "lonekeep_launch_bench: the %s run failed\n", transport);
            return 1;
        }
    }
    return 0;
}
