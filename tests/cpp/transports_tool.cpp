// lk_transports: the platform's transport table for the Python tests, which
// read it here instead of keeping a list of their own.
//   lk_transports             each row's kind, one a line
//   lk_transports lock NAME   where NAME's lock lives under the transport
//                             this process chooses (LONEKEEP_TRANSPORT too)
//   lk_transports ready NAME  status 0 when that transport's request channel
//                             for NAME is there and trusted, else 1
//   lk_transports clean NAME  removes what NAME's instances left behind under
//                             every transport
#include <cstdio>
#include <string>

#include "Transport.h"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        for (const TransportRow& row : transport_table()) std::printf("%s\n", row.kind);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: lk_transports [lock|ready|clean NAME]\n");
        return 2;
    }
    const std::string name = argv[2];
    if (command == "lock") {
        std::printf("%s\n", chosen_transport_row(name.c_str()).lock_place(name).c_str());
        return 0;
    }
    if (command == "ready") return choose_transport(name.c_str()).probe(name).channel_ready ? 0 : 1;
    if (command == "clean") {
        for (const TransportRow& row : transport_table()) row.remove_leftovers(name);
        return 0;
    }
    std::fprintf(stderr, "lk_transports: unknown command '%s'\n", command.c_str());
    return 2;
}
