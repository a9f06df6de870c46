#include "net/server/connection_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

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
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr address{};
    // A zone (a link-local address's interface) is no part of the host.
    if (::inet_pton(AF_INET6, inner.substr(0, inner.find('%')).c_str(), &address) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&address))
        return host;
    std::memset(address.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &address, text, sizeof(text)) == nullptr) return host;
    return std::string(text) + "/64";
}

PreSessionBounds PreSessionBounds::for_descriptor_limit(uint64_t limit) {
    const size_t total = static_cast<size_t>(std::clamp<uint64_t>(limit / kDescriptorShare, kLeast, kMost));
    return {total, std::clamp<size_t>(total / kPerAddressShare, 1, kPerAddressMost)};
}

PreSessionBounds PreSessionBounds::for_this_process() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return for_descriptor_limit(uint64_t{kMost} * kDescriptorShare);
    return for_descriptor_limit(limit.rlim_cur);
}

ConnectionRecord& ConnectionTable::add(const Handle& hdl, int64_t now_ms, const std::string& remote) {
    if (records_.size() >= sweep_at_) {
        sweep_upgrading();
        sweep_at_ = std::max(kFirstSweep, 2 * records_.size());
    }
    RecordPtr& slot = records_[hdl];
    if (slot) {  // a handle is never reused; kept whole all the same
        --counter(slot->phase);
        if (slot->admitted) --admitted_;
        if (is_pre_session(slot->phase)) unindex_pre_session(*slot);
    }
    slot = std::make_shared<ConnectionRecord>();
    slot->phase_since_ms = now_ms;
    slot->remote_address = remote;
    slot->host = address_key(remote);
    slot->arrival = next_arrival_++;
    ++counter(Phase::upgrading);
    index_pre_session(hdl, *slot);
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
    if (is_pre_session(record.phase) && !is_pre_session(phase)) unindex_pre_session(record);
    --counter(record.phase);
    ++counter(phase);
    record.phase = phase;
    record.phase_since_ms = now_ms;
    if (phase == Phase::closing) record.session.reset();  // its keys are wiped as it goes
}

ConnectionTable::RecordPtr ConnectionTable::remove(const Handle& hdl) {
    const auto entry = records_.find(hdl);
    if (entry == records_.end()) return nullptr;
    RecordPtr record = std::move(entry->second);
    records_.erase(entry);
    --counter(record->phase);
    if (is_pre_session(record->phase)) unindex_pre_session(*record);
    if (record->admitted) --admitted_;
    record->admitted = false;
    record->phase = Phase::closing;
    record->session.reset();
    return record;
}

void ConnectionTable::sweep_upgrading() {
    visits_ += records_.size();
    for (auto entry = records_.begin(); entry != records_.end();) {
        if (entry->second->phase == Phase::upgrading && entry->first.expired()) {
            --counter(Phase::upgrading);
            unindex_pre_session(*entry->second);
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void ConnectionTable::admit(ConnectionRecord& record) {
    if (record.admitted) return;
    record.admitted = true;
    ++admitted_;
}

size_t ConnectionTable::pre_session(const std::string& host) const {
    const auto entry = pre_session_by_host_.find(host);
    return entry == pre_session_by_host_.end() ? 0 : entry->second.size();
}

std::vector<ConnectionTable::Handle> ConnectionTable::make_room(const std::string& host,
                                                                const PreSessionBounds& bounds, int64_t now_ms) {
    std::vector<Handle> taken;
    while (pre_session(host) > std::max<size_t>(bounds.per_address, 1))
        taken.push_back(take(pre_session_by_host_.at(host).begin()->second, now_ms));
    while (pre_session() > std::max<size_t>(bounds.total, 1)) taken.push_back(take(pre_session_.begin()->second, now_ms));
    return taken;
}

std::optional<ConnectionTable::Handle> ConnectionTable::take_oldest_pre_session(int64_t now_ms) {
    if (pre_session_.empty()) return std::nullopt;
    return take(pre_session_.begin()->second, now_ms);
}

// An upgrading connection never opened, and nothing will close it: its
// record goes now. An open one still gets its close, which removes it.
ConnectionTable::Handle ConnectionTable::take(const Handle& hdl, int64_t now_ms) {
    const Handle kept = hdl;  // `hdl` may live in the index entry that goes
    ConnectionRecord* record = find(kept);
    if (record->phase == Phase::upgrading)
        remove(kept);
    else
        enter(*record, Phase::closing, now_ms);
    return kept;
}

void ConnectionTable::index_pre_session(const Handle& hdl, const ConnectionRecord& record) {
    pre_session_.emplace(record.arrival, hdl);
    pre_session_by_host_[record.host].emplace(record.arrival, hdl);
}

void ConnectionTable::unindex_pre_session(const ConnectionRecord& record) {
    pre_session_.erase(record.arrival);
    const auto entry = pre_session_by_host_.find(record.host);
    if (entry == pre_session_by_host_.end()) return;
    entry->second.erase(record.arrival);
    if (entry->second.empty()) pre_session_by_host_.erase(entry);
}

size_t ConnectionTable::count_if(bool (*test)(const ConnectionRecord&)) const {
    size_t count = 0;
    for (const auto& [hdl, record] : records_) count += test(*record);
    return count;
}

}  // namespace Tamvix::net
