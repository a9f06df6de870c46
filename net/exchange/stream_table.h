// StreamTable: the open streams of each connection, by stream id. This end
// numbers the streams it opens from one counter for all its connections,
// with one parity: a client's ids are even (0, 2, 4, ...), a server's odd
// (1, 3, 5, ...), so the two ends never pick the same id.
//
// A connection holds at most max_streams_per_connection streams, so that a
// peer cannot grow this end's memory by opening streams it never ends. A
// stream leaves the table as soon as it can receive nothing more: when
// either side cancels it, or when both sides have ended it. A connection
// at the bound first makes room by dropping the streams that the peer has
// ended and nobody but the table holds, which nobody could end here. A
// stream that leaves drops its handlers, after the lock is released, since
// they may be the application's (and may hold the stream itself).
//
// The server keys the table by connection handle; the client, with one
// connection, uses the one key std::monostate{}.
//
// Threads: every member may be called from any thread. The table's lock is
// held only over the table; no stream callback runs, and no stream's
// handlers are let go, while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "net/endpoint_types.h"

#include "core/stream.h"

namespace Tamvix::net {

// Streams open at once on one connection, whichever side opened them.
inline constexpr size_t max_streams_per_connection = 1024;

// What a local start_stream past the bound raises (as a RuntimeError).
inline constexpr const char* too_many_streams_text = "Too many open streams on this connection.";

template <typename Key, typename Less = std::less<Key>>
class StreamTable {
public:
    enum class Parity : uint32_t { even = 0, odd = 1 };
    explicit StreamTable(Parity parity) : parity_(static_cast<uint32_t>(parity)) {}

    // Names one stream in the table. The serial tells a stream apart from a
    // later one that the peer opens under the same id.
    struct Slot {
        uint32_t stream_id;
        uint64_t serial;
    };
    // The next id of this end's own streams, or the place of a peer's.
    Slot own_slot();
    Slot peer_slot(uint32_t stream_id);

    // Streams that left the table, let go as this goes: after every lock
    // of the caller, since their handlers may be the application's.
    class Leaving {
    public:
        Leaving() = default;
        Leaving(const Leaving&) = delete;
        Leaving& operator=(const Leaving&) = delete;
        ~Leaving();
        void take(std::shared_ptr<Stream> stream);

    private:
        std::vector<std::shared_ptr<Stream>> streams_;
    };

    // Stores the stream made for the slot; one with the same id is
    // replaced. False, and nothing stored, when the connection is full.
    [[nodiscard]] bool add(const Key& key, const Slot& slot, const std::shared_ptr<Stream>& stream, Leaving& leaving);
    [[nodiscard]] bool add(const Key& key, const Slot& slot, const std::shared_ptr<Stream>& stream);
    // Removes one stream, and the connection's entry when that was its last.
    void forget(const Key& key, const Slot& slot);
    // This end has sent the frame `op_code` on the stream: its end or
    // cancel may let the stream go, into `leaving`. A stream's own send
    // holds a lock of its endpoint (the anchor's) while it calls this, and
    // the stream's handlers may own that endpoint: its `leaving` outlives
    // that lock.
    void sent(const Key& key, const Slot& slot, uint16_t op_code, Leaving& leaving);
    void sent(const Key& key, const Slot& slot, uint16_t op_code);

    // The peer's frames for a stream: unknown ids are ignored. A stream
    // leaves the table before the callback of its last frame runs.
    void deliver_data(const Key& key, uint32_t stream_id, std::vector<uint8_t> data);
    void deliver_end(const Key& key, uint32_t stream_id);
    void deliver_cancel(const Key& key, uint32_t stream_id);

    // Drops every stream of the connection, or of all, without a callback.
    void close(const Key& key);
    void close_all();

    size_t connection_count() const;
    size_t stream_count() const;
    // Shows visit every stream of every connection, under the lock.
    void for_each_stream(const StreamVisitor& visit) const;

private:
    struct Entry {
        std::shared_ptr<Stream> stream;
        uint64_t serial;
        bool peer_ended = false;
        bool own_ended = false;
    };
    using Streams = std::map<uint32_t, Entry>;

    // Under mutex_: the entry of a stream, or null.
    Entry* find_locked(const Key& key, uint32_t stream_id);
    // Under mutex_: takes the stream out of the table.
    std::shared_ptr<Stream> take_locked(const Key& key, uint32_t stream_id);
    // Under mutex_: drops the streams of a full connection that the peer
    // has ended and nobody holds; how many went.
    size_t sweep_locked(Streams& streams, Leaving& leaving);

    const uint32_t parity_;
    std::atomic<uint32_t> next_index_{0};
    std::atomic<uint64_t> next_serial_{0};
    mutable std::mutex mutex_;  // streams_
    std::map<Key, Streams, Less> streams_;
};

using ConnectionStreamTable = StreamTable<connection_hdl, std::owner_less<connection_hdl>>;
extern template class StreamTable<connection_hdl, std::owner_less<connection_hdl>>;
extern template class StreamTable<std::monostate>;

}  // namespace Tamvix::net
