// Plays both sides of a forwarded launch in its own process.
//
// Primary:   lk_launch_peer NAME --primary [--no-handler]
//   says "role primary", "ready", then one line per launch event ("got
//   note DATA" for each request named "note" too), and holds
//   until its stdin closes (then LK_release, "released"). Its handler obeys
//   the launch's argv[1]:
//     report [STATUS] ...   says "launch argc N", "launch digest D" (of all
//                           arguments), "launch arg I HEX" for the first
//                           eight, "launch cwd HEX", "launch env HEX|<unset>"
//                           for LK_TEST_VALUE and LK_TEST_UNSET; finishes
//                           with STATUS (0)
//     flood BYTES           prints lines "o<n> ..." and "e<n> ..." alternately to
//                           stdout and stderr until BYTES, then finishes 0
//     defer MS STATUS       finishes from another thread after MS ms
//                           ("launch finished" then)
//     hang                  never finishes ("launch taken")
// Secondary: lk_launch_peer NAME --forward TIMEOUT_MS
//              [--generate COUNT SIZE] [--note DATA] -- ARG...
//   sends the request "note" with DATA first (--note), forwards ARG...
//   (argv[0] included) plus the generated arguments and says
//   "launch-result N" last.
// The same program on every platform (lk_launch_peer.exe on Windows), its
// arguments in UTF-8 on both.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lonekeep.h"
#include "launch_digest.h"
#include "peer_arguments.h"

namespace {

std::mutex g_say_mutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_say_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<std::string> launch_args(const LKLaunch* launch) {
    std::vector<std::string> args;
    for (int i = 0; i < LK_launch_argc(launch); ++i) args.emplace_back(LK_launch_argv(launch, i));
    return args;
}

void report_env(const LKLaunch* launch, const char* name) {
    const char* value = LK_launch_getenv(launch, name);
    say(std::string("launch env ") + name + " " + (value ? lktest::hex_of(value) : "<unset>"));
}

void report(LKLaunch* launch, const std::vector<std::string>& args) {
    say("launch argc " + std::to_string(args.size()));
    say("launch digest " + lktest::launch_digest(args));
    for (size_t i = 0; i < args.size() && i < 8; ++i) say("launch arg " + std::to_string(i) + " " + lktest::hex_of(args[i]));
    say("launch cwd " + lktest::hex_of(LK_launch_cwd(launch)));
    report_env(launch, "LK_TEST_VALUE");
    report_env(launch, "LK_TEST_UNSET");
    LK_launch_print(launch, "reported\n");
    LK_launch_finish(launch, args.size() > 2 ? std::atoi(args[2].c_str()) : 0);
}

// Lines of 100 bytes: "o<n> " or "e<n> ", padded with dots.
void flood(LKLaunch* launch, long bytes) {
    for (long n = 0, sent = 0; sent < bytes; ++n, sent += 100) {
        std::string line = (n % 2 == 0 ? "o" : "e") + std::to_string(n) + " ";
        line.resize(99, '.');
        line += '\n';
        (n % 2 == 0 ? LK_launch_print : LK_launch_printerr)(launch, line.c_str());
    }
    LK_launch_finish(launch, 0);
}

void on_launch(LKLaunch* launch) {
    const std::vector<std::string> args = launch_args(launch);
    const std::string command = args.size() > 1 ? args[1] : "report";
    if (command == "flood" && args.size() > 2) {
        flood(launch, std::atol(args[2].c_str()));
    } else if (command == "defer" && args.size() > 3) {
        const int ms = std::atoi(args[2].c_str());
        const int status = std::atoi(args[3].c_str());
        say("launch taken");
        std::thread([launch, ms, status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            LK_launch_print(launch, "finishing\n");
            LK_launch_finish(launch, status);
            say("launch finished");
        }).detach();
    } else if (command == "hang") {
        say("launch taken");
    } else {
        report(launch, args);
    }
}

void on_note(const IPCMsgData* request) {
    std::string data;
    for (const wchar_t* c = request->msg_data; c != nullptr && *c != L'\0'; ++c) data += static_cast<char>(*c);
    say("got note " + data);
}

int run_primary(const char* name, bool handler) {
    LK_init(name, nullptr, false);
    say(LK_is_primary_instance() ? "role primary" : "role secondary");
    static IPCMsg note;
    LK_create_IPCMsg(&note, "note", on_note);
    LK_register_msg(&note);
    if (handler) LK_set_launch_handler(on_launch);
    say("ready");
    while (std::fgetc(stdin) != EOF) {
    }
    LK_release();
    say("released");
    return 0;
}

// note: an ASCII text sent as the request "note" before the launch, or "".
int run_secondary(const char* name, int timeout_ms, std::vector<std::string> args, const std::string& note) {
    LK_init(name, nullptr, false);
    if (!note.empty()) {
        const std::wstring wide(note.begin(), note.end());
        IPCMsgData request{"note", wide.c_str()};
        LK_send_msg_request(&request);
    }
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const int result = LK_forward_launch(static_cast<int>(argv.size()), argv.data(), timeout_ms);
    say("launch-result " + std::to_string(result));
    LK_release();
    return 0;
}

}  // namespace

int main(int original_argc, char** original_argv) {
    lktest::Utf8Arguments arguments(original_argc, original_argv);
    const int argc = arguments.argc();
    char** const argv = arguments.argv();
    if (argc < 3) {
        std::fprintf(stderr, "usage: lk_launch_peer NAME --primary|--forward ...\n");
        return 2;
    }
    const char* name = argv[1];
    if (std::strcmp(argv[2], "--primary") == 0) {
        return run_primary(name, !(argc > 3 && std::strcmp(argv[3], "--no-handler") == 0));
    }
    if (std::strcmp(argv[2], "--forward") != 0 || argc < 4) return 2;
    const int timeout_ms = std::atoi(argv[3]);
    std::vector<std::string> args;
    std::vector<std::string> generated;
    std::string note;
    int i = 4;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--note" && i + 1 < argc) {
            note = argv[++i];
        } else if (option == "--generate" && i + 2 < argc) {
            generated = lktest::generated_args(std::atoi(argv[i + 1]), std::strtoul(argv[i + 2], nullptr, 10));
            i += 2;
        } else {
            return 2;
        }
    }
    for (++i; i < argc; ++i) args.emplace_back(argv[i]);
    args.insert(args.end(), generated.begin(), generated.end());
    return run_secondary(name, timeout_ms, args, note);
}
