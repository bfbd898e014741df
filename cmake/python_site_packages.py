"""Prints where this interpreter keeps compiled modules under the prefix
given as the argument, relative to that prefix (the build's
LONEKEEP_INSTALL_PYTHONDIR).

Debian's python3 reads /usr/lib/python3/dist-packages, which its packages
fill, and /usr/local/lib/python3.X/dist-packages, which its default scheme
names for a prefix of /usr; other interpreters name their folder from the
prefix itself."""

import os
import sys
import sysconfig


def site_packages(prefix):
    schemes = sysconfig.get_scheme_names()
    if "deb_system" in schemes and prefix == "/usr":
        scheme, base = "deb_system", prefix
    elif "posix_local" in schemes and os.path.basename(prefix) == "local":
        scheme, base = "posix_local", os.path.dirname(prefix)
    else:
        scheme, base = "posix_prefix", prefix
    path = sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    print(site_packages(os.path.normpath(sys.argv[1])))
