// Whether Crypto::init() has initialised libsodium. sodium_malloc aborts
// the process when called before sodium_init, so secure memory asks first.
#pragma once

namespace Tamvix::detail {

bool sodium_ready() noexcept;

}  // namespace Tamvix::detail
