// The process's open descriptors and running threads, read from /proc
// (Linux), for tests that check that nothing is left behind.
#pragma once

#include <dirent.h>

#include <cstring>

namespace tzl_test {

// Entries of a /proc directory, without "." and "..", and without the
// listing's own descriptor when listing /proc/self/fd; -1 without /proc.
inline int CountEntries(const char* directory) {
    DIR* d = opendir(directory);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - (std::strcmp(directory, "/proc/self/fd") == 0 ? 1 : 0);
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int RunningThreads() { return CountEntries("/proc/self/task"); }

}  // namespace tzl_test
