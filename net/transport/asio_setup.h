// How every file of the library, its tests, benchmarks and fuzzers sees
// asio: this header comes first in each file that includes asio or the
// WebSocket library, directly or through a header of ours.
//
// asio decides parts of its configuration from what the standard library
// has declared by the time asio's own configuration is read: whether it
// uses aligned_alloc for the memory of its handlers, for one. A file that
// includes asio before any standard header decides otherwise than the
// others, and memory that the one file's code allocates is then freed by
// the other's the wrong way (asio recycles that memory across files on
// each thread). So the standard library's configuration is read here
// first, then asio's, and every file names the configuration it got to the
// linker: a file whose configuration differs from this header's own source
// file fails to link, with the configuration in the missing symbol's name.
#pragma once

#if defined(ASIO_DETAIL_CONFIG_HPP)
#error "asio was included before net/transport/asio_setup.h; include that first"
#endif
#if !defined(ASIO_STANDALONE)
#error "asio is used standalone here: define ASIO_STANDALONE (tamvix_net_internals does)"
#endif

#include <cstddef>  // declares what the standard library has, which asio reads

#include <asio/detail/config.hpp>

#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#define TAMVIX_ASIO_ALIGNED_ALLOC 1
#else
#define TAMVIX_ASIO_ALIGNED_ALLOC 0
#endif
#if defined(ASIO_HAS_THREADS)
#define TAMVIX_ASIO_THREADS 1
#else
#define TAMVIX_ASIO_THREADS 0
#endif
#if defined(ASIO_NO_TYPEID)
#define TAMVIX_ASIO_NO_TYPEID 1
#else
#define TAMVIX_ASIO_NO_TYPEID 0
#endif

#define TAMVIX_ASIO_JOIN_(a, b, c, d) a##b##_threads_##c##_no_typeid_##d
#define TAMVIX_ASIO_JOIN(a, b, c, d) TAMVIX_ASIO_JOIN_(a, b, c, d)
#define TAMVIX_ASIO_CONFIGURATION \
    TAMVIX_ASIO_JOIN(asio_aligned_alloc_, TAMVIX_ASIO_ALIGNED_ALLOC, TAMVIX_ASIO_THREADS, TAMVIX_ASIO_NO_TYPEID)

namespace Tamvix::net::asio_setup {

// Defined once, in asio_setup.cpp, under the name of its configuration.
extern const char TAMVIX_ASIO_CONFIGURATION;
// Kept in every object file, so that each one needs the definition above.
[[gnu::used]] static const char* const seen_configuration = &TAMVIX_ASIO_CONFIGURATION;

}  // namespace Tamvix::net::asio_setup
