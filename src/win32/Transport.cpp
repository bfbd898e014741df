// The transport table of Windows: the pipe, which every name uses.
#include "Transport.h"

#include "PipeTransport.h"

namespace {

const Transport* select_pipe(const char*, bool) {
    static const PipeTransport pipe;
    return &pipe;
}

}  // namespace

const std::vector<TransportRow>& transport_table() {
    static const std::vector<TransportRow> table = {
        {"win32", "always", "nothing: the mutex and the pipe end with the last process that holds them",
         select_pipe, PipeTransport::lock_place, PipeTransport::remove_leftovers},
    };
    return table;
}

// Every name meets over the pipe of this user's session: nothing to explain.
std::string transport_choice_reason(const char*) { return ""; }

lk_core::Outcome<std::unique_ptr<Transport>> flatpak_app_transport(const std::string&) {
    return lk_core::Failed{"Flatpak apps run on Linux only"};
}
