/*
 * Reads the server's answer to the client's upgrade with the library's response parser, keeping
 * the raw status line beside it because the parser's status code alone cannot show the exact
 * "HTTP/1.1 NNN" form. consume feeds each read to both, skips interim 1xx answers by resetting
 * them, and once a final answer's headers are complete runs check_final, which stores its reason
 * and throws. opening_failure then reports the stored refusal first, then an Accept that does not
 * match the key, then the error's own text.
 */
#include "net/transport/asio_setup.h"

#include "net/transport/upgrade_answer.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/http/constants.hpp>
#include <websocketpp/sha1/sha1.hpp>

namespace Tamvix::net {

namespace {

namespace status = websocketpp::http::status_code;

// The server's words in a line of ours: printable and short.
std::string printable(const std::string& text, size_t longest = 64) {
    std::string shown;
    // Each unprintable byte becomes '?': "a\x01b" shows as "a?b", and text past 64 bytes is cut
    // there and marked with "...".
    for (const char c : text.substr(0, longest)) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (text.size() > longest) shown += "...";
    return shown;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    // A non-blank character exists here, so the last one is found too: " up \t" gives first 1,
    // last 2, and "up".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_in_any_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The code of "HTTP/1.1 NNN" followed by a space or nothing; 0 otherwise.
int status_of(const std::string& line) {
    static const std::string kVersion = "HTTP/1.1 ";
    // The length is checked before any digit is indexed; "HTTP/1.1 101 OK" gives 101, while
    // "HTTP/1.1 1010" gives 0 because its fourth character is not a space.
    if (line.compare(0, kVersion.size(), kVersion) != 0 || line.size() < kVersion.size() + 3) return 0;
    if (line.size() > kVersion.size() + 3 && line[kVersion.size() + 3] != ' ') return 0;
    int code = 0;
    for (size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// What a server answers to the key, as RFC 6455 computes it.
std::string accept_for(const std::string& key) {
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    websocketpp::sha1::calc(keyed.data(), keyed.size(), digest);
    return websocketpp::base64_encode(digest, sizeof(digest));
}

}  // namespace

bool holds_token(const std::string& value, const std::string& token) {
    // Running to size() inclusive also tests an empty value or the empty piece after a trailing
    // comma; "keep-alive, Upgrade" yields "keep-alive" and then " Upgrade", trimmed to "Upgrade".
    for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        if (same_in_any_case(trimmed(value.substr(start, comma - start)), token)) return true;
        start = comma + 1;
    }
    return false;
}

void UpgradeAnswer::note_status_line(const char* bytes, size_t size) {
    if (status_line_ended_) return;
    const char* end = std::find(bytes, bytes + size, '\r');
    // Bytes after '\r' are not kept, and the kept line never grows past kLongestStatusLine, even
    // across several reads.
    status_line_.append(bytes, std::min<size_t>(end - bytes, kLongestStatusLine - status_line_.size()));
    // A line split across reads stays open and grows on the next call; once ended, later calls add
    // nothing.
    status_line_ended_ = end != bytes + size || status_line_.size() >= kLongestStatusLine;
}

void UpgradeAnswer::refuse(std::string why) {
    refusal_ = std::move(why);
    throw websocketpp::http::exception(refusal_, status::bad_request);
}

size_t UpgradeAnswer::consume(const char* bytes, size_t size) {
    size_t used = 0;
    for (;;) {
        note_status_line(bytes + used, size - used);
        try {
            used += response::consume(bytes + used, size - used);
        } catch (const websocketpp::http::exception& error) {
            // The library's own text is kept for the report, and rethrowing lets the library fail
            // the connection.
            refusal_ = "the server's answer is not HTTP (" + std::string(error.what()) + ")";
            throw;
        }
        if (!headers_ready()) return used;
        const int code = status_of(status_line_);
        // An unreadable line (code 0) also ends the loop, so check_final refuses it.
        if (code < 100 || code > 199 || code == 101) break;
        // An interim answer: the one that matters follows it.
        static_cast<response&>(*this) = response();
        status_line_.clear();
        status_line_ended_ = false;
        if (used == size) return used;
    }
    check_final();
    return used;
}

void UpgradeAnswer::check_final() {
    if (status_of(status_line_) != 101) refuse("the server answered \"" + printable(status_line_) + "\"");
    if (!holds_token(get_header("Upgrade"), "websocket"))
        refuse("the server's answer upgrades to \"" + printable(get_header("Upgrade")) + "\", not to websocket");
    if (!holds_token(get_header("Connection"), "Upgrade"))
        refuse("the server's answer has no Upgrade in its Connection header");
}

std::string opening_failure(const std::error_code& error, const UpgradeAnswer& answer, const std::string& key) {
    // The Accept is compared only when a complete 101 answer passed the checks above.
    if (!answer.refusal().empty()) return answer.refusal();
    if (answer.headers_ready() && answer.get_status_code() == status::switching_protocols &&
        answer.get_header("Sec-WebSocket-Accept") != accept_for(key))
        return "the server's Sec-WebSocket-Accept does not answer the key";
    return error.message();
}

}  // namespace Tamvix::net
