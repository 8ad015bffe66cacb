// The process-wide settings record, filled once at start-up by the loader
// (config/config.h) and read by every layer of the client.
#pragma once

#include <stdint.h>

// server.host names at most this many servers.
enum { SERVER_HOSTS_MAX = 8 };

struct app_config_t {
    char device_description[1024];
    // One or more names or dotted IPv4 addresses, apart by blanks or commas,
    // tried in this order.
    char server_host[128];
    uint16_t server_port;
    // Percent, 0 to 50: each reconnect delay moves at random by up to this
    // share of it, so that a fleet does not come back in step.
    uint32_t server_reconnect_spread;
    uint16_t device_mtu;
    uint32_t keepalive_idle;
    uint32_t keepalive_interval;
    uint32_t keepalive_count;
    char server_user[128];
    char server_password[128];
    char device_network[128];
    char device_ip[128];
    // The TUN interface to create, by name; "" takes the first free of
    // tun0..tun255. Only letters, digits, '-', '_' and '.': it goes into ip
    // commands.
    char device_ifname[16];
    // False: no ip command is run; the client sets only the MTU and the up
    // flag, and the addresses are the supervisor's.
    bool device_configure;
    // True: the device hands over TCP segments of up to 64 KiB, which the
    // client cuts into packets of the MTU itself (one read for some 45
    // packets). False: one packet per read.
    bool device_offload;
    // Program run on each change of the tunnel's state; "" for none.
    char device_event_script[128];
    // True: the client stops once the process that started it (its
    // supervisor) is gone, instead of carrying the tunnel on unmanaged.
    bool device_stop_with_parent;
    uint32_t log_level;
    bool log_syslog;
    bool webadmin_enable;
    char webadmin_host[128];
    uint16_t webadmin_port;
    uint32_t webadmin_log_level;
    uint32_t webadmin_log_buf_limit;
    // Both set: every admin request needs these as HTTP Basic credentials.
    // Both empty: none is asked for.
    char webadmin_user[64];
    char webadmin_password[128];
    // The account the client runs as once set up; "" keeps it root. Checked
    // and resolved by the loader: the user exists and is not root, and so
    // does the group (the user's own when process.group is left out).
    char process_user[33];
    uint32_t process_uid;
    uint32_t process_gid;
};

// All zero but log_level 6 until parse_app_config runs.
extern app_config_t app_config;
