// LibraryLog: where an endpoint's WebSocket library writes its error log.
// The library writes a record in several pieces; two endpoints logging at
// once would mix their pieces on standard error. This stream keeps a
// record until the library flushes it, then hands it on in one piece: to
// the endpoint's limited lines, where the library counts as one source,
// or, without an endpoint, straight to the writer that never blocks.
//
// Threads: the library writes it from the endpoint's network thread and
// from the threads that call into the endpoint, under the library's own
// log lock; the stream adds none.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "net/log/failure_log.h"
#include "net/log/line_writer.h"

namespace Tamvix::net {

class LibraryLog {
public:
    // The source name the library's lines are counted under.
    static constexpr const char* source = "websocket library";

    LibraryLog() : record_(nullptr), stream_(&record_) {}
    // `lines` must outlive this log.
    explicit LibraryLog(FailureLog& lines) : record_(&lines), stream_(&record_) {}
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;

    // The library's logger writes and flushes under its own lock.
    std::ostream& stream() { return stream_; }

private:
    class Record : public std::streambuf {
    public:
        explicit Record(FailureLog* lines) : lines_(lines) {}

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
            if (pending_.back() == '\n') pending_.pop_back();
            if (lines_ != nullptr)
                lines_->report(source, pending_);
            else
                LineWriter::standard_error().write(pending_);
            pending_.clear();
            return 0;
        }

    private:
        FailureLog* const lines_;
        std::string pending_;
    };

    Record record_;
    std::ostream stream_;
};

}  // namespace Tamvix::net
