// The transport of Windows, the one every name uses.
#include "Transport.h"

#include "PipeTransport.h"

const Transport& choose_transport(const char*) {
    static const PipeTransport pipe;
    return pipe;
}

// Every name meets over the pipe of this user's session: nothing to explain.
std::string transport_choice_reason(const char*) { return ""; }

std::unique_ptr<Transport> flatpak_app_transport(const std::string&, std::string& why) {
    why = "Flatpak apps run on Linux only";
    return nullptr;
}
