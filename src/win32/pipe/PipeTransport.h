// Internal to Lonekeep, not API: the transport of Windows. Instances meet at
// a named mutex of the user in the session (WindowsAppInstance); requests
// travel over the name's message-mode pipe (WindowsIPCWatcher); an answer
// comes back over the connection its request came on, which also tells the
// waiting secondary that the primary lives: it breaks when the primary dies.
#pragma once

#include "Transport.h"

class PipeTransport : public Transport {
public:
    const char* kind() const override;
    std::string scope(const std::string& app_name) const override;
    std::unique_ptr<AppInstance> make_instance() const override;
    std::unique_ptr<IPCWatcher> make_watcher(const char* app_name) const override;
    PrimaryProbe probe(const std::string& app_name) const override;

    // The row's lock place (the mutex's name) and clean-up: nothing to
    // remove, the system ends the mutex and the pipe with their last handle.
    static std::string lock_place(const std::string& app_name);
    static void remove_leftovers(const std::string& app_name);
};
