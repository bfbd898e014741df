// Internal to Lonekeep, not API: the primary's side of forwarded launches.
// The launch handler runs as the callback of the request kLaunchHandle, so
// it runs where and when request callbacks do, in order with the requests
// of the same sender; the launch stays open past it until
// LK_launch_finish.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Conversation.h"
#include "LaunchWire.h"
#include "Lonekeep.h"

// One launch taken by the primary, from its handler to its finish.
struct LKLaunch {
    lk_launch::LaunchData data;
    // Sends and the finish take turns; the conversation goes at the finish.
    std::mutex sending;
    std::unique_ptr<lk_launch::Conversation> conversation;
};

namespace lk_launch {

// The id of the launch request's registration: outside the range of
// LK_create_IPCMsg, so no application record shares it.
constexpr int kLaunchMsgId = 1;

// LK_set_launch_handler: keeps the handler (NULL: none) for this and every
// later LK_init; the front registers launch_request_callback for
// kLaunchHandle while one is set.
void set_handler(LKLaunchCallback handler);
LKLaunchCallback handler();

// The callback of kLaunchHandle: takes the launch over the request's
// connection and hands it to the handler.
void launch_request_callback(const IPCMsgData* request);

// LK_launch_print and LK_launch_printerr: text to the secondary's stdout or
// stderr, in parts; waits while the secondary does not read. Harmless once
// the secondary or the release ended the launch.
void print(LKLaunch& launch, Kind stream, const std::string& bytes);
// LK_launch_finish: the exit status (taken modulo 256) to the secondary,
// then the launch is gone.
void finish(LKLaunch* launch, int exit_status);

// A launch its owner let go of unfinished (a binding's handle collected):
// the secondary learns at once that it ended without finishing (-1).
void abandon(LKLaunch* launch);

// LK_release: every launch not finished yet ends for its secondary (-1),
// at once; the handles stay valid until their finish.
void abandon_open_launches();

}  // namespace lk_launch
