/*
 * Tracks each connection's live streams by stream id and routes the incoming data, end and cancel
 * frames to them. Each entry records whether each side has ended its stream. The entry leaves when
 * both sides have ended, when either side cancels, when it is swept for room, or when its
 * connection closes. A Slot pairs an id with a serial, so a late forget or sent for an older
 * stream cannot remove a newer stream that reuses the id. Streams that leave are released outside
 * the lock, directly or through a Leaving collector whose destructor releases them.
 */
#include "net/exchange/stream_table.h"

#include <utility>

namespace Tamvix::net {

namespace {

// Run once the lock is released: the handlers may be the application's.
void release(const std::shared_ptr<Stream>& stream) {
    // A null pointer, from a take that found nothing, is skipped.
    if (stream) stream->release_handlers();
}

}  // namespace

template <typename Key, typename Less>
typename StreamTable<Key, Less>::Slot StreamTable<Key, Less>::own_slot() {
    // With parity_ 1, indexes 0, 1 and 2 give the ids 1, 3 and 5, so the ids this side opens never
    // match ids of the other parity.
    return {2 * next_index_.fetch_add(1) + parity_, next_serial_.fetch_add(1)};
}

template <typename Key, typename Less>
typename StreamTable<Key, Less>::Slot StreamTable<Key, Less>::peer_slot(uint32_t stream_id) {
    // The peer chooses the id; only the serial is new.
    return {stream_id, next_serial_.fetch_add(1)};
}

template <typename Key, typename Less>
StreamTable<Key, Less>::Leaving::~Leaving() {
    // Runs after the lock is released whenever the Leaving was declared before the lock_guard, as
    // in the overloads without one.
    for (const auto& stream : streams_) release(stream);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::Leaving::take(std::shared_ptr<Stream> stream) {
    if (stream) streams_.push_back(std::move(stream));
}

template <typename Key, typename Less>
bool StreamTable<Key, Less>::add(const Key& key, const Slot& slot, const std::shared_ptr<Stream>& stream,
                                 Leaving& leaving) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = streams_.find(key);
    // A connection gets its map on its first stream.
    if (connection == streams_.end()) connection = streams_.emplace(key, Streams{}).first;
    Streams& streams = connection->second;
    Entry added{stream, slot.serial};
    const auto entry = streams.find(slot.stream_id);
    if (entry != streams.end()) {
        // An id that is already present is replaced in place with no capacity check; the old
        // stream leaves through leaving.
        leaving.take(std::exchange(entry->second, std::move(added)).stream);
        return true;
    }
    // A full connection sweeps first. The new stream is refused only when nothing could be swept.
    if (streams.size() >= max_streams_per_connection && sweep_locked(streams, leaving) == 0) return false;
    streams.emplace(slot.stream_id, std::move(added));
    return true;
}

template <typename Key, typename Less>
bool StreamTable<Key, Less>::add(const Key& key, const Slot& slot, const std::shared_ptr<Stream>& stream) {
    Leaving leaving;
    return add(key, slot, stream, leaving);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::forget(const Key& key, const Slot& slot) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Entry* entry = find_locked(key, slot.stream_id);
        // The serial check keeps an old slot from removing a newer stream that took the same id.
        if (entry != nullptr && entry->serial == slot.serial) stream = take_locked(key, slot.stream_id);
    }
    release(stream);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::sent(const Key& key, const Slot& slot, uint16_t op_code, Leaving& leaving) {
    // Only end and cancel change the table, so data frames return before the lock is taken.
    if (op_code != Stream::end_op && op_code != Stream::cancel_op) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = find_locked(key, slot.stream_id);
    if (entry == nullptr || entry->serial != slot.serial) return;
    entry->own_ended = true;
    // A cancel removes the entry at once. An end removes it only when the peer's end has also
    // arrived; otherwise deliver_end removes it later.
    if (op_code == Stream::cancel_op || entry->peer_ended) leaving.take(take_locked(key, slot.stream_id));
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::sent(const Key& key, const Slot& slot, uint16_t op_code) {
    Leaving leaving;
    sent(key, slot, op_code, leaving);
}

template <typename Key, typename Less>
typename StreamTable<Key, Less>::Entry* StreamTable<Key, Less>::find_locked(const Key& key, uint32_t stream_id) {
    const auto connection = streams_.find(key);
    if (connection == streams_.end()) return nullptr;
    const auto entry = connection->second.find(stream_id);
    return entry == connection->second.end() ? nullptr : &entry->second;
}

template <typename Key, typename Less>
std::shared_ptr<Stream> StreamTable<Key, Less>::take_locked(const Key& key, uint32_t stream_id) {
    const auto connection = streams_.find(key);
    if (connection == streams_.end()) return nullptr;
    const auto entry = connection->second.find(stream_id);
    if (entry == connection->second.end()) return nullptr;
    std::shared_ptr<Stream> stream = std::move(entry->second.stream);
    connection->second.erase(entry);
    // An empty connection map is dropped, so connection_count counts only connections that still
    // have streams.
    if (connection->second.empty()) streams_.erase(connection);
    return stream;
}

// A stream that only the table holds can no longer be ended from this
// side. Once the peer has ended it as well it would stay for good, and a
// connection full of such streams would refuse every new one; so when room
// is needed they go, although data the peer might still send on them
// would then be dropped.
template <typename Key, typename Less>
size_t StreamTable<Key, Less>::sweep_locked(Streams& streams, Leaving& leaving) {
    size_t swept = 0;
    for (auto entry = streams.begin(); entry != streams.end();) {
        // A use_count of 1 means that only this entry holds the stream, and with the lock held
        // nobody can copy it out of the table.
        if (entry->second.peer_ended && entry->second.stream.use_count() == 1) {
            leaving.take(std::move(entry->second.stream));
            entry = streams.erase(entry);
            ++swept;
        } else {
            ++entry;
        }
    }
    return swept;
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_data(const Key& key, uint32_t stream_id, std::vector<uint8_t> data) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and dispatched outside it, so the stream's handlers may call back
        // into the table.
        if (const Entry* entry = find_locked(key, stream_id)) stream = entry->stream;
    }
    if (stream) stream->dispatch_data(std::move(data));
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_end(const Key& key, uint32_t stream_id) {
    std::shared_ptr<Stream> stream;
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* entry = find_locked(key, stream_id);
        // An end for an unknown stream id is ignored.
        if (entry == nullptr) return;
        entry->peer_ended = true;
        // When this side has already ended, both halves are done and the entry goes; otherwise it
        // stays until this side sends end or cancel.
        gone = entry->own_ended;
        stream = gone ? take_locked(key, stream_id) : entry->stream;
    }
    // dispatch_end runs before release, so the stream's handlers still see the end.
    stream->dispatch_end();
    if (gone) release(stream);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::deliver_cancel(const Key& key, uint32_t stream_id) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cancel from the peer removes the entry at once, whatever this side has sent.
        stream = take_locked(key, stream_id);
    }
    if (!stream) return;
    stream->dispatch_cancel();
    release(stream);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::close(const Key& key) {
    Streams closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto connection = streams_.find(key);
        if (connection == streams_.end()) return;
        // Moved out under the lock and released after it, so the handlers run with the table
        // unlocked.
        closed = std::move(connection->second);
        streams_.erase(connection);
    }
    for (auto& [id, entry] : closed) release(entry.stream);
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::close_all() {
    std::map<Key, Streams, Less> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the table in one step; the streams are released once the lock is gone.
        closed.swap(streams_);
    }
    for (auto& [key, streams] : closed)
        for (auto& [id, entry] : streams) release(entry.stream);
}

template <typename Key, typename Less>
size_t StreamTable<Key, Less>::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

template <typename Key, typename Less>
size_t StreamTable<Key, Less>::stream_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [key, streams] : streams_) count += streams.size();
    return count;
}

template <typename Key, typename Less>
void StreamTable<Key, Less>::for_each_stream(const StreamVisitor& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The visitor runs with the table's lock held, unlike the deliver methods, so it must not call
    // back into this table.
    for (const auto& [key, streams] : streams_)
        for (const auto& [id, entry] : streams) visit(*entry.stream);
}

// The server keys its table by connection handle, ordered with owner_less; the client keys its
// table by std::monostate.
template class StreamTable<connection_hdl, std::owner_less<connection_hdl>>;
template class StreamTable<std::monostate>;

}  // namespace Tamvix::net
