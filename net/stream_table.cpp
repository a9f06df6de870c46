/*
 * Keeps each connection's open streams as a map of maps under one mutex. open numbers this end's
 * streams and stores them; store, forget and the deliver functions handle the peer's side. Each
 * path that takes a stream out of the map calls release_handlers only after the lock is released.
 * find is the one lookup shared by the deliveries; with remove set it also erases the entry.
 */
#include "net/stream_table.h"

#include <utility>

namespace Tamvix::net {

template <typename Key, typename Less>
std::shared_ptr<Stream> StreamTable<Key, Less>::open(const Key& key, Stream::SendFunction send,
                                                     std::optional<uint16_t> op_code) {
    // fetch_add is atomic, so opens on any connection get distinct indexes without the table lock:
    // with odd parity, indexes 0, 1, 2 give ids 1, 3, 5.
    const uint32_t stream_id = 2 * next_index_.fetch_add(1) + parity_;
    auto stream = std::make_shared<Stream>(stream_id, std::move(send), op_code);
    store(key, stream);
    return stream;
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::store(const Key& key, const std::shared_ptr<Stream>& stream) {
    std::shared_ptr<Stream> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] creates the connection's entry and the id's slot when absent; exchange yields
        // the stream that held the id, or null for a new one.
        replaced = std::exchange(streams_[key][stream->get_stream_id()], stream);
    }
    // A replaced stream can receive nothing more, so its handlers go, outside the lock.
    if (replaced) replaced->release_handlers();
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::forget(const Key& key, uint32_t stream_id) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto connection = streams_.find(key);
        if (connection == streams_.end()) return;
        const auto entry = connection->second.find(stream_id);
        if (entry != connection->second.end()) {
            stream = std::move(entry->second);
            connection->second.erase(entry);
        }
        // Only an emptied connection is erased, so connection_count counts connections holding at
        // least one stream.
        if (connection->second.empty()) streams_.erase(connection);
    }
    if (stream) stream->release_handlers();
}

template <typename Key, typename Less>
std::shared_ptr<Stream> StreamTable<Key, Less>::find(const Key& key, uint32_t stream_id, bool remove) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto connection = streams_.find(key);
    if (connection == streams_.end()) return nullptr;
    const auto entry = connection->second.find(stream_id);
    if (entry == connection->second.end()) return nullptr;
    std::shared_ptr<Stream> stream = entry->second;
    // Erases the id only; the connection's entry stays even when this leaves it empty.
    if (remove) connection->second.erase(entry);
    return stream;
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_data(const Key& key, uint32_t stream_id, std::vector<uint8_t> data) {
    if (auto stream = find(key, stream_id, false)) stream->dispatch_data(std::move(data));
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_end(const Key& key, uint32_t stream_id) {
    if (auto stream = find(key, stream_id, false)) stream->dispatch_end();
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_cancel(const Key& key, uint32_t stream_id) {
    // Removed under find's lock, so a second cancel for the id finds nothing; the handlers go only
    // after the cancel callback has run.
    if (auto stream = find(key, stream_id, true)) {
        stream->dispatch_cancel();
        stream->release_handlers();
    }
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::close(const Key& key) {
    Streams closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto connection = streams_.find(key);
        if (connection == streams_.end()) return;
        // The whole inner map moves out, so its streams are released with no lock held.
        closed = std::move(connection->second);
        streams_.erase(connection);
    }
    for (auto& [id, stream] : closed) stream->release_handlers();
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::close_all() {
    std::map<Key, Streams, Less> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the table in one step under the lock.
        closed.swap(streams_);
    }
    for (auto& [key, streams] : closed)
        for (auto& [id, stream] : streams) stream->release_handlers();
}

template <typename Key, typename Less>
size_t StreamTable<Key, Less>::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts connections, not streams.
    return streams_.size();
}

// The two instantiations the header declares extern, built once here.
template class StreamTable<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
template class StreamTable<std::monostate>;

}  // namespace Tamvix::net
