#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/diagnostic.h"
#include "core/handshake.h"

namespace Tamvix {

namespace {

// Leading spaces and tabs; trailing spaces, tabs and carriage returns.
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    const size_t last = text.find_last_not_of(" \t\r");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool parse_bool(const std::string& value) { return value == "true" || value == "yes" || value == "1"; }

// The standard text-to-unsigned-long conversion: leading digits count,
// a minus sign wraps, no digit or more than 64 bits throw "stoul".
unsigned long parse_number(const std::string& value, int base) { return std::stoul(value, nullptr, base); }

unsigned long parse_number(const std::string& value) {
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    return parse_number(value, hex ? 16 : 10);
}

// Maximal runs of hex characters, each read in base 16 whatever it looks like.
std::vector<uint16_t> parse_versions(const std::string& value) {
    static const char* const kRunChars = "0123456789xXabcdefABCDEF";
    std::vector<uint16_t> versions;
    size_t at = 0;
    while ((at = value.find_first_of(kRunChars, at)) != std::string::npos) {
        size_t end = value.find_first_not_of(kRunChars, at);
        if (end == std::string::npos) end = value.size();
        versions.push_back(static_cast<uint16_t>(parse_number(value.substr(at, end - at), 16)));
        at = end;
    }
    return versions;
}

bool* section_flag(Config& config, const std::string& section) {
    if (section == "rate_limiting") return &config.rate_limit.enabled;
    if (section == "connection_limits") return &config.connection_limits.enabled;
    if (section == "message_limits") return &config.message_limits.enabled;
    if (section == "timeouts") return &config.timeouts.enabled;
    return nullptr;
}

uint32_t* number_field(Config& config, const std::string& key) {
    struct Entry {
        const char* key;
        uint32_t* field;
    };
    const Entry table[] = {
        {"messages_per_second", &config.rate_limit.messages_per_second},
        {"burst_size", &config.rate_limit.burst_size},
        {"handshake_attempts_per_minute", &config.rate_limit.handshake_attempts_per_minute},
        {"connections_per_minute", &config.rate_limit.connections_per_minute},
        {"max_per_ip", &config.connection_limits.max_per_ip},
        {"max_total", &config.connection_limits.max_total},
        {"max_ws_frame_size", &config.message_limits.max_ws_frame_size},
        {"max_decrypted_payload", &config.message_limits.max_decrypted_payload},
        {"handshake_ms", &config.timeouts.handshake_ms},
        {"idle_ms", &config.timeouts.idle_ms},
        {"check_interval_ms", &config.timeouts.check_interval_ms},
    };
    for (const Entry& entry : table)
        if (key == entry.key) return entry.field;
    return nullptr;
}

uint16_t* opcode_field(Config& config, const std::string& key) {
    ReservedOpcodes& ops = config.opcodes;
    if (key == "RESPONSE") return &ops.RESPONSE;
    if (key == "STREAM_START") return &ops.STREAM_START;
    if (key == "STREAM_DATA") return &ops.STREAM_DATA;
    if (key == "STREAM_END") return &ops.STREAM_END;
    if (key == "STREAM_CANCEL") return &ops.STREAM_CANCEL;
    return nullptr;
}

// Applies one `key: value` line; conversion failures throw.
void apply(Config& config, const std::string& section, const std::string& key, const std::string& value) {
    if (key == "enabled") {
        if (bool* flag = section_flag(config, section)) *flag = parse_bool(value);
    } else if (uint32_t* field = number_field(config, key)) {
        *field = static_cast<uint32_t>(parse_number(value));
    } else if (uint16_t* op = opcode_field(config, key)) {
        *op = static_cast<uint16_t>(parse_number(value));
    } else if (key == "supported_versions") {
        std::vector<uint16_t> versions = parse_versions(value);
        if (!versions.empty()) config.supported_versions = std::move(versions);
    }
}

// Applies one line of the file; a value that fails to convert is reported
// and leaves its field as it was.
void apply_line(Config& config, std::string& section, std::string_view line, unsigned long line_number) {
    line = trim(line.substr(0, line.find('#')));
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    const std::string key(trim(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    if (value.empty()) {
        section = key;
        return;
    }
    try {
        apply(config, section, key, value);
    } catch (const std::exception& error) {
        diagnostic("[Tamvix] Warning: invalid value at line " + std::to_string(line_number) + " ('" + value +
                   "'): " + error.what());
    }
}

// A configuration is a few hundred bytes; the bound only keeps an endless
// source such as /dev/zero or a chatty pipe from holding the loader.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Reads up to the bound into `text`; a read error ends the text where it
// happened. Beyond the bound the cut line is dropped too, so that no value
// is read from half a line.
void read_bounded(int fd, const std::string& path, std::string& text) {
    char chunk[16 * 1024];
    while (text.size() <= kMaxConfigBytes) {
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, kMaxConfigBytes + 1 - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    if (text.size() <= kMaxConfigBytes) return;
    const size_t last_line_end = text.rfind('\n', kMaxConfigBytes - 1);
    text.resize(last_line_end == std::string::npos ? 0 : last_line_end);
    diagnostic("[Tamvix] Warning: config file '" + path + "' is longer than " + std::to_string(kMaxConfigBytes) +
               " bytes; the rest is ignored.");
}

// The path is opened first and then examined through the open descriptor,
// so nothing can change between the check and the read. Anything that reads
// as a stream is taken (pipes, devices, /dev/stdin); a directory is not.
bool read_stream(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool readable = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    if (readable) read_bounded(fd, path, text);
    ::close(fd);
    return readable;
}

}  // namespace

Config Config::with_defaults() {
    Config config;
    config.supported_versions = {V1_1, V1_0};
    return config;
}

Config Config::from_yaml(const std::string& path) {
    Config config;
    std::string text;
    if (!read_stream(path, text)) {
        diagnostic("[Tamvix] Warning: could not open config file '" + path + "'. Using defaults.");
        return config;
    }
    std::string section;
    unsigned long line_number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++line_number;
        apply_line(config, section, std::string_view(text).substr(at, end - at), line_number);
        at = end + 1;
    }
    return config;
}

}  // namespace Tamvix
