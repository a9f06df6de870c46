// A check that a child process never goes on with its parent's random
// bytes drawn ahead: the parent draws some, forks, and both draw again.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace tamvix_test {

// `draw(n)` returns the next n bytes this thread takes, as items of
// `item` bytes. Each round forks a child with fork() and with _Fork(), which
// runs no fork handlers; the child's items must differ from every item the
// parent takes after the fork, and the child must end cleanly.
inline void expect_children_draw_apart(size_t item, size_t items, int rounds,
                                       const std::function<std::vector<uint8_t>(size_t)>& draw) {
    using Bytes = std::vector<uint8_t>;
    const struct {
        const char* name;
        pid_t (*spawn)();
    } spawners[] = {{"fork", fork}, {"_Fork", _Fork}};
    const size_t size = item * items;
    for (int round = 0; round < rounds; ++round)
        for (const auto& spawner : spawners) {
            SCOPED_TRACE(spawner.name);
            const Bytes before = draw(item);  // the batch is under way before the fork
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t child = spawner.spawn();
            if (child == 0) {
                const Bytes drawn = draw(size);
                _exit(write(fds[1], drawn.data(), size) == static_cast<ssize_t>(size) ? 0 : 1);
            }
            const Bytes parent = draw(size);
            Bytes from_child(size);
            EXPECT_EQ(read(fds[0], from_child.data(), size), static_cast<ssize_t>(size));
            int status = 0;
            waitpid(child, &status, 0);
            close(fds[0]);
            close(fds[1]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_NE(before, Bytes(parent.begin(), parent.begin() + item));
            std::set<Bytes> seen;
            for (size_t at = 0; at < size; at += item) seen.emplace(parent.begin() + at, parent.begin() + at + item);
            size_t repeated = 0;
            for (size_t at = 0; at < size; at += item)
                repeated += seen.count(Bytes(from_child.begin() + at, from_child.begin() + at + item));
            EXPECT_EQ(repeated, 0u) << "of " << items << " items the child drew, in round " << round;
        }
}

}  // namespace tamvix_test
