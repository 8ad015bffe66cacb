// Reading back what was logged, for the unit tests. Reading changes nothing:
// the buffer keeps what webadmin.log_buf_limit lets it keep, and a test that
// logs more than that sets a larger limit itself, with LogBufLimit.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "log/log.h"
#include "log/logbuf.h"

struct logged_t {
    int level;
    std::string text;
};

// The messages logged after construction (or the last take), oldest first,
// found by sequence number. Losing one of them to the limit fails the test,
// since the list would otherwise come back silently short.
class LogMark {
public:
    LogMark() : start_(logbuf_end_seq()) {}
    std::vector<logged_t> since() const
    {
        std::vector<logged_t> out;
        uint64_t first = logbuf_first_seq();
        if (first > start_)
            ADD_FAILURE() << first - start_ << " message(s) logged since the mark are gone from the log buffer; "
                          << "the test needs a larger webadmin.log_buf_limit";
        for (uint64_t seq = first > start_ ? first : start_; seq < logbuf_end_seq(); seq++) {
            const log_msg_t *msg = logbuf_at((uint32_t)(seq - first));
            out.push_back({msg->level, std::string(msg->text, msg->text_len)});
        }
        return out;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const logged_t &m : since())
            out.push_back(m.text);
        return out;
    }
    // The messages of one level only.
    std::vector<std::string> at(int level) const
    {
        std::vector<std::string> out;
        for (const logged_t &m : since())
            if (m.level == level)
                out.push_back(m.text);
        return out;
    }
    // The texts since the mark, which then moves past them.
    std::vector<std::string> take()
    {
        std::vector<std::string> out = texts();
        start_ = logbuf_end_seq();
        return out;
    }

private:
    uint64_t start_;
};

// The newest message in the buffer; level 0 and no text when it is empty.
inline logged_t last_logged()
{
    uint32_t n = logbuf_count();
    if (n == 0)
        return {0, ""};
    const log_msg_t *msg = logbuf_at(n - 1);
    return {msg->level, std::string(msg->text, msg->text_len)};
}

// Whether any message still in the buffer has exactly this text.
inline bool log_holds(const std::string &text)
{
    for (uint32_t i = 0; i < logbuf_count(); i++)
        if (std::string(logbuf_at(i)->text, logbuf_at(i)->text_len) == text)
            return true;
    return false;
}

// Sets webadmin.log_buf_limit for its scope and puts the old value back.
class LogBufLimit {
public:
    explicit LogBufLimit(uint32_t bytes) : saved_(app_config.webadmin_log_buf_limit)
    {
        app_config.webadmin_log_buf_limit = bytes;
    }
    ~LogBufLimit() { app_config.webadmin_log_buf_limit = saved_; }
    LogBufLimit(const LogBufLimit &) = delete;
    LogBufLimit &operator=(const LogBufLimit &) = delete;

private:
    uint32_t saved_;
};
