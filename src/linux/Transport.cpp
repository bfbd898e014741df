// The transports of Linux, and which one a name uses.
#include "Transport.h"

#include "SocketTransport.h"
#include "SysvTransport.h"

const Transport& choose_transport(const char* app_name) {
    (void)app_name;
    static const SysvTransport sysv;
    // Inside a Flatpak or Snap sandbox the launches of an app share neither
    // /tmp nor System V IPC; LONEKEEP_TRANSPORT forces either transport.
    if (const Transport* socket = socket_transport_if_needed()) return *socket;
    return sysv;
}
