// LoopTail: work that a network thread runs once the event handler it is
// in has returned, before its loop next waits on the sockets. Work queued
// this way makes the loop only look at the sockets, never sleep, until it
// has run. The network threads of both endpoints mark themselves for the
// time their loop runs; a layer above uses it to end what it kept up
// across several events (the Python module, its interpreter lock).
#pragma once

// Declared only: the module above marks its work with defer() alone and
// needs nothing of asio.
namespace asio {
class io_context;
}

namespace Tamvix::net {

class LoopTail {
public:
    // On the network thread, for the time `loop` runs there.
    explicit LoopTail(asio::io_context& loop);
    ~LoopTail();
    LoopTail(const LoopTail&) = delete;
    LoopTail& operator=(const LoopTail&) = delete;

    // Queues `work` behind the events at hand when called on a network
    // thread inside its loop (true); elsewhere does nothing (false). It
    // takes no lock and wakes no one: the caller is the loop's own thread.
    static bool defer(void (*work)());

private:
    asio::io_context* const outer_;
};

}  // namespace Tamvix::net
