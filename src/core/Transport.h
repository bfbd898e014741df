// Internal to Lonekeep, not API: a transport, the one bundle of everything
// that depends on how the instances of a name find each other: where they
// meet (the lock that elects the primary), how a request travels to the
// primary, how its answer comes back, and how a waiting secondary knows that
// its primary still lives. Each platform lists its transports in one table
// (transport_table, in its Transport.cpp); the front and the tool choose one
// at run time with choose_transport and use it only through this interface
// and the base classes it makes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AppInstance.h"
#include "IPCWatcher.h"
#include "Outcome.h"

// What a look at a name's meeting place found. Looking takes part in
// nothing: no lock is tried, nothing is created or removed, so a look can
// never make a launch starting at that moment believe it is secondary.
struct PrimaryProbe {
    enum class Lock {
        missing,     // nothing there: no primary ever ran, or it released
        unreadable,  // there, but this user cannot look at it
        other_user,  // another user's: no instance of this user holds it
        free,        // there and held by nobody
        held,        // a primary holds it
        not_a_file,  // a link, a fifo or anything but a regular file: nobody's lock
    };
    Lock lock = Lock::missing;
    // Where the lock is, as a user would look for it (a path).
    std::string lock_place;
    // One line on the lock, for lonekeep status: its place and state.
    std::string lock_text;
    // Whether the primary's request channel is there and trusted: a request
    // sent now would reach it.
    bool channel_ready = false;
    // What the channel is called in lonekeep status, and one line on it.
    std::string channel_name;
    std::string channel_text;
    // When requests wait in the channel and the primary has not read one
    // for seconds (stopped, or held up by a callback): how many, since
    // when. Empty while it reads, or where the transport cannot tell.
    std::string unread_text;
};

class Transport {
public:
    virtual ~Transport() = default;

    // The transport's name, its row's kind: "sysv" or "socket" on Linux,
    // "win32" on Windows.
    virtual const char* kind() const = 0;
    // Where the instances of app_name meet under this transport, for
    // lonekeep status: the folder of the lock, for instance.
    virtual std::string scope(const std::string& app_name) const = 0;
    // The instance object: it takes the lock at init and tells who is primary.
    virtual std::unique_ptr<AppInstance> make_instance() const = 0;
    // How requests travel and answers return: the primary's receiver and a
    // secondary's sends, for app_name (which the watcher keeps by pointer).
    virtual std::unique_ptr<IPCWatcher> make_watcher(const char* app_name) const = 0;
    // Whether a primary of app_name runs and can be reached, found without
    // becoming one (for the command-line tool).
    virtual PrimaryProbe probe(const std::string& app_name) const = 0;
};

// One row of a platform's transport table: what the chooser, `lonekeep
// status` and the tests know of a transport. Adding a transport is one row,
// its folder, and its tests.
struct TransportRow {
    // Its name: Transport::kind(), and the value of LONEKEEP_TRANSPORT that
    // asks for it (the tests run one behaviour over each row this way).
    const char* kind;
    // When the chooser takes it unasked, in words.
    const char* applies;
    // What the instances of a name leave behind under it, in words.
    const char* leaves_behind;
    // The transport when it applies to app_name in this process (requested:
    // asked for by LONEKEEP_TRANSPORT, whenever it can be had); null when
    // it does not apply or cannot be had. Lives as long as the process.
    const Transport* (*select)(const char* app_name, bool requested);
    // Where the lock of app_name lives under it (a path, an object's name).
    std::string (*lock_place)(const std::string& app_name);
    // Removes what the instances of app_name left behind under it, for
    // tests and tools that clean up once none of them runs.
    void (*remove_leftovers)(const std::string& app_name);
};

// This platform's transports, in the order the chooser tries them unasked;
// the last row always applies.
const std::vector<TransportRow>& transport_table();
// The row of kind, or null.
const TransportRow* find_transport_row(const std::string& kind);

// The transport for app_name in this process: the row LONEKEEP_TRANSPORT
// names, when it can be had, else the first row of transport_table that
// applies. Lives as long as the process.
const Transport& choose_transport(const char* app_name);
// The row of the transport choose_transport gives app_name.
const TransportRow& chosen_transport_row(const char* app_name);

// Why choose_transport gives app_name a transport other than the one its
// launches would meet in by default (another user's file at the usual
// place, say): one line for lonekeep status, or "" when nothing is amiss.
std::string transport_choice_reason(const char* app_name);

// The transport that reaches from outside the instances of the Flatpak app
// app_id, whose launches meet in the app's runtime folder
// ($XDG_RUNTIME_DIR/app/<app_id> on the host), for the command-line tool.
// Creates nothing. Why there is none otherwise: no such folder or not this
// user's alone, or a platform without Flatpak.
lk_core::Outcome<std::unique_ptr<Transport>> flatpak_app_transport(const std::string& app_id);
