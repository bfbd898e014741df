// A Lonekeep instance in a process of its own, driven by arguments, so tests
// can play primary and secondary with real processes.
//
//   lk_peer NAME [--quit-immediate] [--listen HANDLE]... [--send HANDLE DATA]...
//           [--listen-after-ms N HANDLE]
//           [--burst HANDLE TAG COUNT [--every-ms N]] [--hold] [--slow-ms N]
//           [--exit-on HANDLE] [--throw-on HANDLE] [--no-release]
//           [--wait-for-main-on HANDLE]
//           [--reply PREFIX] [--defer-ms N] [--wait HANDLE DATA TIMEOUT_MS]...
//           [--activate TIMEOUT_MS]
//
// The same program on every platform (lk_peer.exe on Windows), its
// arguments and output in UTF-8 on both.
//
// Prints one line per event on stdout: "role primary|secondary", "pid N",
// "ready", "got HANDLE DATA" ("busy HANDLE DATA" first with --slow-ms),
// "on-quit", "released". With --hold it waits for its stdin to close before
// it releases the library.
// Answers: a primary with --reply answers each request with PREFIX followed
// by its data (without: no text); with --defer-ms it defers every answer and
// gives it from another thread N ms later. --wait sends a request and waits
// for its answer, then prints "answer OUTCOME TEXT" (TEXT "<none>" for no
// text) and "answer-ms MS", the time the call took. --burst sends COUNT
// requests "TAG 0" to "TAG COUNT-1", N ms apart, and prints
// "sent TAG I NS" after each, NS being the CLOCK_MONOTONIC time in
// nanoseconds at which that send began. --activate asks the primary to
// come to the front and prints "activated OUTCOME".
// --listen-after-ms registers HANDLE N ms after the others, so that a
// request for it can come first.
//
// --exit-on HANDLE registers a callback that prints "exiting" and calls
// exit(0). --throw-on HANDLE registers one that throws std::runtime_error
// with the request's data as what(), or an int when the data is "int".
// --wait-for-main-on HANDLE registers one that prints "waiting for main"
// and then waits for the main thread, which never answers (as a callback
// that hands work to a main loop and waits for it does while main returns).
// --no-release returns from main without LK_release; a callback that runs
// after the program's globals were destroyed then ends the process with
// status 7.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Lonekeep.h"
#include "monotonic_clock.h"
#include "peer_arguments.h"
#include "utf8.h"
#include "utils.h"

namespace {

int g_slow_ms = 0;
int g_defer_ms = 0;
bool g_reply = false;
std::string g_reply_prefix;

// Set by the destructor of a global built before LK_init; a plain bool, so
// it outlives every destructor.
bool g_globals_destroyed = false;

struct GlobalWithDestructor {
    std::string text = "alive";
    ~GlobalWithDestructor() { g_globals_destroyed = true; }
} g_global;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::wstring reply_text(const IPCMsgData* request) {
    std::wstring text;
    lk_utf8::decode(g_reply_prefix, text);
    if (request->msg_data != nullptr) text += request->msg_data;
    return text;
}

void answer_later(long ticket, std::wstring text) {
    std::thread([ticket, text = std::move(text)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_defer_ms));
        LK_reply_to(ticket, g_reply ? text.c_str() : nullptr);
        say("replied " + std::to_string(ticket));
    }).detach();
}

void on_request(const IPCMsgData* request) {
    if (g_slow_ms > 0) {
        say(std::string("busy ") + request->msg_handle + " " +
            public_platform_wchar_to_utf8_string(request->msg_data));
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms));
    }
    if (g_globals_destroyed) std::_Exit(7);
    (void)g_global.text.size();
    say(std::string("got ") + request->msg_handle + " " + public_platform_wchar_to_utf8_string(request->msg_data));
    if (g_defer_ms > 0) {
        answer_later(LK_defer_reply(), reply_text(request));
    } else if (g_reply) {
        LK_reply(reply_text(request).c_str());
    }
}

void on_quit() { say("on-quit"); }

void exit_on_request(const IPCMsgData*) {
    say("exiting");
    std::exit(0);
}

// Never destroyed: the waiting callback may outlive every global.
std::mutex& main_thread_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::condition_variable& main_thread_answered() {
    static auto* answered = new std::condition_variable;
    return *answered;
}

void wait_for_main_on_request(const IPCMsgData*) {
    say("waiting for main");
    std::unique_lock<std::mutex> lock(main_thread_mutex());
    main_thread_answered().wait(lock, [] { return false; });
}

void throw_on_request(const IPCMsgData* request) {
    const std::string data = public_platform_wchar_to_utf8_string(request->msg_data);
    if (data == "int") throw 42;
    throw std::runtime_error(data);
}

struct Burst {
    std::string handle;
    std::string tag;
    int count = 0;
    int every_ms = 0;
};

void send_text(const std::string& handle, const std::string& data) {
    std::wstring wide;
    lk_utf8::decode(data, wide);  // arguments are the tests' own UTF-8
    IPCMsgData request{handle.c_str(), wide.c_str()};
    LK_send_msg_request(&request);
}

struct Wait {
    std::string handle;
    std::string data;
    int timeout_ms = -1;
};

void send_and_wait(const Wait& wait) {
    std::wstring wide;
    lk_utf8::decode(wait.data, wide);
    IPCMsgData request{wait.handle.c_str(), wide.c_str()};
    wchar_t* reply = nullptr;
    const auto began = std::chrono::steady_clock::now();
    const int outcome = LK_send_msg_request_wait(&request, wait.timeout_ms, &reply);
    const auto took = std::chrono::steady_clock::now() - began;
    say("answer " + std::to_string(outcome) + " " +
        (reply ? public_platform_wchar_to_utf8_string(reply) : std::string("<none>")));
    say("answer-ms " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    LK_free_reply(reply);
}

void send_burst(const Burst& burst) {
    for (int i = 0; i < burst.count; ++i) {
        const std::string data = burst.tag + " " + std::to_string(i);
        const long long began = lktest::monotonic_ns();
        send_text(burst.handle, data);
        say("sent " + data + " " + std::to_string(began));
        if (burst.every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(burst.every_ms));
    }
}

}  // namespace

int main(int original_argc, char** original_argv) {
    lktest::Utf8Arguments arguments(original_argc, original_argv);
    const int argc = arguments.argc();
    char** const argv = arguments.argv();
    if (argc < 2) {
        std::fprintf(stderr, "usage: lk_peer NAME [options]\n");
        return 2;
    }
    const char* name = argv[1];
    bool quit_immediate = false, hold = false, release = true;
    std::vector<std::string> listen;
    std::vector<std::pair<std::string, IPCMsgCallback>> special;
    std::vector<std::pair<std::string, std::string>> sends;
    Burst burst;
    std::vector<Wait> waits;
    std::optional<int> activate_timeout_ms;
    int listen_after_ms = 0;
    std::string listen_after;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quit-immediate") quit_immediate = true;
        else if (arg == "--hold") hold = true;
        else if (arg == "--no-release") release = false;
        else if (arg == "--exit-on" && i + 1 < argc) special.emplace_back(argv[++i], exit_on_request);
        else if (arg == "--throw-on" && i + 1 < argc) special.emplace_back(argv[++i], throw_on_request);
        else if (arg == "--wait-for-main-on" && i + 1 < argc) special.emplace_back(argv[++i], wait_for_main_on_request);
        else if (arg == "--listen" && i + 1 < argc) listen.emplace_back(argv[++i]);
        else if (arg == "--slow-ms" && i + 1 < argc) g_slow_ms = std::atoi(argv[++i]);
        else if (arg == "--every-ms" && i + 1 < argc) burst.every_ms = std::atoi(argv[++i]);
        else if (arg == "--defer-ms" && i + 1 < argc) g_defer_ms = std::atoi(argv[++i]);
        else if (arg == "--activate" && i + 1 < argc) activate_timeout_ms = std::atoi(argv[++i]);
        else if (arg == "--listen-after-ms" && i + 2 < argc) {
            listen_after_ms = std::atoi(argv[++i]);
            listen_after = argv[++i];
        } else if (arg == "--reply" && i + 1 < argc) {
            g_reply = true;
            g_reply_prefix = argv[++i];
        } else if (arg == "--wait" && i + 3 < argc) {
            waits.push_back({argv[i + 1], argv[i + 2], std::atoi(argv[i + 3])});
            i += 3;
        }
        else if (arg == "--burst" && i + 3 < argc) {
            burst.handle = argv[i + 1];
            burst.tag = argv[i + 2];
            burst.count = std::atoi(argv[i + 3]);
            i += 3;
        } else if (arg == "--send" && i + 2 < argc) {
            sends.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "lk_peer: bad argument %s\n", arg.c_str());
            return 2;
        }
    }

    LK_init(name, on_quit, quit_immediate);
    say(LK_is_primary_instance() ? "role primary" : "role secondary");
    say("pid " + std::to_string(LK_get_process_id()));

    for (const auto& handle : listen) special.emplace_back(handle, on_request);
    std::vector<IPCMsg> records(special.size() + 1);
    for (size_t i = 0; i < special.size(); ++i) {
        LK_create_IPCMsg(&records[i], special[i].first.c_str(), special[i].second);
        LK_register_msg(&records[i]);
    }
    if (!listen_after.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(listen_after_ms));
        LK_create_IPCMsg(&records.back(), listen_after.c_str(), on_request);
        LK_register_msg(&records.back());
    }
    for (const auto& [handle, data] : sends) send_text(handle, data);
    say("ready");
    for (const Wait& wait : waits) send_and_wait(wait);
    send_burst(burst);
    if (activate_timeout_ms) say("activated " + std::to_string(LK_activate_primary(*activate_timeout_ms)));

    if (hold) {
        while (std::fgetc(stdin) != EOF) {
        }
    }
    if (!release) return 0;
    LK_release();
    say("released");
    return 0;
}
