// Internal to Lonekeep, not API: what the front's LK_init and LK_release do
// for forwarded launches (Launch.cpp).
#pragma once

// Once this process is the primary, and at LK_set_launch_handler: the launch
// request is registered exactly while a handler is set.
void register_launch_request();
