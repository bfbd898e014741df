// The transports of Linux, and which one a name uses.
#include "Transport.h"

#include <cstdlib>
#include <cstring>

#include "SocketTransport.h"
#include "SysvTransport.h"

namespace {

// LONEKEEP_TRANSPORT=sysv|socket overrides the choice, so that the tests can
// run one behaviour over each transport.
bool transport_requested(const char* kind) {
    const char* const requested = std::getenv("LONEKEEP_TRANSPORT");
    return requested != nullptr && std::strcmp(requested, kind) == 0;
}

}  // namespace

const Transport& choose_transport(const char* app_name) {
    (void)app_name;
    static const SysvTransport sysv;
    if (transport_requested("sysv")) return sysv;
    // Inside a Flatpak or Snap sandbox the launches of an app share neither
    // /tmp nor System V IPC, nor always a network or PID namespace.
    if (const Transport* socket = socket_transport_if_needed(transport_requested("socket"))) return *socket;
    return sysv;
}
