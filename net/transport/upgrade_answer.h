// The client's side of the WebSocket upgrade, in the WebSocket library's
// HTTP types: the server's answer as the client reads it, which takes only
// an upgrade to WebSocket as RFC 6455 says, and the words that say why an
// opening failed.
//
// Threads: a connection's answer is its client thread's.
#pragma once

#include "net/transport/asio_setup.h"

#include <cstddef>
#include <string>
#include <system_error>

#include <websocketpp/common/memory.hpp>
#include <websocketpp/http/response.hpp>

namespace Tamvix::net {

// Read until its headers are complete; then, of the library's own checks
// (the status, the Upgrade and Connection headers and the key's Accept),
// these are made stricter first. Interim answers (1xx other than 101)
// before it are passed over, within the opening's deadline. Then:
//   - the status line must be "HTTP/1.1 101", then a space or nothing;
//   - Upgrade must name the token "websocket" and Connection the token
//     "Upgrade", each in a list separated by commas, in any case.
// A refused answer throws the exception by which the library fails the
// connection, and keeps why for the line that reports it.
class UpgradeAnswer : public websocketpp::http::parser::response {
public:
    size_t consume(const char* bytes, size_t size);

    // Why the answer was refused; empty when it was not.
    const std::string& refusal() const { return refusal_; }

private:
    // What the status line needs: the first bytes up to its end.
    static constexpr size_t kLongestStatusLine = 256;

    void note_status_line(const char* bytes, size_t size);
    [[noreturn]] void refuse(std::string why);
    void check_final();

    std::string status_line_;
    bool status_line_ended_ = false;
    std::string refusal_;
};

// Why an opening failed, for its line: the answer's refusal, an Accept that
// does not answer the key the client sent, or the failure's own text (a
// refused port, a name that does not resolve, a timeout).
std::string opening_failure(const std::error_code& error, const UpgradeAnswer& answer, const std::string& key);

// Whether `value`, a list separated by commas, holds `token` (in any case).
bool holds_token(const std::string& value, const std::string& token);

}  // namespace Tamvix::net
