// Measures Lonekeep's messaging in one run, with loop dispatch next to
// thread dispatch:
//   - delivery latency from a secondary's send to the start of the callback;
//   - the round trip of a waiting send, from the send to the answer;
//   - the wall time of a C secondary process and of LK_init in a primary;
//   - the library's own work in a C secondary (LK_init, one send,
//     LK_release), timed inside the process;
//   - the wall time of a Python secondary beside `python3 -c pass`;
//   - wake-ups per second of an idle primary;
//   - a burst of 4 senders x 500 requests: rate delivered and requests lost;
//   - peak resident memory of an idle primary;
//   - the floor under delivery and round trip: two bare processes exchanging
//     one message over the transport's own mechanism (lk_bench_floor), right
//     before each primary's figures, which are then also given as a ratio
//     to it.
// The C primary with the blocking receiver runs over the socket transport
// (Flatpak and Snap sandboxes) as well as over System V.
// Primaries with C callbacks run with callbacks on the library's dispatcher
// thread, and on an event-loop thread blocked in poll on the dispatch
// descriptor. With the Python module built, a primary with Python callbacks
// runs as well, and two Tk primaries: the Tk example's earlier 50 ms timer
// against its file handler on the descriptor (on $DISPLAY, or on a private
// Xvfb).
// Every figure is the median over repeated trials, with the lowest and the
// highest trial beside it.
//
//   lonekeep_bench [--trials N]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LinuxAppInstance.h"
#include "MeetingPlace.h"
#include "PlatformIPCWatcher.h"
#include "QueueLiveness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLatencySamples = 300;
constexpr int kGapMinUs = 1000;  // between latency samples: no two overlap
constexpr int kGapMaxUs = 3000;
constexpr int kSpawnRounds = 400;  // per kind and trial: a process costs under 1 ms
constexpr int kInitRounds = 10;
constexpr int kPythonRounds = 40;  // per kind and trial: a Python start costs tens of ms
constexpr auto kIdleWindow = 2s;
constexpr int kBurstSenders = 4;
constexpr int kBurstRequests = 500;

long long monotonic_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A helper process; with talk set, its stdin and stdout are pipes to us.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, bool talk = false) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (talk) {
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe failed");
            }
            ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (talk) {
            ::close(in[0]);
            ::close(out[1]);
            to_child_ = in[1];
            from_child_ = out[0];
        }
        if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    ~Process() {
        close_stdin();
        if (from_child_ != -1) ::close(from_child_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("helper stopped listening");
        }
    }

    std::string read_line(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        for (size_t nl; (nl = pending_.find('\n')) == std::string::npos;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{from_child_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("helper did not answer");
            }
            char buffer[65536];
            const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("helper ended early");
            pending_.append(buffer, static_cast<size_t>(n));
        }
        const size_t nl = pending_.find('\n');
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
    }

    std::string ask(const std::string& command) {
        send_line(command);
        return read_line();
    }

    void close_stdin() {
        if (to_child_ != -1) ::close(to_child_);
        to_child_ = -1;
    }

    // Waits for the exit; returns the child's resource usage.
    rusage wait() {
        rusage usage{};
        int status = 0;
        ::wait4(pid_, &status, 0, &usage);
        reaped_ = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("helper failed");
        return usage;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// One application name per measurement; what a killed helper may leave
// behind goes with it.
class BenchApp {
public:
    BenchApp() : name_("lk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
    ~BenchApp() {
        ::unlink(("/tmp/" + name_ + ".lock").c_str());
        const std::string folder = lk_meeting::meeting_folder(lk_meeting::detect_sandbox());
        ::unlink(LinuxAppInstance::lock_file_path_in(folder, name_).c_str());
        ::unlink(lk_meeting::socket_path_in(folder, name_).c_str());
        const int queue = ::msgget(UnixIPCWatcher::generate_ipc_key(name_.c_str()), 0);
        if (queue != -1) ::msgctl(queue, IPC_RMID, nullptr);
    }
    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;
    const std::string& name() const { return name_; }

private:
    static inline int counter_ = 0;
    std::string name_;
};

// How a primary instance is started: the command before the name.
struct Receiver {
    std::string label;
    std::vector<std::string> command;
    // LONEKEEP_TRANSPORT for the primary and its secondaries.
    std::string transport = "sysv";
};

struct Primary {
    std::unique_ptr<Process> process;
    double init_ms;
};

Primary start_primary(const Receiver& receiver, const std::string& name) {
    auto argv = receiver.command;
    argv.push_back(name);
    Primary primary{std::make_unique<Process>(argv, true), 0};
    std::istringstream ready(primary.process->read_line());
    std::string word;
    long long init_ns = 0;
    ready >> word >> init_ns;
    if (word != "ready") throw std::runtime_error(receiver.label + " primary did not start");
    primary.init_ms = init_ns / 1e6;
    return primary;
}

void run_secondary(const std::string& name, int count, int gap_min_us = 0, int gap_max_us = 0) {
    Process(std::vector<std::string>{LK_BENCH_SECONDARY, name, std::to_string(count),
                                     std::to_string(gap_min_us), std::to_string(gap_max_us)})
        .wait();
}

struct Delivery {
    long long delivered = 0;
    long long last_ns = 0;
};

Delivery delivery_stats(Process& primary) {
    std::istringstream answer(primary.ask("stats"));
    std::string word;
    Delivery d;
    answer >> word >> d.delivered >> d.last_ns;
    return d;
}

// Waits until the primary has delivered expected requests, or until no more
// arrive for a while (the rest are lost).
Delivery wait_for_deliveries(Process& primary, long long expected) {
    Delivery last = delivery_stats(primary);
    auto changed = Clock::now();
    while (last.delivered < expected && Clock::now() - changed < 1s) {
        std::this_thread::sleep_for(20ms);
        const Delivery now = delivery_stats(primary);
        if (now.delivered != last.delivered) changed = Clock::now();
        last = now;
    }
    return last;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// --- The measurements: each returns the figures of one trial. ---

struct Latency {
    double p50_ms, p99_ms;
};

// The percentiles of a helper's line "WORD N NS...", which must hold
// kLatencySamples figures; else fails with why.
Latency samples_line(const std::string& line, const std::string& expected_word, const std::string& why) {
    std::istringstream in(line);
    std::string word;
    size_t n = 0;
    in >> word >> n;
    std::vector<double> ms;
    for (long long ns; in >> ns;) ms.push_back(ns / 1e6);
    if (word != expected_word || n != kLatencySamples || ms.size() != n) throw std::runtime_error(why);
    return {percentile(ms, 0.5), percentile(ms, 0.99)};
}

Latency measure_latency(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    run_secondary(app.name(), kLatencySamples, kGapMinUs, kGapMaxUs);
    wait_for_deliveries(*primary.process, kLatencySamples);
    return samples_line(primary.process->ask("latencies"), "latencies", receiver.label + ": requests lost");
}

// One secondary sends kLatencySamples requests with LK_send_msg_request_wait
// and times each from its send to its answer.
Latency measure_round_trip(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    Process secondary({LK_BENCH_SECONDARY, app.name(), std::to_string(kLatencySamples), std::to_string(kGapMinUs),
                       std::to_string(kGapMaxUs), "--wait"},
                      true);
    const std::string line = secondary.read_line(60s);
    secondary.wait();
    return samples_line(line, "roundtrips", receiver.label + ": waiting requests not answered");
}

// Two bare processes over the receiver's transport, without the library:
// delivery, or the round trip of a message and its answer.
Latency measure_floor(const Receiver& receiver, const char* kind) {
    Process floor({LK_BENCH_FLOOR, receiver.transport, kind, std::to_string(kLatencySamples),
                   std::to_string(kGapMinUs), std::to_string(kGapMaxUs)},
                  true);
    const std::string line = floor.read_line(60s);
    floor.wait();
    return samples_line(line, "floor", receiver.transport + " floor: messages lost");
}

double spawn_ms(const std::vector<std::string>& argv) {
    const auto started = Clock::now();
    Process(argv).wait();
    return ms_since(started);
}

struct ProcessCost {
    double bare_ms, true_ms, secondary_ms;
};

// Runs alternate so that drift of the machine hits all three alike.
ProcessCost measure_secondary_process(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    const std::vector<std::string> secondary{LK_BENCH_SECONDARY, app.name()};
    std::vector<double> bare, bin_true, sec;
    for (int i = 0; i < kSpawnRounds; ++i) {
        bare.push_back(spawn_ms({LK_BENCH_NOTHING}));
        bin_true.push_back(spawn_ms({"/bin/true"}));
        sec.push_back(spawn_ms(secondary));
    }
    if (wait_for_deliveries(*primary.process, kSpawnRounds).delivered != kSpawnRounds) {
        throw std::runtime_error("secondary requests lost");
    }
    return {median(bare), median(bin_true), median(sec)};
}

// The secondary reports what LK_init, its send and LK_release took; the
// process around them is not counted.
double measure_library_work_ms(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    std::vector<double> work;
    for (int i = 0; i < kSpawnRounds; ++i) {
        Process secondary({LK_BENCH_SECONDARY, app.name(), "1", "0", "0", "--report-ns"}, true);
        work.push_back(std::stoll(secondary.read_line()) / 1e6);
        secondary.wait();
    }
    if (wait_for_deliveries(*primary.process, kSpawnRounds).delivered != kSpawnRounds) {
        throw std::runtime_error("secondary requests lost");
    }
    return median(work);
}

#ifdef LK_BENCH_PYTHON
struct PythonCost {
    double bare_ms, secondary_ms;
};

// The same interpreter runs both, alternately: `-c pass` is what any Python
// program pays before it does anything.
PythonCost measure_python_secondary(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    std::vector<double> bare, secondary;
    for (int i = 0; i < kPythonRounds; ++i) {
        bare.push_back(spawn_ms({LK_BENCH_PYTHON, "-c", "pass"}));
        secondary.push_back(spawn_ms({LK_BENCH_PYTHON, LK_BENCH_PYTHON_SECONDARY, app.name()}));
    }
    if (wait_for_deliveries(*primary.process, kPythonRounds).delivered != kPythonRounds) {
        throw std::runtime_error("Python secondary requests lost");
    }
    return {median(bare), median(secondary)};
}
#endif

double measure_init_ms(const Receiver& receiver) {
    std::vector<double> init;
    for (int i = 0; i < kInitRounds; ++i) {
        BenchApp app;
        Primary primary = start_primary(receiver, app.name());
        init.push_back(primary.init_ms);
        primary.process->close_stdin();
        primary.process->wait();
    }
    return median(init);
}

long voluntary_switches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    ::closedir(dir);
    return total;
}

double measure_idle_wakeups_per_s(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    std::this_thread::sleep_for(300ms);  // let start-up settle
    const long before = voluntary_switches(primary.process->pid());
    std::this_thread::sleep_for(kIdleWindow);
    const long after = voluntary_switches(primary.process->pid());
    return static_cast<double>(after - before) / std::chrono::duration<double>(kIdleWindow).count();
}

// The System V states in which an idle primary must not wake either: a
// queue left by a killed primary under its key, and a key that another
// name's primary owns (counted over both primaries).
key_t queue_key_of(const std::string& name) { return UnixIPCWatcher::generate_ipc_key(name.c_str()); }

void leave_a_killed_primarys_queue(const std::string& name) {
    const int queue = ::msgget(queue_key_of(name), IPC_CREAT | IPC_EXCL | 0600);
    if (queue == -1) throw std::runtime_error("no queue to leave behind");
    const pid_t child = ::fork();
    if (child == 0) {
        lk_queue::sign_queue(queue);  // the killed primary received from it last
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

// One more in the last but one byte, 31 less in the last: the same key.
std::string name_sharing_the_key(std::string name) {
    name[name.size() - 2] = static_cast<char>(name[name.size() - 2] + 1);
    name[name.size() - 1] = static_cast<char>(name[name.size() - 1] - 31);
    return name;
}

double idle_wakeups_per_s(const std::vector<pid_t>& pids) {
    std::this_thread::sleep_for(300ms);  // let start-up settle
    long before = 0;
    for (const pid_t pid : pids) before += voluntary_switches(pid);
    std::this_thread::sleep_for(kIdleWindow);
    long after = 0;
    for (const pid_t pid : pids) after += voluntary_switches(pid);
    return static_cast<double>(after - before) / std::chrono::duration<double>(kIdleWindow).count();
}

double measure_idle_wakeups_over_a_stale_queue(const Receiver& receiver) {
    BenchApp app;
    leave_a_killed_primarys_queue(app.name());
    Primary primary = start_primary(receiver, app.name());
    return idle_wakeups_per_s({primary.process->pid()});
}

double measure_idle_wakeups_with_a_shared_key(const Receiver& receiver) {
    BenchApp app;
    const std::string other = name_sharing_the_key(app.name() + "zz");
    Primary owner = start_primary(receiver, app.name() + "zz");
    Primary sharer = start_primary(receiver, other);
    const double wakeups = idle_wakeups_per_s({owner.process->pid(), sharer.process->pid()});
    return wakeups;
}

struct Burst {
    double per_s;
    double lost;
};

// The senders start, initialise, and wait; all of them send at once.
Burst measure_burst(const Receiver& receiver) {
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    std::vector<std::unique_ptr<Process>> senders;
    for (int i = 0; i < kBurstSenders; ++i) {
        senders.push_back(std::make_unique<Process>(
            std::vector<std::string>{LK_BENCH_SECONDARY, app.name(), std::to_string(kBurstRequests),
                                     "--after-eof"},
            true));
        if (senders.back()->read_line() != "ready") throw std::runtime_error("sender did not start");
    }
    const long long started = monotonic_ns();
    for (auto& sender : senders) sender->close_stdin();
    for (auto& sender : senders) sender->wait();
    const long long expected = kBurstSenders * kBurstRequests;
    const Delivery d = wait_for_deliveries(*primary.process, expected);
    const double seconds = static_cast<double>(d.last_ns - started) / 1e9;
    return {d.delivered > 0 ? static_cast<double>(d.delivered) / seconds : 0,
            static_cast<double>(expected - d.delivered)};
}

struct Memory {
    double bare_kib, primary_kib;
};

// Peak resident memory of a live process. (A child's ru_maxrss would count
// the parent's memory it ran in before exec.)
double peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    }
    throw std::runtime_error("no VmHWM");
}

Memory measure_idle_memory(const Receiver& receiver) {
    Process bare({LK_BENCH_NOTHING, "--idle"}, true);
    BenchApp app;
    Primary primary = start_primary(receiver, app.name());
    std::this_thread::sleep_for(500ms);
    const Memory memory{peak_rss_kib(bare.pid()), peak_rss_kib(primary.process->pid())};
    bare.close_stdin();
    bare.wait();
    return memory;
}

// --- Output ---

std::string format(const std::vector<double>& trials, int precision) {
    if (trials.empty()) return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f .. %.*f]", precision, median(trials), precision,
                  *std::min_element(trials.begin(), trials.end()), precision,
                  *std::max_element(trials.begin(), trials.end()));
    return text;
}

// Rows are figures, columns are the kinds of primary; each cell collects
// one value per trial.
class Table {
public:
    void add(const std::string& row, const std::string& column, double value, int precision = 3) {
        if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) rows_.push_back(row);
        if (std::find(columns_.begin(), columns_.end(), column) == columns_.end()) columns_.push_back(column);
        cells_[row][column].push_back(value);
        precision_[row] = precision;
    }

    void print() const {
        std::printf("%-40s", "");
        for (const auto& c : columns_) std::printf("  %-28s", c.c_str());
        std::printf("\n");
        for (const auto& row : rows_) {
            std::printf("%-40s", row.c_str());
            const auto& cells = cells_.at(row);
            for (const auto& c : columns_) {
                const auto it = cells.find(c);
                std::printf("  %-28s", it == cells.end() ? "-" : format(it->second, precision_.at(row)).c_str());
            }
            std::printf("\n");
        }
    }

private:
    std::vector<std::string> columns_;
    std::vector<std::string> rows_;
    std::map<std::string, std::map<std::string, std::vector<double>>> cells_;
    std::map<std::string, int> precision_;
};

int trials_from(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--trials") == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return 5;
}

void measure_primary(const Receiver& r, double bare_ms, Table& table) {
    std::fprintf(stderr, "  %s\n", r.label.c_str());
    ::setenv("LONEKEEP_TRANSPORT", r.transport.c_str(), 1);
    const Latency delivery_floor = measure_floor(r, "deliver");
    const Latency latency = measure_latency(r);
    table.add("delivery p50 (ms)", r.label, latency.p50_ms);
    table.add("delivery p99 (ms)", r.label, latency.p99_ms);
    table.add("floor: bare delivery p50 (ms)", r.label, delivery_floor.p50_ms);
    table.add("floor: bare delivery p99 (ms)", r.label, delivery_floor.p99_ms);
    table.add("delivery p50 / floor", r.label, latency.p50_ms / delivery_floor.p50_ms, 2);
    table.add("delivery p99 / floor", r.label, latency.p99_ms / delivery_floor.p99_ms, 2);
    // The library's receiver hands each request to its dispatcher thread.
    table.add("floor + thread hand-off: delivery p50", r.label, measure_floor(r, "deliver-handoff").p50_ms);
    const Latency round_trip_floor = measure_floor(r, "answer");
    const Latency round_trip = measure_round_trip(r);
    table.add("answer round trip p50 (ms)", r.label, round_trip.p50_ms);
    table.add("answer round trip p99 (ms)", r.label, round_trip.p99_ms);
    table.add("floor: bare round trip p50 (ms)", r.label, round_trip_floor.p50_ms);
    table.add("floor: bare round trip p99 (ms)", r.label, round_trip_floor.p99_ms);
    table.add("round trip p50 / floor", r.label, round_trip.p50_ms / round_trip_floor.p50_ms, 2);
    table.add("round trip p99 / floor", r.label, round_trip.p99_ms / round_trip_floor.p99_ms, 2);
    // Over the queue a waiting send listens for its answer on a socket of its own.
    if (r.transport == "sysv") {
        table.add("floor + answer socket: round trip p50", r.label, measure_floor(r, "answer-socket").p50_ms);
    }
    const double init_ms = measure_init_ms(r);
    table.add("LK_init in a primary (ms)", r.label, init_ms);
    table.add("LK_init in a primary / bare process", r.label, init_ms / bare_ms);
    table.add("idle primary wake-ups per s", r.label, measure_idle_wakeups_per_s(r), 1);
    const Burst burst = measure_burst(r);
    table.add("burst 4x500: requests per s", r.label, burst.per_s, 0);
    table.add("burst 4x500: requests lost", r.label, burst.lost, 0);
    const Memory memory = measure_idle_memory(r);
    table.add("idle primary peak RSS / bare process", r.label, memory.primary_kib / memory.bare_kib);
    table.add("idle primary peak RSS (KiB)", r.label, memory.primary_kib, 0);
}

// A display for the Tk primaries: $DISPLAY, or a private Xvfb kept running
// until the benchmark ends. Empty when there is neither.
std::string display_for_tk(std::unique_ptr<Process>& xvfb) {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') return display;
    try {
        // -displayfd 1: Xvfb writes the display number it picked to our pipe.
        // -noreset: it would otherwise reset whenever its last client left.
        xvfb = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"}, true);
        const std::string display = ":" + xvfb->read_line();
        ::setenv("DISPLAY", display.c_str(), 1);
        return display;
    } catch (const std::exception&) {
        xvfb.reset();
        return "";
    }
}

void run(int trials) {
    std::vector<Receiver> receivers{
        {"C, blocking receiver", {LK_BENCH_PRIMARY}},
        {"C, loop thread in poll", {LK_BENCH_PRIMARY, "--loop"}},
        // The transport of Flatpak and Snap sandboxes, here outside one.
        {"C, blocking receiver, socket", {LK_BENCH_PRIMARY}, "socket"},
    };
#ifdef LK_BENCH_PYTHON
    ::setenv("PYTHONPATH", LK_BENCH_PYTHONPATH, 1);
    receivers.push_back({"Python, blocking receiver", {LK_BENCH_PYTHON, LK_BENCH_PYTHON_PRIMARY}});
    std::unique_ptr<Process> xvfb;
    if (!display_for_tk(xvfb).empty()) {
        receivers.push_back({"Tk, 50 ms timer (old example)", {LK_BENCH_PYTHON, LK_BENCH_TK_PRIMARY, "timer"}});
        receivers.push_back({"Tk, file handler", {LK_BENCH_PYTHON, LK_BENCH_TK_PRIMARY, "filehandler"}});
    } else {
        std::fprintf(stderr, "no DISPLAY and no Xvfb: the Tk primaries are left out\n");
    }
#endif
    Table table;
    for (int t = 0; t < trials; ++t) {
        std::fprintf(stderr, "trial %d of %d...\n", t + 1, trials);
        const auto& first = receivers.front();
        ::setenv("LONEKEEP_TRANSPORT", first.transport.c_str(), 1);
        const ProcessCost cost = measure_secondary_process(first);
        table.add("bare process wall time (ms)", first.label, cost.bare_ms);
        table.add("C secondary process / bare process", first.label, cost.secondary_ms / cost.bare_ms);
        table.add("C secondary process / /bin/true", first.label, cost.secondary_ms / cost.true_ms);
        table.add("C secondary: library's own work (ms)", first.label, measure_library_work_ms(first));
#ifdef LK_BENCH_PYTHON
        const PythonCost python = measure_python_secondary(first);
        table.add("python3 -c pass wall time (ms)", first.label, python.bare_ms, 1);
        table.add("Python secondary / python3 -c pass", first.label, python.secondary_ms / python.bare_ms);
#endif
        for (const auto& r : receivers) measure_primary(r, cost.bare_ms, table);
        ::setenv("LONEKEEP_TRANSPORT", first.transport.c_str(), 1);
        table.add("idle primary wake-ups per s, over a killed primary's queue", first.label,
                  measure_idle_wakeups_over_a_stale_queue(first), 1);
        table.add("idle primaries wake-ups per s, two names sharing a key", first.label,
                  measure_idle_wakeups_with_a_shared_key(first), 1);
    }
    std::printf("Lonekeep benchmark: %d trials; median [lowest .. highest trial]\n", trials);
    table.print();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(trials_from(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lonekeep_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
