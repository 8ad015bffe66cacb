// INI and UCI value readers used by parse_app_config. Each logs its own failure
// and returns one of config_rc.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum config_rc {
    CONFIG_OK = 0,
    CONFIG_UCI_LOOKUP = 1,    // the UCI lookup failed
    CONFIG_NO_SECTION = 2,    // INI: section not recorded; UCI: lookup incomplete
    CONFIG_NO_KEY = 3,        // INI: key not in its section
    CONFIG_NOT_INTEGER = 4,
    CONFIG_OUT_OF_RANGE = 5,
    CONFIG_NOT_IN_LIST = 6,
    CONFIG_REGEX = 7,
    CONFIG_TOO_LONG = 8,      // a value or name longer than its buffer
    CONFIG_BAD_NAME = 9,      // device.ifname is no interface name the client accepts
    CONFIG_BAD_ACCOUNT = 10,  // a process or admin account that can't be used as given
    CONFIG_NO_FILE = 11,
};

enum { CONFIG_SECTIONS = 16, CONFIG_NAME_SIZE = 256, CONFIG_VALUE_SIZE = 64 };

struct config_section_t {
    char name[64];
    int32_t start;  // offset of the first byte after the header; -1 = empty entry
};

struct config_t {
    bool is_uci;
    char name[CONFIG_NAME_SIZE];  // INI path or UCI package name
    char *text;                   // whole file + NUL; owned by parse_app_config
    config_section_t sections[CONFIG_SECTIONS];
};

int find_sections(config_t *cfg);
int section_pos(const config_t *cfg, const char *section, int32_t *start, int32_t *end);
// dst holds dst_size bytes; a longer value is refused with CONFIG_TOO_LONG.
// True when the key is there to be read (INI: in its section; UCI: the
// option exists, a list too), without logging anything: for optional keys.
bool config_has_key(config_t *cfg, const char *section, const char *key);
// True when the settings hold a section meant as `section` that the lookups
// by that name do not reach, named in what (what_size bytes): in UCI one of
// that type under another name (an unnamed one among them); in an INI file a
// header with that name in other case, a second one, or one past the
// sixteenth. Logs nothing.
bool config_unread_section(config_t *cfg, const char *section, char *what, size_t what_size);
int parse_param_value(config_t *cfg, const char *section, const char *key,
                      char *dst, size_t dst_size, bool log_value);
int get_config_entry(const char *section, const char *key, char *lookup,
                     char *dst, size_t dst_size, bool log_value);
int parse_enum(config_t *cfg, const char *section, const char *key, int32_t *dst,
               const char *const *words, uint32_t count, int32_t first, bool log_value);
int parse_bool(config_t *cfg, const char *section, const char *key, bool *dst, bool log_value);
int parse_uint64(config_t *cfg, const char *section, const char *key,
                 uint64_t min, uint64_t max, uint64_t *dst, bool log_value);
int parse_uint32(config_t *cfg, const char *section, const char *key,
                 uint32_t min, uint32_t max, uint32_t *dst, bool log_value);
int parse_uint16(config_t *cfg, const char *section, const char *key,
                 uint16_t min, uint16_t max, uint16_t *dst, bool log_value);
int parse_uint8(config_t *cfg, const char *section, const char *key,
                uint8_t min, uint8_t max, uint8_t *dst, bool log_value);
int parse_int64(config_t *cfg, const char *section, const char *key,
                int64_t min, int64_t max, int64_t *dst, bool log_value);
int parse_int32(config_t *cfg, const char *section, const char *key,
                int32_t min, int32_t max, int32_t *dst, bool log_value);
int parse_int16(config_t *cfg, const char *section, const char *key,
                int16_t min, int16_t max, int16_t *dst, bool log_value);
int parse_int8(config_t *cfg, const char *section, const char *key,
               int8_t min, int8_t max, int8_t *dst, bool log_value);
int parse_array(config_t *cfg, const char *section, const char *key, void *unused);
