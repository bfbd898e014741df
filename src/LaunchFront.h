// Internal to Lonekeep, not API: what the front's LK_init and LK_release do
// for forwarded launches (Launch.cpp).
#pragma once

#include <string>
#include <vector>

// Once this process is the primary, and at LK_set_launch_handler: the launch
// request is registered exactly while a handler is set.
void register_launch_request();

// LK_forward_launch with the arguments given as bytes already (argv[0]
// included): the Python module hands its own.
int forward_launch(std::vector<std::string> argv, int timeout_ms);
