// The transports of Linux, and which one a name uses.
#include "Transport.h"

#include "SysvTransport.h"

const Transport& choose_transport(const char* app_name) {
    (void)app_name;
    static const SysvTransport sysv;
    // The socket transport's choice goes here: inside a Flatpak or Snap
    // sandbox, or when the environment variable LONEKEEP_TRANSPORT is
    // "socket", it returns the socket transport (LONEKEEP_TRANSPORT=sysv
    // forces this one).
    return sysv;
}
