// Helpers shared by the configuration tests: reading back what was logged
// (log/log_test_support.h), and an INI text held the way a load holds it.
#pragma once

#include <string.h>

#include <string>

#include "config/config.h"
#include "config/reader.h"
#include "log/log_test_support.h"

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
