// What a user compiles: both endpoint headers, with no define of the
// user's. The build of this file is the test that they compile so; the
// check beside it (public_headers_check.cmake) lists what they pull in.
#include "net/ws_client_wrapper.h"
#include "net/ws_server_wrapper.h"

#include <type_traits>

static_assert(!std::is_copy_constructible_v<Tamvix::net::WsServerWrapper>);
static_assert(!std::is_copy_constructible_v<Tamvix::net::WsClientWrapper>);
