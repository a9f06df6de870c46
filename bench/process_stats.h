// Resident memory, memory mappings and open file descriptors of this
// process, from /proc, for the programs that watch for leaks and growth.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tamvix_bench {

inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Lines of /proc/self/maps: the kernel caps them per process
// (vm.max_map_count), so they must not grow with the number of sessions.
inline long mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    long count = 0;
    while (std::getline(maps, line)) ++count;
    return count;
}

inline long open_fds() {
    long count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Many connections need many descriptors: ask for `wanted` (a privileged
// process may raise its hard limit), else take the hard limit. Returns the
// limit in force.
inline long raise_fd_limit(rlim_t wanted = 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (wanted > limit.rlim_max) {
        const rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<long>(wanted);
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace tamvix_bench
