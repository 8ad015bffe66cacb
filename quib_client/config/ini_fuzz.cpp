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

static const char *const words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "INSANE"};
static const char *const sections[] = {"server", "device", "log", "webadmin", "s"};
static const char *const keys[] = {"host", "port", "level", "enable", "k"};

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

static void read_every_key(config_t *cfg)
{
    for (const char *section : sections) {
        for (const char *key : keys) {
            char text[CONFIG_VALUE_SIZE];
            uint64_t u64;
            uint32_t u32;
            uint16_t u16;
            uint8_t u8;
            int64_t i64;
            int32_t i32;
            int16_t i16;
            int8_t i8;
            bool flag;
            parse_param_value(cfg, section, key, text, sizeof(text), true);
            parse_uint64(cfg, section, key, 0, UINT64_MAX, &u64, true);
            parse_uint32(cfg, section, key, 1, 100, &u32, true);
            parse_uint16(cfg, section, key, 1, 65535, &u16, true);
            parse_uint8(cfg, section, key, 0, 255, &u8, true);
            parse_int64(cfg, section, key, INT64_MIN, INT64_MAX, &i64, true);
            parse_int32(cfg, section, key, -5, 5, &i32, true);
            parse_int16(cfg, section, key, INT16_MIN, INT16_MAX, &i16, true);
            parse_int8(cfg, section, key, INT8_MIN, INT8_MAX, &i8, true);
            parse_enum(cfg, section, key, &i32, words, 6, 0, true);
            parse_bool(cfg, section, key, &flag, true);
            parse_array(cfg, section, key, NULL);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memfd >= 0 && ftruncate(memfd, 0) == 0 && pwrite(memfd, data, size, 0) == (ssize_t)size)
        parse_app_config(memfd_path, false);
    // Keep the log buffer small and quiet whatever the text configured.
    app_config.log_level = 0;
    app_config.webadmin_log_buf_limit = 65536;

    config_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    strcpy(cfg.name, "fuzz.ini");
    cfg.text = (char *)malloc(size + 1);
    if (!cfg.text)
        return 0;
    memcpy(cfg.text, data, size);
    cfg.text[size] = '\0';
    find_sections(&cfg);
    read_every_key(&cfg);
    free(cfg.text);
    return 0;
}
