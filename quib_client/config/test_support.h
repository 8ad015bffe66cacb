// Helpers shared by the configuration tests: reading back what was logged, and
// an INI text held the way a load holds it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/reader.h"
#include "log/logbuf.h"

struct logged_t {
    int level;
    std::string text;
};

// Every message logged after construction, oldest first. The buffer limit is
// raised so that nothing logged during a test is dropped.
class LogMark {
public:
    LogMark() : start_(logbuf_count()) { app_config.webadmin_log_buf_limit = 1u << 24; }
    std::vector<logged_t> since() const
    {
        std::vector<logged_t> out;
        for (uint32_t i = start_; i < logbuf_count(); i++) {
            const log_msg_t *msg = logbuf_at(i);
            out.push_back({msg->level, std::string(msg->text, msg->text_len)});
        }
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

private:
    uint32_t start_;
};

// An INI text with its section table filled, as parse_app_config holds it.
struct IniText {
    explicit IniText(const std::string &text) : text_(text)
    {
        memset(&cfg, 0, sizeof(cfg));
        strcpy(cfg.name, "test.ini");
        cfg.text = &text_[0];
        find_sections(&cfg);
    }
    IniText(const IniText &) = delete;
    IniText &operator=(const IniText &) = delete;

    config_t cfg;

private:
    std::string text_;
};
