#include "net/transport/asio_setup.h"

#include "net/transport/loop_tail.h"

#include <asio/defer.hpp>
#include <asio/io_context.hpp>

namespace Tamvix::net {

namespace {
thread_local asio::io_context* running_loop = nullptr;
}  // namespace

LoopTail::LoopTail(asio::io_context& loop) : outer_(running_loop) { running_loop = &loop; }

LoopTail::~LoopTail() { running_loop = outer_; }

bool LoopTail::defer(void (*work)()) {
    if (running_loop == nullptr) return false;
    // A continuation of the handler that runs now: asio keeps it in the
    // thread's own queue, without its lock and without waking the reactor.
    asio::defer(*running_loop, [work] { work(); });
    return true;
}

}  // namespace Tamvix::net
