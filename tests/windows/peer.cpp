// The peer role: a Lonekeep instance in a process of its own, driven by
// arguments, so the tests play primary and secondary with real processes.
//
//   --helper=peer NAME [--listen HANDLE]... [--listen-after-ms N HANDLE]
//                 [--reply PREFIX] [--defer-ms N] [--hold]
//                 [--send HANDLE DATA]... [--burst HANDLE TAG COUNT]
//                 [--wait HANDLE DATA TIMEOUT_MS] [--exit-on HANDLE]
//                 [--throw-on HANDLE] [--no-release]
//
// Prints one line per event: "role primary|secondary", "pid N", "ready",
// "got HANDLE DATA", "answer OUTCOME TEXT" (TEXT "<none>" for no text),
// "answer-ms MS", "sent TAG I", "released". DATA arguments starting "hex:"
// carry UTF-8 bytes in hex, beyond what the command line's code page holds;
// texts are printed as UTF-8. With --hold the peer waits for its standard
// input to close before it releases the library. A primary with --reply
// answers each request with PREFIX and the data; with --defer-ms it defers
// each answer and gives it from another thread N ms later.
// --exit-on HANDLE registers a callback that prints "exiting" and calls
// exit(0); --throw-on HANDLE one that throws std::runtime_error with the
// request's data. --no-release returns from main without LK_release; a
// callback that runs after the program's globals were destroyed ends the
// process with status 7.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Lonekeep.h"
#include "harness.h"
#include "utf8.h"

namespace {

struct PeerOptions {
    std::string name;
    std::vector<std::string> listen;
    int listen_after_ms = -1;
    std::string listen_after;
    bool reply = false;
    std::string reply_prefix;
    int defer_ms = 0;
    bool hold = false;
    std::vector<std::pair<std::string, std::string>> sends;
    std::string burst_handle, burst_tag;
    int burst_count = 0;
    std::string wait_handle, wait_data;
    int wait_timeout_ms = -1;
    int activate_timeout_ms = -2;  // -2: no activation asked for
    std::string exit_on;
    std::string throw_on;
    bool release = true;
};

PeerOptions g_options;

// Set by the destructor of a global built before LK_init; a plain bool, so
// it outlives every destructor.
bool g_globals_destroyed = false;

struct GlobalWithDestructor {
    ~GlobalWithDestructor() { g_globals_destroyed = true; }
} g_global;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string text_argument(const std::string& arg) { return arg.rfind("hex:", 0) == 0 ? lkwin::from_hex(arg.substr(4)) : arg; }

std::wstring wide_text(const std::string& utf8) {
    std::wstring out;
    lk_utf8::decode(utf8, out);
    return out;
}

std::string utf8_text(const wchar_t* text) {
    std::string out;
    if (text != nullptr) lk_utf8::encode(text, out, lk_utf8::Flawed::replace);
    return out;
}

void on_request(const IPCMsgData* request) {
    if (g_globals_destroyed) ::_exit(7);
    say(std::string("got ") + request->msg_handle + " " + utf8_text(request->msg_data));
    const std::wstring answer = wide_text(g_options.reply_prefix) + (request->msg_data ? request->msg_data : L"");
    if (g_options.defer_ms > 0) {
        const long ticket = LK_defer_reply();
        std::thread([ticket, answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_options.defer_ms));
            LK_reply_to(ticket, g_options.reply ? answer.c_str() : nullptr);
        }).detach();
    } else if (g_options.reply) {
        LK_reply(answer.c_str());
    }
}

void exit_on_request(const IPCMsgData*) {
    say("exiting");
    std::exit(0);
}

void throw_on_request(const IPCMsgData* request) { throw std::runtime_error(utf8_text(request->msg_data)); }

void register_handle(const std::string& handle, IPCMsgCallback callback = on_request) {
    auto* msg = new IPCMsg;  // registrations live as long as the process
    LK_create_IPCMsg(msg, (new std::string(handle))->c_str(), callback);
    LK_register_msg(msg);
}

void send_text(const std::string& handle, const std::string& data) {
    const std::wstring text = wide_text(data);
    IPCMsgData request{handle.c_str(), text.c_str()};
    LK_send_msg_request(&request);
}

void send_and_wait() {
    const std::wstring text = wide_text(g_options.wait_data);
    IPCMsgData request{g_options.wait_handle.c_str(), text.c_str()};
    wchar_t* reply = nullptr;
    const auto began = std::chrono::steady_clock::now();
    const int outcome = LK_send_msg_request_wait(&request, g_options.wait_timeout_ms, &reply);
    const auto took = std::chrono::steady_clock::now() - began;
    say("answer " + std::to_string(outcome) + " " + (reply ? utf8_text(reply) : std::string("<none>")));
    say("answer-ms " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    LK_free_reply(reply);
}

PeerOptions parse(const std::vector<std::string>& args) {
    PeerOptions options;
    options.name = args.at(0);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--listen") {
            options.listen.push_back(args.at(++i));
        } else if (option == "--listen-after-ms") {
            options.listen_after_ms = std::stoi(args.at(++i));
            options.listen_after = args.at(++i);
        } else if (option == "--reply") {
            options.reply = true;
            options.reply_prefix = text_argument(args.at(++i));
        } else if (option == "--defer-ms") {
            options.defer_ms = std::stoi(args.at(++i));
        } else if (option == "--hold") {
            options.hold = true;
        } else if (option == "--send") {
            const std::string handle = args.at(++i);
            options.sends.emplace_back(handle, text_argument(args.at(++i)));
        } else if (option == "--burst") {
            options.burst_handle = args.at(++i);
            options.burst_tag = args.at(++i);
            options.burst_count = std::stoi(args.at(++i));
        } else if (option == "--wait") {
            options.wait_handle = args.at(++i);
            options.wait_data = text_argument(args.at(++i));
            options.wait_timeout_ms = std::stoi(args.at(++i));
        } else if (option == "--activate") {
            options.activate_timeout_ms = std::stoi(args.at(++i));
        } else if (option == "--exit-on") {
            options.exit_on = args.at(++i);
        } else if (option == "--throw-on") {
            options.throw_on = args.at(++i);
        } else if (option == "--no-release") {
            options.release = false;
        } else {
            throw std::invalid_argument("unknown peer option " + option);
        }
    }
    return options;
}

void wait_for_input_to_close() {
    char buffer[64];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

int run_peer(const std::vector<std::string>& args) {
    g_options = parse(args);
    LK_init(g_options.name.c_str(), nullptr, false);
    say(std::string("role ") + (LK_is_primary_instance() ? "primary" : "secondary"));
    say("pid " + std::to_string(LK_get_process_id()));
    if (LK_is_primary_instance()) {
        for (const std::string& handle : g_options.listen) register_handle(handle);
        if (!g_options.exit_on.empty()) register_handle(g_options.exit_on, exit_on_request);
        if (!g_options.throw_on.empty()) register_handle(g_options.throw_on, throw_on_request);
        if (g_options.listen_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_options.listen_after_ms));
            register_handle(g_options.listen_after);
        }
    } else {
        for (const auto& [handle, data] : g_options.sends) send_text(handle, data);
        for (int i = 0; i < g_options.burst_count; ++i) {
            send_text(g_options.burst_handle, g_options.burst_tag + " " + std::to_string(i));
            say("sent " + g_options.burst_tag + " " + std::to_string(i));
        }
        if (!g_options.wait_handle.empty()) send_and_wait();
        if (g_options.activate_timeout_ms != -2) {
            say("activated " + std::to_string(LK_activate_primary(g_options.activate_timeout_ms)));
        }
    }
    say("ready");
    if (g_options.hold) wait_for_input_to_close();
    if (!g_options.release) return 0;  // the exit handler releases
    LK_release();
    say("released");
    return 0;
}

const lkwin::HelperRegistration kPeer("peer", run_peer);

}  // namespace
