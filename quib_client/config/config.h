// The process-wide settings record, filled once at start-up.
#pragma once

#include <stdint.h>

struct app_config_t {
    char device_description[1024];
    char server_host[128];
    uint16_t server_port;
    uint16_t device_mtu;
    uint32_t keepalive_idle;
    uint32_t keepalive_interval;
    uint32_t keepalive_count;
    char server_user[128];
    char server_password[128];
    char device_network[128];
    char device_ip[128];
    uint32_t log_level;
    bool log_syslog;
    bool webadmin_enable;
    char webadmin_host[128];
    uint16_t webadmin_port;
    uint32_t webadmin_log_level;
    uint32_t webadmin_log_buf_limit;
};

// All zero but log_level 6 until parse_app_config runs.
extern app_config_t app_config;

// Resets app_config to its defaults and reads every key from the INI file at
// name (is_uci false) or from the UCI configuration name (is_uci true; name must
// also be a readable file). 0 on success, else the failing reader's code.
int parse_app_config(const char *name, bool is_uci);
