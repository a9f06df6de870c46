/*
 * Keeps one shared record per connection handle, plus a count of records in each phase that add,
 * enter, remove and the sweep keep in step with the records. A new record starts in the upgrading
 * phase; enter moves it on, and remove takes it out and hands it to the caller. Add also sweeps
 * out upgrading records whose handle has expired, and the table's growth decides when.
 */
#include "net/connection_record.h"

#include <algorithm>
#include <utility>

namespace Tamvix::net {

std::string address_key(const std::string& remote) {
    const size_t colon = remote.rfind(':');
    if (colon == std::string::npos || colon + 1 == remote.size()) return remote;
    for (size_t i = colon + 1; i < remote.size(); ++i)
        if (remote[i] < '0' || remote[i] > '9') return remote;
    return remote.substr(0, colon);
}

ConnectionRecord& ConnectionTable::add(const Handle& hdl, int64_t now_ms) {
    if (records_.size() >= sweep_at_) {
        sweep_upgrading();
        // The next sweep waits until the table doubles, so 300 records left after a sweep put it
        // off until 600, which keeps the sweeps' cost spread over the adds.
        sweep_at_ = std::max(kFirstSweep, 2 * records_.size());
    }
    RecordPtr& slot = records_[hdl];
    if (slot) --counter(slot->phase);  // a handle is never reused; kept whole all the same
    slot = std::make_shared<ConnectionRecord>();
    slot->phase_since_ms = now_ms;
    ++counter(Phase::upgrading);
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
    --counter(record.phase);
    ++counter(phase);
    record.phase = phase;
    record.phase_since_ms = now_ms;
    if (phase == Phase::closing) record.session.reset();  // its keys are wiped as it goes
}

// The removed record counts in no phase; it is only marked closing for holders of its shared
// pointer.
ConnectionTable::RecordPtr ConnectionTable::remove(const Handle& hdl) {
    const auto entry = records_.find(hdl);
    if (entry == records_.end()) return nullptr;
    RecordPtr record = std::move(entry->second);
    records_.erase(entry);
    --counter(record->phase);
    record->phase = Phase::closing;
    record->session.reset();
    return record;
}

void ConnectionTable::sweep_upgrading() {
    visits_ += records_.size();
    for (auto entry = records_.begin(); entry != records_.end();) {
        if (entry->second->phase == Phase::upgrading && entry->first.expired()) {
            --counter(Phase::upgrading);
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
}

size_t ConnectionTable::count_if(bool (*test)(const ConnectionRecord&)) const {
    size_t count = 0;
    // Each true result adds one to the count.
    for (const auto& [hdl, record] : records_) count += test(*record);
    return count;
}

}  // namespace Tamvix::net
