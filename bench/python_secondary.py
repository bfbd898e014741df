"""A secondary instance for the benchmark, as a Python application is one:

    python3 python_secondary.py NAME

Imports the module, initialises, sends one request "bench" carrying the
CLOCK_MONOTONIC time of its send in nanoseconds, releases and exits.
"""

import sys
import time

import Lonekeep

Lonekeep.LK_init(sys.argv[1], lambda: None, False)
Lonekeep.LK_send_msg_request("bench", str(time.clock_gettime_ns(time.CLOCK_MONOTONIC)))
Lonekeep.LK_release()
