// The transport of Windows, the one every name uses.
#include "Transport.h"

#include "PipeTransport.h"

const Transport& choose_transport(const char*) {
    static const PipeTransport pipe;
    return pipe;
}
