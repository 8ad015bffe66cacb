// Feeds arbitrary text to the INI reader: once as a whole settings file through
// parse_app_config, and once to every typed reader on a few keys.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "config/config.h"
#include "config/reader.h"
#include "log/log_internal.h"
#include "log/logbuf.h"

static const char *const words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "INSANE"};
// Pairs the readers take in turn: keys of the settings file and a short one.
static const char *const names[][2] = {
    {"server", "host"}, {"server", "port"}, {"log", "level"}, {"webadmin", "enable"}, {"s", "k"},
};
static int memfd = -1;
static char memfd_path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The load logs at its default level 6 whatever the text says.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    memfd = memfd_create("ini_fuzz", 0);
    snprintf(memfd_path, sizeof(memfd_path), "/proc/self/fd/%d", memfd);
    return 0;
}

typedef int (*reader_fn)(config_t *cfg, const char *section, const char *key);

static const reader_fn readers[] = {
    [](config_t *c, const char *s, const char *k) { char v[CONFIG_VALUE_SIZE]; return parse_param_value(c, s, k, v, sizeof(v), true); },
    [](config_t *c, const char *s, const char *k) { uint64_t v; return parse_uint64(c, s, k, 0, UINT64_MAX, &v, true); },
    [](config_t *c, const char *s, const char *k) { uint32_t v; return parse_uint32(c, s, k, 1, 100, &v, true); },
    [](config_t *c, const char *s, const char *k) { uint16_t v; return parse_uint16(c, s, k, 1, 65535, &v, true); },
    [](config_t *c, const char *s, const char *k) { uint8_t v; return parse_uint8(c, s, k, 0, 255, &v, true); },
    [](config_t *c, const char *s, const char *k) { int64_t v; return parse_int64(c, s, k, INT64_MIN, INT64_MAX, &v, true); },
    [](config_t *c, const char *s, const char *k) { int32_t v; return parse_int32(c, s, k, -5, 5, &v, true); },
    [](config_t *c, const char *s, const char *k) { int16_t v; return parse_int16(c, s, k, INT16_MIN, INT16_MAX, &v, true); },
    [](config_t *c, const char *s, const char *k) { int8_t v; return parse_int8(c, s, k, INT8_MIN, INT8_MAX, &v, true); },
    [](config_t *c, const char *s, const char *k) { int32_t v; return parse_enum(c, s, k, &v, words, 6, 0, true); },
    [](config_t *c, const char *s, const char *k) { bool v; return parse_bool(c, s, k, &v, true); },
    [](config_t *c, const char *s, const char *k) { return parse_array(c, s, k, NULL); },
};

// Every reader once per input (compiling the key pattern is the costly part),
// starting at a pair chosen by the input so that each reader meets every key.
static void read_every_key(config_t *cfg, unsigned first)
{
    const unsigned pairs = sizeof(names) / sizeof(names[0]);
    for (unsigned i = 0; i < sizeof(readers) / sizeof(readers[0]); i++) {
        const char *const *name = names[(first + i) % pairs];
        readers[i](cfg, name[0], name[1]);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memfd >= 0 && ftruncate(memfd, 0) == 0 && pwrite(memfd, data, size, 0) == (ssize_t)size)
        parse_app_config(memfd_path, false);
    app_config.log_level = 0;

    config_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    strcpy(cfg.name, "fuzz.ini");
    cfg.text = (char *)malloc(size + 1);
    if (!cfg.text)
        return 0;
    memcpy(cfg.text, data, size);
    cfg.text[size] = '\0';
    find_sections(&cfg);
    read_every_key(&cfg, size ? data[0] : 0);
    free(cfg.text);
    // Each input frees what it logged, so the leak check has nothing to chase.
    while (logbuf_count() > 0)
        remove_older();
    return 0;
}
