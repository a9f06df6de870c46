#include "net/transport/asio_setup.h"

#include "net/transport/upgrade_request.h"

#include <websocketpp/http/constants.hpp>
#include <websocketpp/processors/processor.hpp>

namespace Tamvix::net {

namespace {

using websocketpp::http::status_code::value;
namespace status = websocketpp::http::status_code;

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 16 bytes are 22 digits and two of padding.
bool is_sixteen_bytes_in_base64(const std::string& key) {
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    for (size_t i = 0; i < 22; ++i)
        if (!is_base64_digit(key[i])) return false;
    return true;
}

}  // namespace

value upgrade_refusal(const websocketpp::http::parser::request& request) {
    // An upgrade by the library's own test, so that what it would upgrade
    // is what is checked here.
    if (!websocketpp::processor::is_websocket_handshake(request)) return status::uninitialized;
    if (request.get_uri() == "*") return status::bad_request;
    if (request.get_header("Sec-WebSocket-Version") != kWebSocketVersion) return status::upgrade_required;
    if (!is_sixteen_bytes_in_base64(request.get_header("Sec-WebSocket-Key"))) return status::bad_request;
    return status::uninitialized;
}

size_t UpgradeRequest::consume(const char* bytes, size_t size) {
    const size_t used = request::consume(bytes, size);
    if (ready() && !checked_) {
        checked_ = true;
        const value refusal = upgrade_refusal(*this);
        if (refusal != status::uninitialized)
            throw websocketpp::http::exception("Upgrade refused", refusal, status::get_string(refusal));
    }
    return used;
}

void ServerAnswer::set_status(value code) {
    response::set_status(code);
    name_the_upgrade(code);
}

void ServerAnswer::set_status(value code, const std::string& message) {
    response::set_status(code, message);
    name_the_upgrade(code);
}

void ServerAnswer::name_the_upgrade(value code) {
    if (code != status::upgrade_required) return;
    // A sender of Upgrade says so in Connection, lest a proxy pass it on.
    replace_header("Upgrade", "websocket");
    replace_header("Connection", "Upgrade");
    replace_header("Sec-WebSocket-Version", kWebSocketVersion);
}

}  // namespace Tamvix::net
