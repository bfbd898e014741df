// Internal to Lonekeep, not API: the named-pipe transport of Windows. The
// primary's receiver serves the pipe (PipeListener); a secondary connects
// for each request (PipeClient), and one that waits reads the answer from
// the same connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "IPCWatcher.h"
#include "UniqueHandle.h"

namespace lk_pipe {
class PipeListener;
}

class WindowsIPCWatcher : public IPCWatcher {
public:
    // Raises std::system_error when the system has no event to spare.
    explicit WindowsIPCWatcher(const char* name);
    ~WindowsIPCWatcher() override;

    void process_messages() override;

    // The pipe's name for app_name ("" when the user cannot be known).
    static std::wstring pipe_name_for(const char* app_name);

protected:
    // Sets the stop event, which ends every wait of the receiver, and waits
    // a moment for the receiver to close the pipe: a primary that releases
    // must not leave an instance listening when the next primary starts.
    void wake_receiver() override;

private:
    // Creates the pipe's first instance, looking again while the name is
    // taken; false when the receiver stopped first.
    bool claim_pipe(lk_pipe::PipeListener& listener);
    void handle_connection(lk_pipe::PipeListener& listener, UniqueHandle connection);
    // Waits for duration or until stopped; whether the receiver goes on.
    bool pause_receiver(std::chrono::milliseconds duration);
    // A connection to the primary's pipe for one request, or why not.
    lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> open_link(const lk_reply::Deadline& deadline) const;

    std::wstring pipe_name_;
    UniqueHandle stop_event_;
    // Signalled while no receiver serves the pipe.
    UniqueHandle pipe_closed_;
};
