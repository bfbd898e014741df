// Test fixture, not an example: a primary in loop dispatch on Qt's event
// loop whose "nest" slot runs a nested QEventLoop, as a modal dialog does.
//
//   lk_nested_qt NAME
//
// Prints "ready" once it listens; "nest: begin" when the "nest" request's
// callback starts its nested loop (until "close" comes on stdin), then
// processes what is pending and prints "nest: end"; "ping DATA" for each
// "ping" request. Ends at the end of stdin and prints "stopped".
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>

#include "Lonekeep.h"

namespace {

QEventLoop* g_nested_loop = nullptr;

void on_nest(const IPCMsgData*) {
    std::printf("nest: begin\n");
    QEventLoop nested;
    g_nested_loop = &nested;
    nested.exec();
    g_nested_loop = nullptr;
    QCoreApplication::processEvents();
    std::printf("nest: end\n");
}

void on_ping(const IPCMsgData* request) { std::printf("ping %ls\n", request->msg_data ? request->msg_data : L""); }

// Returns false at the end of stdin, which ends every loop.
bool read_stdin() {
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
    if (got <= 0) {
        if (g_nested_loop) g_nested_loop->quit();
        QCoreApplication::quit();
        return false;
    }
    buffer[got] = '\0';
    if (std::strstr(buffer, "close") && g_nested_loop) g_nested_loop->quit();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lk_nested_qt NAME\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    LK_init(argv[1], nullptr, false);
    if (!LK_is_primary_instance()) return 1;
    static IPCMsg nest_msg, ping_msg;
    LK_create_IPCMsg(&nest_msg, "nest", on_nest);
    LK_register_msg(&nest_msg);
    LK_create_IPCMsg(&ping_msg, "ping", on_ping);
    LK_register_msg(&ping_msg);
    {
        QSocketNotifier dispatch(LK_get_dispatch_fd(), QSocketNotifier::Read);
        QObject::connect(&dispatch, &QSocketNotifier::activated, [] { LK_dispatch_pending(); });
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&input] {
            if (!read_stdin()) input.setEnabled(false);
        });
        std::printf("ready\n");
        app.exec();
    }
    LK_release();
    std::printf("stopped\n");
    return 0;
}
