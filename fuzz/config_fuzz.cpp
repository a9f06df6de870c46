// Config::from_yaml over arbitrary file contents: whatever the bytes, it
// returns a Config and never throws.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"

using namespace Tamvix;

namespace {

// One file per fuzzing process, so parallel jobs never share it. Memory
// backed where possible: on a disk /tmp the writes, not the loader, would
// set the pace.
const std::string& input_path() {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/tamvix_config_fuzz_" + std::to_string(getpid()) + ".yaml";
    return path;
}

bool write_input(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(input_path().c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

// The loader's warnings would flood the log. libFuzzer reads its flags
// after this hook, so asking it to close standard error for the target here
// keeps its own output and the sanitizer reports, which it moves to a copy
// of the descriptor. A -close_fd_mask given on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char flag[] = "-close_fd_mask=2";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_input(data, size)) std::abort();
    Config::from_yaml(input_path());
    // libFuzzer ends without running exit handlers, so nothing is left behind
    // only if each run cleans up after itself.
    std::remove(input_path().c_str());
    return 0;
}
