// LibraryLog: where an endpoint's WebSocket library writes its error log.
// The library writes a record in several pieces; two endpoints logging at
// once would mix their pieces on standard error. This stream keeps a
// record until the library flushes it, then writes it in one piece.
//
// Threads: the library writes it from the endpoint's network thread and
// from the threads that call into the endpoint, under the library's own
// log lock; the stream adds none.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

namespace Tamvix::net {

class LibraryLog {
public:
    LibraryLog() : stream_(&record_) {}
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    // The library's logger writes and flushes under its own lock.
    std::ostream& stream() { return stream_; }

private:
    class Record : public std::streambuf {
    protected:
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* text, std::streamsize n) override {
            pending_.append(text, static_cast<size_t>(n));
            return n;
        }
        int sync() override {
            if (pending_.empty()) return 0;
            std::fwrite(pending_.data(), 1, pending_.size(), stderr);
            std::fflush(stderr);
            pending_.clear();
            return 0;
        }

    private:
        std::string pending_;
    };

    Record record_;
    std::ostream stream_;
};

}  // namespace Tamvix::net
