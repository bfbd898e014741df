// The transports of Linux, and which one a name uses.
#include "Transport.h"

#include <cstdlib>
#include <cstring>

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
    // The socket transport's choice goes here: inside a Flatpak or Snap
    // sandbox, or when transport_requested("socket"), return it.
    return sysv;
}
