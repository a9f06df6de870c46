// Two endpoints' library logs written at once, each record in pieces as
// the WebSocket library writes them: every line on standard error is one
// whole record.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "net/log/library_log.h"
#include "support/server_fixture.h"

using Tamvix::net::LibraryLog;

TEST(LibraryLog, RecordsFromTwoLogsNeverMix) {
    constexpr int kRecords = 2000;
    LibraryLog first, second;
    tamvix_test::StderrCapture err;
    auto write = [](LibraryLog& log, const char* name) {
        for (int i = 0; i < kRecords; ++i) {
            log.stream() << "[" << name << "] " << "[error] " << "record " << i << "\n";
            log.stream().flush();
        }
    };
    std::thread a(write, std::ref(first), "first");
    std::thread b(write, std::ref(second), "second");
    a.join();
    b.join();
    const std::vector<std::string> lines = err.lines();
    EXPECT_EQ(lines.size(), 2u * kRecords);
    const std::regex whole(R"(\[(first|second)\] \[error\] record \d+)");
    for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}
