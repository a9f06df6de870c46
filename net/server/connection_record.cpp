/*
 * Holds the server's connection records by handle, with a counter per phase, an admitted count and
 * a pre-session index by host and arrival order. add, enter, remove and take change a record's
 * phase and keep the counters and index in step with it. add sweeps out upgrading records whose
 * handles have expired, and the make_room and take_for_descriptor paths take the connections the
 * index chooses, until it chooses none.
 */
#include "net/server/connection_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Tamvix::net {

namespace {

std::string without_port(const std::string& remote) {
    const size_t colon = remote.rfind(':');
    if (colon == std::string::npos || colon + 1 == remote.size()) return remote;
    for (size_t i = colon + 1; i < remote.size(); ++i)
        if (remote[i] < '0' || remote[i] > '9') return remote;
    return remote.substr(0, colon);
}

}  // namespace

std::string address_key(const std::string& remote) {
    const std::string host = without_port(remote);
    // Anything not bracketed, such as an IPv4 address or a name, is keyed whole.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr address{};
    // A zone (a link-local address's interface) is no part of the host.
    if (::inet_pton(AF_INET6, inner.substr(0, inner.find('%')).c_str(), &address) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&address))
        return host;
    // Zeroing the last eight bytes keeps the /64 prefix: "[2001:db8:1:2:3:4:5:6]:443" becomes
    // "2001:db8:1:2::/64". V4-mapped or unparsable addresses were returned bracketed above, keyed
    // per address.
    std::memset(address.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &address, text, sizeof(text)) == nullptr) return host;
    return std::string(text) + "/64";
}

ConnectionRecord& ConnectionTable::add(const Handle& hdl, int64_t now_ms, const std::string& remote) {
    // After a sweep the threshold becomes twice what is left (never below kFirstSweep): 100
    // records left means the next sweep at 200, so the sweeps' cost stays proportional to the
    // adds.
    if (records_.size() >= sweep_at_) {
        sweep_upgrading();
        sweep_at_ = std::max(kFirstSweep, 2 * records_.size());
    }
    RecordPtr& slot = records_[hdl];
    // The old record's phase counter, admitted count and index entry are undone before it is
    // replaced, or they would stay counted.
    if (slot) {  // a handle is never reused; kept whole all the same
        --counter(slot->phase);
        if (slot->admitted) --admitted_;
        if (is_pre_session(slot->phase)) pre_session_.remove(slot->host, slot->arrival);
    }
    slot = std::make_shared<ConnectionRecord>();
    slot->phase_since_ms = now_ms;
    slot->remote_address = remote;
    slot->host = address_key(remote);
    // Arrivals only grow, giving the index its order within a host.
    slot->arrival = next_arrival_++;
    ++counter(Phase::upgrading);
    pre_session_.add(slot->host, slot->arrival, hdl);
    return *slot;
}

ConnectionRecord* ConnectionTable::find(const Handle& hdl) const {
    const auto entry = records_.find(hdl);
    return entry == records_.end() ? nullptr : entry->second.get();
}

ConnectionTable::RecordPtr ConnectionTable::share(const Handle& hdl) const {
    const auto entry = records_.find(hdl);
    return entry == records_.end() ? nullptr : entry->second;
}

void ConnectionTable::enter(ConnectionRecord& record, Phase phase, int64_t now_ms) {
    // Leaving the pre-session phases drops the record from the index.
    if (is_pre_session(record.phase) && !is_pre_session(phase)) pre_session_.remove(record.host, record.arrival);
    // Upgrading to awaiting_hello is the connection opening; the index notes it.
    if (record.phase == Phase::upgrading && phase == Phase::awaiting_hello)
        pre_session_.opened(record.host, record.arrival);
    --counter(record.phase);
    ++counter(phase);
    record.phase = phase;
    record.phase_since_ms = now_ms;
    if (phase == Phase::closing) record.session.reset();  // its keys are wiped as it goes
}

ConnectionTable::RecordPtr ConnectionTable::remove(const Handle& hdl) {
    const auto entry = records_.find(hdl);
    if (entry == records_.end()) return nullptr;
    // Moved out before the erase, so the returned pointer keeps the record alive for anyone
    // holding it from share().
    RecordPtr record = std::move(entry->second);
    records_.erase(entry);
    --counter(record->phase);
    if (is_pre_session(record->phase)) pre_session_.remove(record->host, record->arrival);
    if (record->admitted) --admitted_;
    // Holders of the returned record see it closing, not admitted and without a session.
    record->admitted = false;
    record->phase = Phase::closing;
    record->session.reset();
    return record;
}

void ConnectionTable::sweep_upgrading() {
    // visits_ counts each record examined by a sweep.
    visits_ += records_.size();
    for (auto entry = records_.begin(); entry != records_.end();) {
        // An expired handle means the library has let go of the connection, and an upgrading
        // record gets no close that would remove it.
        if (entry->second->phase == Phase::upgrading && entry->first.expired()) {
            --counter(Phase::upgrading);
            pre_session_.remove(entry->second->host, entry->second->arrival);
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void ConnectionTable::admit(ConnectionRecord& record) {
    // Admitting twice counts once.
    if (record.admitted) return;
    record.admitted = true;
    ++admitted_;
}

template <typename Choose>
std::vector<ConnectionTable::Handle> ConnectionTable::take_while(Choose&& choose, int64_t now_ms) {
    std::vector<Handle> taken;
    // Each one taken leaves the queue, so this ends.
    while (const std::optional<Handle> victim = choose()) taken.push_back(take(*victim, now_ms));
    return taken;
}

std::vector<ConnectionTable::Handle> ConnectionTable::make_room(const std::string& host,
                                                                const PreSessionBounds& bounds, int64_t now_ms) {
    return take_while([&] { return pre_session_.victim_for_upgrading(host, bounds); }, now_ms);
}

std::vector<ConnectionTable::Handle> ConnectionTable::make_room_opened(const PreSessionBounds& bounds,
                                                                       int64_t now_ms) {
    return take_while([&] { return pre_session_.victim_for_opened(bounds); }, now_ms);
}

std::optional<ConnectionTable::Handle> ConnectionTable::take_for_descriptor(int64_t now_ms) {
    const std::optional<Handle> victim = pre_session_.victim_for_descriptor();
    if (!victim) return std::nullopt;
    return take(*victim, now_ms);
}

// An upgrading connection never opened, and nothing will close it: its
// record goes now. An open one still gets its close, which removes it.
ConnectionTable::Handle ConnectionTable::take(const Handle& hdl, int64_t now_ms) {
    const Handle kept = hdl;  // `hdl` may live in the index entry that goes
    // The handle must be in the table: find returns null otherwise and this dereferences it.
    ConnectionRecord* record = find(kept);
    if (record->phase == Phase::upgrading)
        remove(kept);
    else
        enter(*record, Phase::closing, now_ms);
    return kept;
}

size_t ConnectionTable::count_if(bool (*test)(const ConnectionRecord&)) const {
    size_t count = 0;
    // Each passing record adds one, as true converts to 1.
    for (const auto& [hdl, record] : records_) count += test(*record);
    return count;
}

}  // namespace Tamvix::net
