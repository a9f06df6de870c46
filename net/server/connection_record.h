// ConnectionRecord: everything the server knows of one connection, from its
// accept until its close, with the phase it is in; and ConnectionTable, the
// server's records keyed by connection handle, with a count of each phase.
//
// Threads: neither class has a lock of its own. The server guards its table
// and every record in it with one mutex (see server_core.h); a record
// taken out of the table by the close is the closing thread's alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint_types.h"

#include "core/rate_limiter.h"
#include "core/session.h"
#include "net/server/pre_session_queue.h"
#include "net/transport/frame_writer.h"

namespace Tamvix::net {

// A connection's phase, in the order it goes through them. Every record
// ends in `closing` once nothing more is served on it; an established
// connection that the server itself closes keeps its phase until the close
// arrives, so that what was queued for it still leaves.
enum class Phase : uint8_t {
    upgrading,       // accepted, the WebSocket upgrade under way
    awaiting_hello,  // open, no session yet: its next message is its hello
    anonymous,       // a session whose client showed no identity
    authenticated,   // a session whose client's identity was accepted
    closing,         // refused, timed out or stopped: no more traffic
};
constexpr size_t kPhaseCount = 5;

// Whether a session serves the connection.
constexpr bool is_established(Phase phase) { return phase == Phase::anonymous || phase == Phase::authenticated; }
// Accepted, but not yet in a session: what a silent peer holds.
constexpr bool is_pre_session(Phase phase) { return phase == Phase::upgrading || phase == Phase::awaiting_hello; }

// The per-address limits count hosts, not connections: every connection
// comes from a new source port, so the key is the address without it. An
// IPv6 host is given a whole /64 and may pick any address in it, so an
// IPv6 peer is keyed by its /64 ("2001:db8:1:2::/64"); an IPv4-mapped
// address keeps its IPv4 address.
std::string address_key(const std::string& remote);

struct ConnectionRecord {
    Phase phase = Phase::upgrading;
    int64_t phase_since_ms = 0;  // when it entered its phase, on the server's clock
    std::string remote_address;  // get_remote_ip text, address and port, from the accept on
    std::string host;            // address_key(remote_address), which the pre-session bounds count by
    uint64_t arrival = 0;        // the order of its accept: of a host's, the oldest goes first to make room
    // What the connection rate said of its host at the accept, which
    // counts every connection, upgraded or not; the open refuses it when
    // it was over. Asked at the open only for a record made there.
    enum class RateVerdict : uint8_t { unasked, within, over };
    RateVerdict connection_rate = RateVerdict::unasked;
    // Counted against max_total, from its admission at the open to its close.
    bool admitted = false;
    // The established phases' session; gone once the record is closing.
    std::optional<Session> session;
    std::optional<uint64_t> connection_id;  // the rate limiter's, while it counts the connection
    RateLimiter::TokenBucket message_bucket;
    int64_t last_activity_ms = 0;  // the session's creation, then every accepted message
    // The connection's writer, shared with its WebSocket connection.
    std::shared_ptr<FrameWriter> outgoing;
    // The identity handler accepted the peer's identity, but the identity
    // reaches this connection only once a packet of the peer has opened: a
    // hello alone proves nothing, it can be replayed.
    bool identity_pending = false;

    // A session to seal and open packets with.
    bool ready() const { return is_established(phase) && session.has_value(); }
};

class ConnectionTable {
public:
    using Handle = connection_hdl;
    using RecordPtr = std::shared_ptr<ConnectionRecord>;

    // A new record in the upgrading phase, from the peer at `remote`.
    ConnectionRecord& add(const Handle& hdl, int64_t now_ms, const std::string& remote = "");
    // The connection's record, or null.
    ConnectionRecord* find(const Handle& hdl) const;
    // The same as a reference that outlives the lock, for a handler's reply.
    RecordPtr share(const Handle& hdl) const;
    // Moves the record into another phase, from `now_ms` on.
    void enter(ConnectionRecord& record, Phase phase, int64_t now_ms);
    // Takes the record out; null when there was none. It is left closing,
    // so that whoever still holds it finds nothing to serve.
    RecordPtr remove(const Handle& hdl);
    // Counts the record against max_total until it is removed.
    void admit(ConnectionRecord& record);
    size_t admitted() const { return admitted_; }

    // Connections not yet in a session (upgrading or awaiting their hello),
    // in all and from one host.
    size_t pre_session() const { return pre_session_.size(); }
    size_t pre_session(const std::string& host) const { return pre_session_.size(host); }
    // Once a connection of `host` is added: takes out pre-session
    // connections until the bounds hold, or until none may go (see
    // PreSessionQueue), upgrading ones being removed, open ones left
    // closing until their close. The handles to end.
    std::vector<Handle> make_room(const std::string& host, const PreSessionBounds& bounds, int64_t now_ms);
    // The same once a connection has opened and passed the admission
    // checks, which may take any pre-session connection, itself included.
    std::vector<Handle> make_room_opened(const PreSessionBounds& bounds, int64_t now_ms);
    // One for a descriptor wanted by an accept; nothing when there is none.
    std::optional<Handle> take_for_descriptor(int64_t now_ms);

    // Calls visit(hdl, record) for every record, in handle order.
    template <typename Visit>
    void for_each(Visit&& visit) {
        for (auto& [hdl, record] : records_) visit(hdl, *record);
    }
    // Drops the upgrading records whose connection is gone, which ended
    // without an open or a failure to say so; they are counted as visits.
    void sweep_upgrading();

    size_t size() const { return records_.size(); }
    size_t count(Phase phase) const { return counts_[static_cast<size_t>(phase)]; }
    size_t count_if(bool (*test)(const ConnectionRecord&)) const;
    // Records looked at by all sweeps so far: the work the sweeps have cost.
    uint64_t visits() const { return visits_; }

private:
    static constexpr size_t kFirstSweep = 64;

    size_t& counter(Phase phase) { return counts_[static_cast<size_t>(phase)]; }
    Handle take(const Handle& hdl, int64_t now_ms);
    template <typename Choose>
    std::vector<Handle> take_while(Choose&& choose, int64_t now_ms);

    std::map<Handle, RecordPtr, std::owner_less<Handle>> records_;
    std::array<size_t, kPhaseCount> counts_{};
    size_t admitted_ = 0;
    PreSessionQueue pre_session_;
    uint64_t next_arrival_ = 0;
    // A sweep on adding walks the whole table, once it has doubled since
    // the last sweep: walking it on every accept would make a crowd of
    // silent peers cost the square of their number.
    size_t sweep_at_ = kFirstSweep;
    uint64_t visits_ = 0;
};

}  // namespace Tamvix::net
