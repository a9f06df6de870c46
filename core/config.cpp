#include "core/config.h"

#include <filesystem>
#include <fstream>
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

}  // namespace

Config Config::with_defaults() {
    Config config;
    config.supported_versions = {V1_1, V1_0};
    return config;
}

Config Config::from_yaml(const std::string& path) {
    Config config;
    // Only a regular file is read: a directory opens as a stream that reads
    // nothing, a FIFO would block and a device like /dev/zero never ends.
    std::error_code ignored;
    std::ifstream file;
    if (std::filesystem::is_regular_file(path, ignored)) file.open(path);
    if (!file.is_open()) {
        diagnostic("[Tamvix] Warning: could not open config file '" + path + "'. Using defaults.");
        return config;
    }
    std::string section;
    std::string raw;
    unsigned long line_number = 0;
    // getline fails on a directory or a read error: the loop ends there.
    while (std::getline(file, raw)) {
        ++line_number;
        std::string_view line(raw);
        line = line.substr(0, line.find('#'));
        line = trim(line);
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, colon)));
        const std::string value(trim(line.substr(colon + 1)));
        if (value.empty()) {
            section = key;
            continue;
        }
        try {
            apply(config, section, key, value);
        } catch (const std::exception& error) {
            diagnostic("[Tamvix] Warning: invalid value at line " + std::to_string(line_number) + " ('" + value +
                       "'): " + error.what());
        }
    }
    return config;
}

}  // namespace Tamvix
