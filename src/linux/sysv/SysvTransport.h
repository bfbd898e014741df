// Internal to Lonekeep, not API: the System V transport. Instances meet at an
// flock() on /tmp/<name>.lock; requests travel through the name's message
// queue; answers come back over an abstract Unix socket that the waiting
// secondary names in its request; the primary's connection to it, or until
// then its lock, tells the secondary that the primary lives.
#pragma once

#include "Transport.h"

class SysvTransport : public Transport {
public:
    const char* kind() const override;
    std::string scope(const std::string& app_name) const override;
    std::unique_ptr<AppInstance> make_instance() const override;
    std::unique_ptr<IPCWatcher> make_watcher(const char* app_name) const override;
    PrimaryProbe probe(const std::string& app_name) const override;

    // The row's lock place and clean-up: /tmp/<name>.lock and the queue.
    static std::string lock_place(const std::string& app_name);
    static void remove_leftovers(const std::string& app_name);
};
