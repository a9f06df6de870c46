/*
 * Defines the single configuration symbol each including object file references.
 */
#include "net/transport/asio_setup.h"

namespace Tamvix::net::asio_setup {

const char TAMVIX_ASIO_CONFIGURATION = 0;

}  // namespace Tamvix::net::asio_setup
