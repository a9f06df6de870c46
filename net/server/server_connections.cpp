// A connection's way through the server, apart from its traffic: its record
// made at the accept, the checks of its upgrade and open, the one place
// where its close removes everything kept about it, and the periodic check
// of handshake and idle timeouts and of send queues that stopped moving.
#include <utility>
#include <vector>

#include "net/exchange/guarded_call.h"
#include "net/server/server_core.h"
#include "net/transport/ws_settings.h"

namespace Tamvix::net {

// Runs once the socket is accepted, before anything is read from it.
void ServerCore::on_accepted(connection_hdl hdl) {
    // Small messages must not wait for Nagle's algorithm.
    std::error_code error;
    server_type::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, error);
    if (!error && connection) connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), error);
    // Until its session a peer may send nothing bigger than a hello.
    if (connection) connection->set_max_message_size(step_.pre_session_message_limit());
    const std::string remote = !error && connection ? connection->get_remote_endpoint() : "unknown";
    // Counted here, so that connections which never finish their upgrade,
    // or never open, spend their host's rate as well.
    const ConnectionRecord::RateVerdict rate = count_connection(address_key(remote));
    std::vector<connection_hdl> dropped;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        const int64_t now = now_ms();
        ConnectionRecord& record = records_.add(hdl, now, remote);
        record.connection_rate = rate;
        // A crowd of silent peers must not hold every descriptor: past the
        // bounds some of them make room for the newest.
        dropped = records_.make_room(record.host, pre_session_bounds_, now);
    }
    drop_connections(std::move(dropped));
    // Accepted by the system before stop() closed the acceptor, but handed
    // over after its shut-down pass: end it as soon as its start is done.
    if (stopping_) asio::post(endpoint_.get_io_service(), [this] { terminate_upgrading(); });
}

// The upgrade failed: the connection never opened, and never closes.
void ServerCore::on_fail(connection_hdl hdl) { forget_connection(hdl); }

// Ended after the handler that chose them, so that no close or failure of
// theirs runs inside it.
void ServerCore::drop_connections(std::vector<connection_hdl> handles) {
    if (handles.empty()) return;
    asio::post(endpoint_.get_io_service(), [this, handles = std::move(handles)] { terminate_connections(handles); });
}

void ServerCore::on_open(connection_hdl hdl) {
    const std::string remote = remote_endpoint(hdl);
    bool stopping;
    ConnectionRecord::RateVerdict rate;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        const int64_t now = now_ms();
        ConnectionRecord* record = records_.find(hdl);
        if (record == nullptr) record = &records_.add(hdl, now, remote);
        rate = record->connection_rate;
        // stop() sets the flag before it moves the records on: read under
        // the lock, either it is seen here or stop() finds this record.
        stopping = stopping_;
        records_.enter(*record, stopping ? Phase::closing : Phase::awaiting_hello, now);
    }
    if (stopping) {
        close_connection(hdl, kGoingAway, "Server shutdown");
        return;
    }
    if (rate == ConnectionRecord::RateVerdict::unasked) rate = count_connection(address_key(remote));
    if (const char* refusal = admission_refusal(hdl, rate)) {
        refuse(hdl, kPolicyViolation, refusal);
        return;
    }
    if (!make_room_opened(hdl)) return;
    if (const auto callback = on_open_callback_.load()) run_connection_callback(*callback, hdl, "Open callback failed: ");
}

// What the connection rate says of a new connection of the host, which is
// counted against it when it is within.
ConnectionRecord::RateVerdict ServerCore::count_connection(const std::string& key) {
    if (!config_.rate_limit.enabled) return ConnectionRecord::RateVerdict::within;
    if (!rate_limiter_.check_connection_rate(key)) return ConnectionRecord::RateVerdict::over;
    rate_limiter_.record_connection(key);
    return ConnectionRecord::RateVerdict::within;
}

// Why a connection that has just opened is turned away, or null. One
// admitted counts against max_total from here until its close, hello or
// not: counted only from the hello, every connection that opened before
// the others' hellos would pass.
const char* ServerCore::admission_refusal(connection_hdl hdl, ConnectionRecord::RateVerdict rate) {
    if (rate == ConnectionRecord::RateVerdict::over) return "Connection rate limit exceeded";
    const ConnectionLimitConfig& limits = config_.connection_limits;
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (limits.enabled && limits.max_total != 0 && records_.admitted() >= limits.max_total)
        return "Max connections reached";
    if (ConnectionRecord* record = records_.find(hdl)) records_.admit(*record);
    return nullptr;
}

// A connection that has completed its upgrade and been admitted may make
// room among those without a session, which those still upgrading may not;
// the heaviest host gives it, which may be its own. False when this one
// went.
bool ServerCore::make_room_opened(connection_hdl hdl) {
    std::vector<connection_hdl> dropped;
    bool kept;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        dropped = records_.make_room_opened(pre_session_bounds_, now_ms());
        const ConnectionRecord* record = records_.find(hdl);
        kept = record != nullptr && record->phase != Phase::closing;
    }
    drop_connections(std::move(dropped));
    return kept;
}

// Closes a connection that has no session with the code and reason; it is
// served nothing more while its close is under way.
void ServerCore::refuse(connection_hdl hdl, uint16_t code, const char* reason) {
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        if (ConnectionRecord* record = records_.find(hdl)) records_.enter(*record, Phase::closing, now_ms());
    }
    close_connection(hdl, code, reason);
}

void ServerCore::on_close(connection_hdl hdl) {
    // First, while the connection's session and identity are still known.
    if (const auto callback = on_close_callback_.load())
        run_connection_callback(*callback, hdl, "Close callback failed: ");
    forget_connection(hdl);
}

// The one place where a connection leaves: its record, then what is keyed
// by it elsewhere. The record goes first, under the lock under which a
// request or a stream is stored only while the session is ready, so that
// what follows finds every request and stream there is. Its session's keys
// are given back before the rate limiter stops counting the connection.
void ServerCore::forget_connection(connection_hdl hdl) {
    RecordPtr record;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        record = records_.remove(hdl);
    }
    if (record) {
        const std::optional<uint64_t> counted = record->connection_id;
        const std::string host = record->host;
        record.reset();
        if (counted) rate_limiter_.unregister_connection(*counted, host);
    }
    identities_.unbind(hdl);
    streams_.close(hdl);
    pending_.fail(hdl, "Client disconnected");
}

void ServerCore::run_connection_callback(const ConnectionCallback& callback, connection_hdl hdl,
                                              const char* prefix) {
    // A failing application callback, whatever it throws, must not end the
    // io loop, nor skip what follows it for the connection.
    guarded([&] { callback(hdl); }, [&](const char* what) { failure_log_.report(prefix + std::string(what)); });
}

void ServerCore::set_on_open_callback(ConnectionCallback callback) {
    on_open_callback_.store(share_handler(std::move(callback)));
}

void ServerCore::set_on_close_callback(ConnectionCallback callback) {
    on_close_callback_.store(share_handler(std::move(callback)));
}

// On the network thread, as the timer and stop()'s shut-down pass are.
void ServerCore::schedule_timeout_check() {
    if (stopping_) return;
    const uint32_t interval =
        config_.timeouts.enabled && config_.timeouts.check_interval_ms != 0 ? config_.timeouts.check_interval_ms : 5000;
    timeout_timer_ = endpoint_.set_timer(interval, [this](const std::error_code& error) { on_timeout_timer(error); });
    timeout_check_armed_ = true;
}

void ServerCore::on_timeout_timer(const std::error_code& error) {
    timeout_check_armed_ = false;
    if (error || stopping_) return;
    check_timeouts();
    schedule_timeout_check();
}

// The closes are asked for once the lock is released.
void ServerCore::check_timeouts() {
    std::vector<std::pair<connection_hdl, const char*>> expired;
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        const int64_t now = now_ms();
        records_.for_each([&](const connection_hdl& hdl, ConnectionRecord& record) {
            if (const char* reason = timeout_of(record, now)) expired.emplace_back(hdl, reason);
        });
        records_.sweep_upgrading();
    }
    for (const auto& [hdl, reason] : expired) close_connection(hdl, kPolicyViolation, reason);
    rate_limiter_.cleanup();
    // A flood that has ended still gets its count of left-out lines written.
    failure_log_.flush();
}

// Under records_mutex_: the close reason of a record past its time, or
// null. Both limits are strict. A connection that timed out in its
// handshake is closing; an idle one keeps its session until its close.
// The send deadline holds whatever the timeouts: a peer that has stopped
// reading holds its queue's memory for as long as the bound lets it, and
// past the deadline it is let go.
const char* ServerCore::timeout_of(ConnectionRecord& record, int64_t now) {
    if (record.outgoing && record.outgoing->stalled(now)) return "Send queue full";
    const TimeoutConfig& timeouts = config_.timeouts;
    if (!timeouts.enabled) return nullptr;
    if (timeouts.idle_ms != 0 && is_established(record.phase) && record.last_activity_ms > 0 &&
        now - record.last_activity_ms > int64_t{timeouts.idle_ms})
        return "Idle timeout";
    if (timeouts.handshake_ms != 0 && record.phase == Phase::awaiting_hello &&
        now - record.phase_since_ms > int64_t{timeouts.handshake_ms}) {
        records_.enter(record, Phase::closing, now);
        return "Handshake timeout";
    }
    return nullptr;
}

}  // namespace Tamvix::net
