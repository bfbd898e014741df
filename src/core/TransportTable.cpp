// The chooser every platform shares: it reads the platform's transport table.
#include <cstdlib>

#include "Transport.h"

namespace {

const TransportRow* requested_row() {
    const char* const requested = std::getenv("LONEKEEP_TRANSPORT");
    // Unset and unknown names both give null, which leaves the choice to the table's order.
    return requested != nullptr ? find_transport_row(requested) : nullptr;
}

}  // namespace

const TransportRow* find_transport_row(const std::string& kind) {
    for (const TransportRow& row : transport_table()) {
        if (kind == row.kind) return &row;
    }
    return nullptr;
}

const TransportRow& chosen_transport_row(const char* app_name) {
    // Dereferenced unchecked: each transport's kind() must equal the kind of a row in the table.
    return *find_transport_row(choose_transport(app_name).kind());
}

const Transport& choose_transport(const char* app_name) {
    if (const TransportRow* row = requested_row()) {
        // A requested transport that cannot be had is no error; the search goes on below.
        if (const Transport* transport = row->select(app_name, true)) return *transport;
    }
    const std::vector<TransportRow>& table = transport_table();
    for (const TransportRow& row : table) {
        if (const Transport* transport = row.select(app_name, false)) return *transport;
    }
    // Reached when every row declined unasked; the last must then give a transport when requested.
    return *table.back().select(app_name, true);
}
