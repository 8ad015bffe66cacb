// The settings record alone, apart from its readers: every layer of the
// client reads it, the logger among them, while the readers log.
#include "config/settings.h"

// Constant-initialised: errors of the command-line phase must already show.
static constexpr app_config_t initial_config()
{
    app_config_t config{};
    config.log_level = 6;
    return config;
}

app_config_t app_config = initial_config();
