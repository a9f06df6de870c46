// One diagnostic line on standard error, written whole and flushed, so that
// lines from several threads never interleave.
#pragma once

#include <string>

namespace Tamvix {

void diagnostic(const std::string& line);

}  // namespace Tamvix
