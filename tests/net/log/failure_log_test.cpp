// The limited log of failed messages, on a clock the test moves by hand:
// a burst is written whole, then lines come at the steady rate, and the
// count of those left out, taking its token like any line, is written
// before the next line, on flush, and when the log ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/log/failure_log.h"
#include "support/server_fixture.h"

using Tamvix::net::FailureLog;

namespace {

constexpr int64_t kSecond = 1000000000;
const int kBurst = static_cast<int>(FailureLog::burst_lines);
const int kRate = static_cast<int>(FailureLog::lines_per_second);

struct Harness {
    int64_t now = 5 * kSecond;
    std::vector<std::string> written;
    std::unique_ptr<FailureLog> log = std::make_unique<FailureLog>(
        [this] { return now; }, [this](const std::string& line) { written.push_back(line); });

    // Reports `count` lines named "line <first>", "line <first+1>", ...
    void report(int first, int count) {
        for (int i = first; i < first + count; ++i) log->report("line " + std::to_string(i));
    }
};

std::vector<std::string> numbered(int first, int count) {
    std::vector<std::string> lines;
    for (int i = first; i < first + count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(FailureLog, BurstThenRateThenTheCountOfWhatWasLeftOut) {
    Harness h;
    h.report(0, kBurst + 10);
    EXPECT_EQ(h.written, numbered(0, kBurst));

    // One second refills kRate lines; the first line after the gap is
    // preceded by the count of the ten that were left out, which takes
    // one of them.
    h.now += kSecond;
    h.report(100, kRate + 3);
    std::vector<std::string> expected = numbered(0, kBurst);
    expected.push_back(FailureLog::summary(10));
    for (const std::string& line : numbered(100, kRate - 1)) expected.push_back(line);
    EXPECT_EQ(h.written, expected);

    // The four left out this time are written by a flush, once, when
    // there is a token for the line.
    h.log->flush();
    EXPECT_EQ(h.written, expected);
    h.now += kSecond / kRate;
    h.log->flush();
    h.log->flush();
    expected.push_back("4 more message failures not shown");
    EXPECT_EQ(h.written, expected);
}

TEST(FailureLog, FlushAndEndWriteOnlyWhatIsOwed) {
    const struct {
        const char* name;
        int reports;
        bool flush_first;
        std::vector<std::string> tail;  // what follows the written lines
    } cases[] = {
        {"nothing left out: flush writes nothing", kBurst, true, {}},
        {"nothing left out: the end writes nothing", 3, false, {}},
        {"left out: the end writes the count", kBurst + 7, false, {FailureLog::summary(7)}},
        {"flushed before the end: written once", kBurst + 2, true, {FailureLog::summary(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.report(0, c.reports);
        if (c.flush_first) h.log->flush();
        h.log.reset();
        std::vector<std::string> expected = numbered(0, std::min(c.reports, kBurst));
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(h.written, expected);
    }
}

// A flood that never stops, with the endpoint's flush every second: what
// is written grows with time, not with the number of failures, the counts
// included, and they add up to everything reported.
TEST(FailureLog, AFloodCostsLinesByTimeNotByCount) {
    Harness h;
    constexpr int kSeconds = 20;
    constexpr int kPerSecond = 10000;
    int reported = 0;
    for (int s = 0; s < kSeconds; ++s) {
        for (int i = 0; i < kPerSecond; ++i) {
            h.now += kSecond / kPerSecond;
            h.log->report("flood");
            ++reported;
        }
        h.log->flush();
    }
    h.log.reset();
    uint64_t shown = 0;
    uint64_t left_out = 0;
    for (const std::string& line : h.written) {
        if (line == "flood") {
            ++shown;
            continue;
        }
        const std::optional<uint64_t> count = tamvix_test::left_out_in(line);
        ASSERT_TRUE(count) << line;
        left_out += *count;
    }
    EXPECT_EQ(shown + left_out, static_cast<uint64_t>(reported));
    // Every line written took its token, the counts' too; only the end's
    // last count is written whatever the budget.
    EXPECT_LE(h.written.size(), static_cast<size_t>(kBurst + kRate * kSeconds + 1));
    // A flood still shows its lines, not only their counts.
    EXPECT_GE(2 * shown, h.written.size() - 1);
}

// One source's flood spends its own share, not everyone's: another source
// still gets its lines, and the whole stays within its budget.
TEST(FailureLog, EachSourceHasAShareOfTheBudget) {
    Harness h;
    const int kShare = static_cast<int>(FailureLog::source_burst_lines);
    for (int i = 0; i < 1000; ++i) h.log->report("10.0.0.1", "from the flood");
    EXPECT_EQ(std::count(h.written.begin(), h.written.end(), "from the flood"), kShare);
    h.log->report("10.0.0.2", "from another");
    EXPECT_EQ(h.written.back(), "from another");
    EXPECT_EQ(h.written[h.written.size() - 2], FailureLog::summary(1000 - kShare));
    // A second elapses: the flooding source has one line again.
    h.now += kSecond;
    h.log->report("10.0.0.1", "from the flood");
    EXPECT_EQ(h.written.back(), "from the flood");
    // Many sources together never pass the whole budget.
    h.written.clear();
    for (int i = 0; i < 200; ++i) h.log->report("10.1.0." + std::to_string(i), "many");
    EXPECT_LE(std::count(h.written.begin(), h.written.end(), "many"), kBurst);
}

// Addresses come and go without end; the table of shares does not grow
// past its bound, and sources whose share is whole again make room.
TEST(FailureLog, TheSourcesTrackedAreBounded) {
    Harness h;
    for (size_t i = 0; i < 3 * FailureLog::max_sources; ++i) {
        h.now += kSecond / 100;
        h.log->report("source " + std::to_string(i), "line");
        ASSERT_LE(h.log->source_count(), FailureLog::max_sources);
    }
    h.now += 60 * kSecond;
    h.log->report("a new one", "line");
    EXPECT_EQ(h.written.back(), "line");
}

}  // namespace
