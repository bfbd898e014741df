/*
 * Finds who holds a file's flock by scanning /proc/locks for the first entry with the same device
 * and inode.
 */
#include "LockHolder.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

std::optional<pid_t> flock_holder(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, type, mode, access, device;
        // In a waiting line the arrow shifts the fields by one, so pid meets a word and extraction
        // fails.
        long pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:2146466 0 EOF"; waiting
        // requests read "1: -> FLOCK ..." and hold nothing.
        if (!(fields >> id >> type >> mode >> access >> pid >> device) || type != "FLOCK") continue;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long inode = 0;
        // Device numbers are hex, the inode decimal: fe:00:2146466 gives major 254, minor 0, inode
        // 2146466.
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3) continue;
        if (dev_major == major(file.st_dev) && dev_minor == minor(file.st_dev) && inode == file.st_ino) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}
