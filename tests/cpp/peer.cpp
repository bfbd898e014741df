// A Lonekeep instance in a process of its own, driven by arguments, so tests
// can play primary and secondary with real processes.
//
//   lk_peer NAME [--quit-immediate] [--listen HANDLE]... [--send HANDLE DATA]...
//           [--hold] [--slow-ms N]
//
// Prints one line per event on stdout: "role primary|secondary", "pid N",
// "ready", "got HANDLE DATA", "on-quit", "released". With --hold it waits for
// its stdin to close before it releases the library.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Lonekeep.h"
#include "utils.h"

namespace {

int g_slow_ms = 0;

std::wstring widen_utf8(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out += static_cast<wchar_t>(cp);
        i += 1 + extra;
    }
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_request(const IPCMsgData* request) {
    if (g_slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms));
    say(std::string("got ") + request->msg_handle + " " + public_platform_wchar_to_utf8_string(request->msg_data));
}

void on_quit() { say("on-quit"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lk_peer NAME [options]\n");
        return 2;
    }
    const char* name = argv[1];
    bool quit_immediate = false, hold = false;
    std::vector<std::string> listen;
    std::vector<std::pair<std::string, std::string>> sends;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quit-immediate") quit_immediate = true;
        else if (arg == "--hold") hold = true;
        else if (arg == "--listen" && i + 1 < argc) listen.emplace_back(argv[++i]);
        else if (arg == "--slow-ms" && i + 1 < argc) g_slow_ms = std::atoi(argv[++i]);
        else if (arg == "--send" && i + 2 < argc) {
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

    std::vector<IPCMsg> records(listen.size());
    for (size_t i = 0; i < listen.size(); ++i) {
        LK_create_IPCMsg(&records[i], listen[i].c_str(), on_request);
        LK_register_msg(&records[i]);
    }
    for (const auto& [handle, data] : sends) {
        const std::wstring wide = widen_utf8(data);
        IPCMsgData request{handle.c_str(), wide.c_str()};
        LK_send_msg_request(&request);
    }
    say("ready");

    if (hold) {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    LK_release();
    say("released");
    return 0;
}
