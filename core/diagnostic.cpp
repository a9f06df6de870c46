#include "core/diagnostic.h"

#include <cstdio>

namespace Tamvix {

void diagnostic(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    // One locked stdio write per line; stderr is unbuffered, the flush is
    // for the case where a program made it buffered.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace Tamvix
