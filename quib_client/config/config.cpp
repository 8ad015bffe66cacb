#include "config/config.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "config/reader.h"
#include "core/helpers.h"
#include "log/log.h"

static const char *const level_words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "INSANE"};
enum { LEVEL_WORDS = sizeof(level_words) / sizeof(level_words[0]) };

enum key_kind { KEY_TEXT, KEY_PORT, KEY_UINT32, KEY_LEVEL, KEY_BOOL, KEY_IFNAME, KEY_SPREAD };

// The largest server.reconnect_spread: a delay of 2 s never drops below 1 s.
enum { SPREAD_MAX = 50 };

struct config_key_t {
    const char *section;
    const char *key;
    key_kind kind;
    void *field;    // not owned: a member of app_config
    size_t size;    // of the field, for KEY_TEXT
    bool log_value;
};

// Read in this order; the first failure ends the load.
static const config_key_t required_keys[] = {
    {"server", "host", KEY_TEXT, app_config.server_host, sizeof(app_config.server_host), true},
    {"server", "port", KEY_PORT, &app_config.server_port, 0, true},
    {"server", "user", KEY_TEXT, app_config.server_user, sizeof(app_config.server_user), true},
    {"server", "password", KEY_TEXT, app_config.server_password, sizeof(app_config.server_password), false},
    {"device", "description", KEY_TEXT, app_config.device_description, sizeof(app_config.device_description), true},
    {"device", "network", KEY_TEXT, app_config.device_network, sizeof(app_config.device_network), true},
    {"device", "ip", KEY_TEXT, app_config.device_ip, sizeof(app_config.device_ip), true},
    {"device", "mtu", KEY_PORT, &app_config.device_mtu, 0, true},
    {"keepalive", "idle", KEY_UINT32, &app_config.keepalive_idle, 0, true},
    {"keepalive", "interval", KEY_UINT32, &app_config.keepalive_interval, 0, true},
    {"keepalive", "count", KEY_UINT32, &app_config.keepalive_count, 0, true},
    {"log", "level", KEY_LEVEL, &app_config.log_level, 0, true},
    {"log", "syslog", KEY_BOOL, &app_config.log_syslog, 0, true},
};

// Optional keys: one left out keeps its default. The event script is read
// before every other key, so that a settings error found after it can still
// be reported to it.
static const config_key_t event_script_key = {
    "device", "event_script", KEY_TEXT, app_config.device_event_script, sizeof(app_config.device_event_script), true};
static const config_key_t optional_server_keys[] = {
    {"server", "reconnect_spread", KEY_SPREAD, &app_config.server_reconnect_spread, 0, true},
};
static const config_key_t optional_device_keys[] = {
    {"device", "ifname", KEY_IFNAME, app_config.device_ifname, sizeof(app_config.device_ifname), true},
    {"device", "configure", KEY_BOOL, &app_config.device_configure, 0, true},
    {"device", "stop_with_parent", KEY_BOOL, &app_config.device_stop_with_parent, 0, true},
    {"device", "offload", KEY_BOOL, &app_config.device_offload, 0, true},
};

static const config_key_t webadmin_enable_key = {
    "webadmin", "enable", KEY_BOOL, &app_config.webadmin_enable, 0, true};

// Required once the admin server is enabled.
static const config_key_t webadmin_keys[] = {
    {"webadmin", "host", KEY_TEXT, app_config.webadmin_host, sizeof(app_config.webadmin_host), true},
    {"webadmin", "port", KEY_PORT, &app_config.webadmin_port, 0, true},
    {"webadmin", "log_level", KEY_LEVEL, &app_config.webadmin_log_level, 0, true},
    {"webadmin", "log_buf_limit", KEY_UINT32, &app_config.webadmin_log_buf_limit, 0, true},
};

// Optional, and only with the admin server on.
static const config_key_t webadmin_login_keys[] = {
    {"webadmin", "user", KEY_TEXT, app_config.webadmin_user, sizeof(app_config.webadmin_user), true},
    {"webadmin", "password", KEY_TEXT, app_config.webadmin_password, sizeof(app_config.webadmin_password), false},
};

bool config_ifname_valid(const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    size_t len = 0;
    for (const char *p = name; *p; p++, len++) {
        char c = *p;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
        if (!allowed)
            return false;
    }
    return len <= 15;
}

// The name is checked before it is stored: a refused one leaves the field
// empty, never half a name.
static int read_ifname(config_t *cfg, const config_key_t &k)
{
    char name[sizeof(app_config.device_ifname)];
    int rc = parse_param_value(cfg, k.section, k.key, name, sizeof(name), k.log_value);
    if (rc != CONFIG_OK)
        return rc;
    if (!config_ifname_valid(name)) {
        log_e("Config '%s.%s' value '%s' is not an interface name (at most 15 letters, digits, '-', '_' and '.').\n",
              k.section, k.key, name);
        return CONFIG_BAD_NAME;
    }
    // Names the kernel gives its own folders of per-interface settings
    // (/proc/sys/net/ipv4/conf/all, .../default), so it refuses them for an
    // interface: the attach would fail as if the name were another device.
    if (strcmp(name, "all") == 0 || strcmp(name, "default") == 0) {
        log_e("Config '%s.%s' value '%s' can't name an interface: the kernel keeps its settings for all and for new "
              "interfaces under the names 'all' and 'default' (/proc/sys/net/ipv4/conf/).\n",
              k.section, k.key, name);
        return CONFIG_BAD_NAME;
    }
    memcpy(k.field, name, sizeof(name));
    return CONFIG_OK;
}

// HTTP Basic ends the user at the first ':'. One of the two without the
// other would leave the server open where a password was meant to close it.
static int check_webadmin_login(void)
{
    bool has_user = app_config.webadmin_user[0] != '\0';
    bool has_password = app_config.webadmin_password[0] != '\0';
    if (has_user != has_password) {
        log_e("Config 'webadmin.%s' is set without 'webadmin.%s': set both, or neither for no login.\n",
              has_user ? "user" : "password", has_user ? "password" : "user");
        return CONFIG_BAD_ACCOUNT;
    }
    if (strchr(app_config.webadmin_user, ':')) {
        log_e("Config 'webadmin.user' value '%s' has a ':', which no HTTP login can carry.\n",
              app_config.webadmin_user);
        return CONFIG_BAD_ACCOUNT;
    }
    return CONFIG_OK;
}

// The account is looked up now, before anything is set up, so that a name
// that does not exist fails the start instead of leaving a half-configured
// tunnel behind. Root as either id would give nothing up.
static int read_process_keys(config_t *cfg)
{
    // Both names are read and resolved before anything is stored: a refused
    // account leaves process.user empty, as if it were not set.
    char user[sizeof(app_config.process_user)] = "";
    char group[sizeof(app_config.process_user)] = "";
    // A section meant for the account that the lookups do not reach would
    // leave the client root for its whole run without a word.
    char unread[128];
    if (config_unread_section(cfg, "process", unread, sizeof(unread))) {
        log_e("Config section %s is not read: the account to run as comes only from the section named "
              "'process'%s.\n",
              unread, cfg->is_uci ? " (config process 'process', or config section 'process')"
                                  : ", the first '[process]' among the first 16 sections");
        return CONFIG_NO_SECTION;
    }
    bool has_user = config_has_key(cfg, "process", "user");
    bool has_group = config_has_key(cfg, "process", "group");
    if (!has_user && !has_group)
        return CONFIG_OK;
    if (!has_user) {
        log_e("Config 'process.group' is set without 'process.user'.\n");
        return CONFIG_NO_KEY;
    }
    int rc = parse_param_value(cfg, "process", "user", user, sizeof(user), true);
    if (rc == CONFIG_OK && has_group)
        rc = parse_param_value(cfg, "process", "group", group, sizeof(group), true);
    if (rc != CONFIG_OK)
        return rc;
    const struct passwd *pw = getpwnam(user);
    if (!pw) {
        log_e("Config 'process.user' value '%s' is no user of this system.\n", user);
        return CONFIG_BAD_ACCOUNT;
    }
    uint32_t uid = (uint32_t)pw->pw_uid;
    uint32_t gid = (uint32_t)pw->pw_gid;
    if (has_group) {
        const struct group *gr = getgrnam(group);
        if (!gr) {
            log_e("Config 'process.group' value '%s' is no group of this system.\n", group);
            return CONFIG_BAD_ACCOUNT;
        }
        gid = (uint32_t)gr->gr_gid;
    }
    if (uid == 0 || gid == 0) {
        log_e("Config 'process.%s' names %s 0, which would keep root's rights.\n", uid == 0 ? "user" : "group",
              uid == 0 ? "uid" : "gid");
        return CONFIG_BAD_ACCOUNT;
    }
    memcpy(app_config.process_user, user, sizeof(user));
    app_config.process_uid = uid;
    app_config.process_gid = gid;
    return CONFIG_OK;
}

// Each name of the list is tried in turn; more would only stretch a round.
static int check_server_hosts(void)
{
    uint32_t count = host_list_count(app_config.server_host);
    if (count > SERVER_HOSTS_MAX) {
        log_e("Config 'server.host' names %u servers; at most %d are tried.\n", (unsigned)count, SERVER_HOSTS_MAX);
        return CONFIG_OUT_OF_RANGE;
    }
    return CONFIG_OK;
}

static int read_key(config_t *cfg, const config_key_t &k)
{
    switch (k.kind) {
    case KEY_IFNAME:
        return read_ifname(cfg, k);
    case KEY_TEXT:
        return parse_param_value(cfg, k.section, k.key, (char *)k.field, k.size, k.log_value);
    case KEY_PORT:
        return parse_uint16(cfg, k.section, k.key, 1, 65535, (uint16_t *)k.field, k.log_value);
    case KEY_UINT32:
        return parse_uint32(cfg, k.section, k.key, 0, UINT32_MAX, (uint32_t *)k.field, k.log_value);
    case KEY_SPREAD:
        return parse_uint32(cfg, k.section, k.key, 0, SPREAD_MAX, (uint32_t *)k.field, k.log_value);
    case KEY_LEVEL:
        // Stored before its DEBUG line is logged, so that a new log.level
        // already decides whether that line shows. A negative number is
        // kept as its unsigned image: -1 shows every level.
        return parse_enum(cfg, k.section, k.key, (int32_t *)k.field, level_words, LEVEL_WORDS, 0,
                          k.log_value);
    case KEY_BOOL:
        return parse_bool(cfg, k.section, k.key, (bool *)k.field, k.log_value);
    }
    return CONFIG_OK;
}

// An optional key that is there must be valid; one that is not keeps its
// default without a word.
static int read_optional_key(config_t *cfg, const config_key_t &k)
{
    return config_has_key(cfg, k.section, k.key) ? read_key(cfg, k) : CONFIG_OK;
}

template <size_t N>
static int read_keys(config_t *cfg, const config_key_t (&keys)[N], bool optional = false)
{
    for (const config_key_t &k : keys) {
        int rc = optional ? read_optional_key(cfg, k) : read_key(cfg, k);
        if (rc != CONFIG_OK)
            return rc;
    }
    return CONFIG_OK;
}

static void set_defaults(void)
{
    memset(&app_config, 0, sizeof(app_config));
    app_config.server_port = 5000;
    app_config.device_mtu = 1500;
    app_config.device_configure = true;
    app_config.keepalive_idle = 10;
    app_config.keepalive_interval = 10;
    app_config.keepalive_count = 10;
    app_config.webadmin_enable = false;
    strcpy(app_config.webadmin_host, "0.0.0.0");
    app_config.webadmin_port = 8000;
    app_config.webadmin_log_level = 6;
    app_config.webadmin_log_buf_limit = 1048576;
    app_config.log_level = 6;
    app_config.log_syslog = true;
}

// Reads the whole file into cfg->text (owned by the caller afterwards).
static int load_text(config_t *cfg)
{
    FILE *file = fopen(cfg->name, "rb");
    if (!file) {
        log_e("Can't find config %s\n", cfg->name);
        return CONFIG_NO_FILE;
    }
    int rc = CONFIG_OK;
    // A directory opens and reports a huge length, but has no text to read.
    struct stat st;
    bool is_dir = fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
    long length = !is_dir && fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    char *text = length >= 0 ? (char *)malloc((size_t)length + 1) : NULL;
    if (length >= 0 && !text) {
        log_e("Can't allocate buf in parse_app_config\n");
        rc = CONFIG_NO_FILE;
    } else if (length < 0 || fseek(file, 0, SEEK_SET) != 0 ||
               fread(text, 1, (size_t)length, file) != (size_t)length) {
        log_e("Can't read all file %s\n", cfg->name);
        free(text);
        rc = CONFIG_NO_FILE;
    } else {
        text[length] = '\0';
        cfg->text = text;
    }
    fclose(file);
    return rc;
}

int parse_app_config(const char *name, bool is_uci)
{
    set_defaults();
    config_t cfg = {};
    cfg.is_uci = is_uci;
    size_t name_len = strlen(name);
    if (name_len >= sizeof(cfg.name)) {
        log_e("Config name '%s' is longer than %zu characters.\n", name, sizeof(cfg.name) - 1);
        return CONFIG_TOO_LONG;
    }
    memcpy(cfg.name, name, name_len + 1);
    int rc = load_text(&cfg);
    if (rc != CONFIG_OK)
        return rc;
    // Ignored: a header expression that fails to compile leaves the table empty,
    // and the first key then reports its section missing.
    find_sections(&cfg);
    rc = read_optional_key(&cfg, event_script_key);
    if (rc == CONFIG_OK)
        rc = read_keys(&cfg, required_keys);
    if (rc == CONFIG_OK)
        rc = check_server_hosts();
    if (rc == CONFIG_OK)
        rc = read_keys(&cfg, optional_server_keys, true);
    if (rc == CONFIG_OK)
        rc = read_keys(&cfg, optional_device_keys, true);
    if (rc == CONFIG_OK)
        rc = read_process_keys(&cfg);
    if (rc == CONFIG_OK) {
        // Ignored: the reader has logged why, and the admin server stays off.
        read_key(&cfg, webadmin_enable_key);
        if (app_config.webadmin_enable)
            rc = read_keys(&cfg, webadmin_keys);
        if (app_config.webadmin_enable && rc == CONFIG_OK)
            rc = read_keys(&cfg, webadmin_login_keys, true);
        if (app_config.webadmin_enable && rc == CONFIG_OK)
            rc = check_webadmin_login();
    }
    free(cfg.text);
    return rc;
}
