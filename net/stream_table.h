// StreamTable: the open streams of each connection, by stream id. This end
// numbers the streams it opens from one counter for all its connections,
// with one parity: a client's ids are even (0, 2, 4, ...), a server's odd
// (1, 3, 5, ...), so the two ends never pick the same id.
//
// A stream that leaves the table can receive nothing more; it drops its
// handlers then, after the lock is released, since they may be the
// application's (and may hold the stream itself).
//
// The server keys the table by connection handle; the client, with one
// connection, uses the one key std::monostate{}.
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

#include <websocketpp/common/connection_hdl.hpp>

#include "core/stream.h"

namespace Tamvix::net {

template <typename Key, typename Less = std::less<Key>>
class StreamTable {
public:
    enum class Parity : uint32_t { even = 0, odd = 1 };
    explicit StreamTable(Parity parity) : parity_(static_cast<uint32_t>(parity)) {}

    // Makes a stream of this end's own with the next id and stores it.
    std::shared_ptr<Stream> open(const Key& key, Stream::SendFunction send, std::optional<uint16_t> op_code);
    // Stores a stream that the peer opened; one with the same id is replaced.
    void store(const Key& key, const std::shared_ptr<Stream>& stream);
    // Removes one stream, and the connection's entry when that was its last.
    void forget(const Key& key, uint32_t stream_id);

    // The peer's frames for a stream: unknown ids are ignored. A cancelled
    // stream leaves the table before its cancel callback runs.
    void deliver_data(const Key& key, uint32_t stream_id, std::vector<uint8_t> data);
    void deliver_end(const Key& key, uint32_t stream_id);
    void deliver_cancel(const Key& key, uint32_t stream_id);

    // Drops every stream of the connection, or of all, without a callback.
    void close(const Key& key);
    void close_all();

    size_t connection_count() const;

private:
    using Streams = std::map<uint32_t, std::shared_ptr<Stream>>;

    std::shared_ptr<Stream> find(const Key& key, uint32_t stream_id, bool remove);

    const uint32_t parity_;
    std::atomic<uint32_t> next_index_{0};
    mutable std::mutex mutex_;  // streams_
    std::map<Key, Streams, Less> streams_;
};

using ConnectionStreamTable = StreamTable<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
extern template class StreamTable<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
extern template class StreamTable<std::monostate>;

}  // namespace Tamvix::net
