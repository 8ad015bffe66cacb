#include "config/reader.h"

#include <ctype.h>
#include <limits.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <uci.h>

#include "core/helpers.h"
#include "log/log.h"

static const char SECTION_PATTERN[] = "^[[:space:]]*\\[([a-zA-Z0-9_]+)\\][[:space:]]*";
// The key goes in verbatim: keys are fixed names of the program, not user text.
// A key line is one line: the blanks around '=' never run on into the next
// one, so a key with nothing after '=' has the empty value, not the text of
// the line below (another key's, a password among them). The first character
// of a value may be ';' or '#'.
static const char KEY_PATTERN[] = "^[[:space:]]*%s[ \t]*=[ \t]*(.?[^\n;#]*)";

enum { KEY_PATTERN_SIZE = 128, UCI_LOOKUP_SIZE = 1024, VALUE_TEXT_SIZE = CONFIG_VALUE_SIZE,
       ARRAY_TEXT_SIZE = 256, ENUM_MESSAGE_SIZE = 1024 };

// Longest names that fit: the key must never be cut out of its pattern, and a
// longer section name could not have been recorded from a header.
static const size_t KEY_MAX = 79;
static const size_t SECTION_MAX = sizeof(config_section_t::name) - 1;
static_assert(sizeof(KEY_PATTERN) - 1 - 2 + KEY_MAX < KEY_PATTERN_SIZE,
              "the key pattern must leave room for 79 characters");

static const char *const bool_words[] = {"0", "1", "false", "true", "n", "y", "no", "yes"};

int find_sections(config_t *cfg)
{
    for (config_section_t &section : cfg->sections)
        section.start = -1;
    regex_t re;
    if (compile_regex(&re, SECTION_PATTERN) < 0) {
        log_e("compile_regex error\n");
        return CONFIG_REGEX;
    }
    size_t pos = 0;
    for (config_section_t &section : cfg->sections) {
        regmatch_t m[2];
        if (regexec(&re, cfg->text + pos, 2, m, 0) != 0)
            break;
        size_t len = (size_t)(m[1].rm_eo - m[1].rm_so);
        const char *name = cfg->text + pos + m[1].rm_so;
        if (len > SECTION_MAX) {
            // Kept as a nameless entry so that it still ends the section before it.
            log_e("Section name '%.*s' in config '%s' is longer than %zu characters.\n",
                  (int)len, name, cfg->name, SECTION_MAX);
            len = 0;
        }
        memcpy(section.name, name, len);
        section.name[len] = '\0';
        pos += (size_t)m[0].rm_eo;
        section.start = (int32_t)pos;
    }
    regfree(&re);
    return CONFIG_OK;
}

int section_pos(const config_t *cfg, const char *section, int32_t *start, int32_t *end)
{
    for (int i = 0; i < CONFIG_SECTIONS; i++) {
        const config_section_t &entry = cfg->sections[i];
        // A nameless entry stands for a header whose name was too long to keep.
        if (entry.start <= 0 || entry.name[0] == '\0' || strcmp(entry.name, section) != 0)
            continue;
        *start = entry.start;
        bool has_next = i + 1 < CONFIG_SECTIONS && cfg->sections[i + 1].start > 0;
        *end = has_next ? cfg->sections[i + 1].start : -1;
        return CONFIG_OK;
    }
    return CONFIG_NO_SECTION;
}

static int value_too_long(const char *section, const char *key, size_t dst_size)
{
    log_e("Value of '%s.%s' is longer than %zu characters.\n", section, key,
          dst_size ? dst_size - 1 : 0);
    return CONFIG_TOO_LONG;
}

// Finds the key's value in its section: CONFIG_OK with the value trimmed
// into [*value, *value_end), else CONFIG_NO_SECTION, CONFIG_NO_KEY or
// CONFIG_REGEX. Logs nothing but a pattern that fails to compile.
static int find_ini_value(const config_t *cfg, const char *section, const char *key,
                          const char **value, const char **value_end)
{
    int32_t start, end;
    if (section_pos(cfg, section, &start, &end) != CONFIG_OK)
        return CONFIG_NO_SECTION;
    char pattern[KEY_PATTERN_SIZE];
    snprintf(pattern, sizeof(pattern), KEY_PATTERN, key);
    regex_t re;
    if (compile_regex(&re, pattern) < 0)
        return CONFIG_REGEX;
    regmatch_t m[2];
    const char *searched = cfg->text + start;
    bool found = regexec(&re, searched, 2, m, 0) == 0;
    regfree(&re);
    // The search runs to the end of the text; a value that begins past the
    // next section's header belongs to that section.
    if (!found || (end != -1 && m[1].rm_so > end - start))
        return CONFIG_NO_KEY;
    const char *first = searched + m[1].rm_so;
    const char *last = searched + m[1].rm_eo;
    // Trimmed before the length check, so blanks before a comment don't count.
    while (first < last && isspace((unsigned char)*first))
        first++;
    while (last > first && isspace((unsigned char)last[-1]))
        last--;
    *value = first;
    *value_end = last;
    return CONFIG_OK;
}

static int parse_ini_value(config_t *cfg, const char *section, const char *key,
                           char *dst, size_t dst_size, bool log_value)
{
    const char *value, *value_end;
    int rc = find_ini_value(cfg, section, key, &value, &value_end);
    if (rc == CONFIG_NO_SECTION) {
        log_e("Section '%s' doesn't exists in config '%s'.\n", section, cfg->name);
        return rc;
    }
    if (rc == CONFIG_REGEX) {
        log_e("compile_regex error\n");
        return rc;
    }
    if (rc == CONFIG_NO_KEY) {
        log_e("Can't find '%s' in section '%s'.\n", key, section);
        return rc;
    }
    size_t len = (size_t)(value_end - value);
    if (len >= dst_size)
        return value_too_long(section, key, dst_size);
    memcpy(dst, value, len);
    dst[len] = '\0';
    if (log_value)
        log_d("config '%s.%s' string: '%s'\n", section, key, dst);
    return CONFIG_OK;
}

// An option that exists, whatever its type; libuci drops one set to ''.
static bool uci_option_present(const char *lookup)
{
    struct uci_context *ctx = uci_alloc_context();
    char *path = strdup(lookup);
    bool present = false;
    if (ctx && path) {
        struct uci_ptr ptr;
        memset(&ptr, 0, sizeof(ptr));
        present = uci_lookup_ptr(ctx, &ptr, path, true) == UCI_OK && ptr.o;
    }
    free(path);
    if (ctx)
        uci_free_context(ctx);
    return present;
}

bool config_has_key(config_t *cfg, const char *section, const char *key)
{
    if (strlen(section) > SECTION_MAX || strlen(key) > KEY_MAX)
        return false;
    if (!cfg->is_uci) {
        const char *value, *value_end;
        return find_ini_value(cfg, section, key, &value, &value_end) == CONFIG_OK;
    }
    char lookup[UCI_LOOKUP_SIZE] = {0};
    snprintf(lookup, sizeof(lookup), "%s.%s.%s", cfg->name, section, key);
    return uci_option_present(lookup);
}

static bool ini_unread_section(const config_t *cfg, const char *section, char *what, size_t what_size)
{
    int32_t start = -1, end;
    if (section_pos(cfg, section, &start, &end) != CONFIG_OK)
        start = -1;
    regex_t re;
    if (compile_regex(&re, SECTION_PATTERN) < 0)
        return false;
    bool unread = false;
    regmatch_t m[2];
    for (size_t pos = 0; !unread && regexec(&re, cfg->text + pos, 2, m, 0) == 0; pos += (size_t)m[0].rm_eo) {
        const char *name = cfg->text + pos + m[1].rm_so;
        size_t len = (size_t)(m[1].rm_eo - m[1].rm_so);
        if (len != strlen(section) || strncasecmp(name, section, len) != 0 || (int32_t)(pos + m[0].rm_eo) == start)
            continue;
        snprintf(what, what_size, "[%.*s]", (int)len, name);
        unread = true;
    }
    regfree(&re);
    return unread;
}

static bool uci_unread_section(const config_t *cfg, const char *section, char *what, size_t what_size)
{
    bool unread = false;
    // A context of its own for each lookup, as for the values: a package
    // named by its path is read again by every lookup, and a context that
    // holds it already refuses the second copy.
    for (int index = 0; !unread; index++) {
        struct uci_context *ctx = uci_alloc_context();
        if (!ctx)
            break;
        char lookup[UCI_LOOKUP_SIZE];
        snprintf(lookup, sizeof(lookup), "%s.@%s[%d]", cfg->name, section, index);
        struct uci_ptr ptr;
        memset(&ptr, 0, sizeof(ptr));
        bool found = uci_lookup_ptr(ctx, &ptr, lookup, true) == UCI_OK && ptr.s;
        if (found && ptr.s->anonymous) {
            snprintf(what, what_size, "@%s[%d] (config %s, without a name)", section, index, section);
            unread = true;
        } else if (found && strcmp(ptr.s->e.name, section) != 0) {
            snprintf(what, what_size, "'%s' (config %s '%s')", ptr.s->e.name, section, ptr.s->e.name);
            unread = true;
        }
        uci_free_context(ctx);
        if (!found)
            break;
    }
    return unread;
}

bool config_unread_section(config_t *cfg, const char *section, char *what, size_t what_size)
{
    if (strlen(section) > SECTION_MAX)
        return false;
    return cfg->is_uci ? uci_unread_section(cfg, section, what, what_size)
                       : ini_unread_section(cfg, section, what, what_size);
}

int parse_param_value(config_t *cfg, const char *section, const char *key,
                      char *dst, size_t dst_size, bool log_value)
{
    if (strlen(section) > SECTION_MAX) {
        log_e("Section name '%s' is longer than %zu characters.\n", section, SECTION_MAX);
        return CONFIG_TOO_LONG;
    }
    if (strlen(key) > KEY_MAX) {
        log_e("Key name '%s.%s' is longer than %zu characters.\n", section, key, KEY_MAX);
        return CONFIG_TOO_LONG;
    }
    if (!cfg->is_uci)
        return parse_ini_value(cfg, section, key, dst, dst_size, log_value);
    // Cannot be cut: the name, section and key are all bounded well below this.
    char lookup[UCI_LOOKUP_SIZE] = {0};
    snprintf(lookup, sizeof(lookup), "%s.%s.%s", cfg->name, section, key);
    return get_config_entry(section, key, lookup, dst, dst_size, log_value);
}

int get_config_entry(const char *section, const char *key, char *lookup,
                     char *dst, size_t dst_size, bool log_value)
{
    struct uci_context *ctx = uci_alloc_context();
    // The lookup cuts its text at the points; the error line needs it whole.
    char *path = strdup(lookup);
    if (!ctx || !path) {
        log_e("Can't allocate the uci lookup of %s\n", lookup);
        free(path);
        if (ctx)
            uci_free_context(ctx);
        return CONFIG_UCI_LOOKUP;
    }
    struct uci_ptr ptr;
    memset(&ptr, 0, sizeof(ptr));
    int rc = uci_lookup_ptr(ctx, &ptr, path, true);
    if (rc == UCI_OK && ptr.o && ptr.o->type == UCI_TYPE_LIST) {
        // The lookup itself succeeded, so the store has no error to tell.
        log_e("Config '%s.%s' is a list in '%s', not a single value.\n", section, key, lookup);
        rc = CONFIG_UCI_LOOKUP;
    } else if (rc == UCI_OK && !ptr.o) {
        // libuci returns UCI_OK for a missing section or option, and its
        // uci_perror then says "Success"; say what it means, in its form.
        fprintf(stderr, "%s: Entry not found\n", lookup);
        rc = CONFIG_UCI_LOOKUP;
    } else if (rc != UCI_OK || !ptr.o->v.string) {
        uci_perror(ctx, lookup);
        rc = CONFIG_UCI_LOOKUP;
    } else if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE)) {
        rc = CONFIG_NO_SECTION;
    } else if (strlen(ptr.o->v.string) >= dst_size) {
        rc = value_too_long(section, key, dst_size);
    } else {
        strcpy(dst, ptr.o->v.string);
        if (log_value)
            log_d("config '%s.%s' string: %s\n", section, key, dst);
        rc = CONFIG_OK;
    }
    uci_free_context(ctx);
    free(path);
    return rc;
}

// The board's long is 32 bits wide, so strtol saturates at the int32_t limits
// there; clamping gives the same values on a wider host.
static int32_t clamp_int32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

// Decimal first, hexadecimal when decimal leaves characters over (so "1f" is
// 31). False when the whole text is not a number either way.
static bool text_to_int32(const char *text, int32_t *out)
{
    char *rest;
    long value = strtol(text, &rest, 10);
    if (*rest != '\0')
        value = strtol(text, &rest, 16);
    if (*rest != '\0')
        return false;
    *out = clamp_int32(value);
    return true;
}

static bool text_to_uint64(const char *text, uint64_t *out)
{
    char *rest;
    unsigned long long value = strtoull(text, &rest, 10);
    if (*rest != '\0')
        value = strtoull(text, &rest, 16);
    if (*rest != '\0')
        return false;
    *out = value;
    return true;
}

// Appends printf output to msg (size bytes) at *used; a full buffer stays full.
static void append(char *msg, size_t size, size_t *used, const char *fmt, ...) LOG_PRINTF(4);
static void append(char *msg, size_t size, size_t *used, const char *fmt, ...)
{
    if (*used >= size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg + *used, size - *used, fmt, ap);
    va_end(ap);
    if (n > 0)
        *used = (size_t)n < size - *used ? *used + (size_t)n : size - 1;
}

int parse_enum(config_t *cfg, const char *section, const char *key, int32_t *dst,
               const char *const *words, uint32_t count, int32_t first, bool log_value)
{
    char text[VALUE_TEXT_SIZE];
    int rc = parse_param_value(cfg, section, key, text, sizeof(text), false);
    if (rc != CONFIG_OK)
        return rc;
    int32_t value;
    if (!text_to_int32(text, &value)) {
        uint32_t i = 0;
        while (i < count && strcasecmp(text, words[i]) != 0)
            i++;
        if (i == count) {
            char msg[ENUM_MESSAGE_SIZE];
            size_t used = 0;
            append(msg, sizeof(msg), &used,
                   "Can't parse param '%s' value '%s'. Is not a number and is not in possible values: ",
                   key, text);
            for (i = 0; i < count; i++)
                append(msg, sizeof(msg), &used, "%s'%s'", i ? ", " : "", words[i]);
            log_e("%s\n", msg);
            return CONFIG_NOT_IN_LIST;
        }
        value = (int32_t)((int64_t)first + i);
    }
    *dst = value;
    if (log_value) {
        int64_t index = (int64_t)value - first;
        if (index >= 0 && index < count)
            log_d("config '%s.%s' enum: %s\n", section, key, words[index]);
        else
            log_d("config '%s.%s' enum: %d\n", section, key, value);
    }
    return CONFIG_OK;
}

int parse_bool(config_t *cfg, const char *section, const char *key, bool *dst, bool log_value)
{
    int32_t value;
    int rc = parse_enum(cfg, section, key, &value, bool_words,
                        sizeof(bool_words) / sizeof(bool_words[0]), 0, false);
    if (rc != CONFIG_OK)
        return rc;
    // The odd indexes are the true words; any other number is false.
    *dst = value == 1 || value == 3 || value == 5 || value == 7;
    if (log_value)
        log_d("config '%s.%s' bool: %s\n", section, key, *dst ? "true" : "false");
    return CONFIG_OK;
}

// "true" and "false" stand for 1 and 0 in a numeric key, outside any range.
static bool bool_word_value(const char *text, uint64_t *out)
{
    if (strcasecmp(text, "true") == 0)
        *out = 1;
    else if (strcasecmp(text, "false") == 0)
        *out = 0;
    else
        return false;
    return true;
}

static int not_integer(const char *key, const char *text)
{
    log_e("Can't parse param '%s' value '%s'. Is not a integer (dec or hex) number.\n", key, text);
    return CONFIG_NOT_INTEGER;
}

static int out_of_range(const char *key, const char *text, long long value, long long min, long long max)
{
    log_e("Can't parse param '%s' value '%s'. Value '%lld' is not in a range [%lld; %lld].\n",
          key, text, value, min, max);
    return CONFIG_OUT_OF_RANGE;
}

// The narrower readers: the wide reader with its limits widened, then the low
// bits of the result.
template <typename Wide, typename T>
static int read_narrow(int (*wide)(config_t *, const char *, const char *, Wide, Wide, Wide *, bool),
                       config_t *cfg, const char *section, const char *key, T min, T max, T *dst,
                       bool log_value)
{
    Wide value;
    int rc = wide(cfg, section, key, min, max, &value, log_value);
    if (rc == CONFIG_OK)
        *dst = (T)value;
    return rc;
}

int parse_uint64(config_t *cfg, const char *section, const char *key,
                 uint64_t min, uint64_t max, uint64_t *dst, bool log_value)
{
    char text[VALUE_TEXT_SIZE];
    int rc = parse_param_value(cfg, section, key, text, sizeof(text), false);
    if (rc != CONFIG_OK)
        return rc;
    uint64_t value;
    if (text_to_uint64(text, &value)) {
        if (value < min || value > max)
            return out_of_range(key, text, (long long)value, (long long)min, (long long)max);
    } else if (!bool_word_value(text, &value)) {
        return not_integer(key, text);
    }
    *dst = value;
    if (log_value)
        log_d("config '%s.%s' uint: %llu\n", section, key, (unsigned long long)value);
    return CONFIG_OK;
}

int parse_uint32(config_t *cfg, const char *section, const char *key,
                 uint32_t min, uint32_t max, uint32_t *dst, bool log_value)
{
    return read_narrow(parse_uint64, cfg, section, key, min, max, dst, log_value);
}

int parse_uint16(config_t *cfg, const char *section, const char *key,
                 uint16_t min, uint16_t max, uint16_t *dst, bool log_value)
{
    return read_narrow(parse_uint64, cfg, section, key, min, max, dst, log_value);
}

int parse_uint8(config_t *cfg, const char *section, const char *key,
                uint8_t min, uint8_t max, uint8_t *dst, bool log_value)
{
    return read_narrow(parse_uint64, cfg, section, key, min, max, dst, log_value);
}

int parse_int64(config_t *cfg, const char *section, const char *key,
                int64_t min, int64_t max, int64_t *dst, bool log_value)
{
    char text[VALUE_TEXT_SIZE];
    int rc = parse_param_value(cfg, section, key, text, sizeof(text), false);
    if (rc != CONFIG_OK)
        return rc;
    int64_t value;
    int32_t number;
    uint64_t word;
    if (text_to_int32(text, &number)) {
        value = number;
        if (value < min || value > max)
            return out_of_range(key, text, value, min, max);
    } else if (bool_word_value(text, &word)) {
        value = (int64_t)word;
    } else {
        return not_integer(key, text);
    }
    *dst = value;
    if (log_value)
        log_d("config '%s.%s' int: %llu\n", section, key, (unsigned long long)value);
    return CONFIG_OK;
}

int parse_int32(config_t *cfg, const char *section, const char *key,
                int32_t min, int32_t max, int32_t *dst, bool log_value)
{
    return read_narrow(parse_int64, cfg, section, key, min, max, dst, log_value);
}

int parse_int16(config_t *cfg, const char *section, const char *key,
                int16_t min, int16_t max, int16_t *dst, bool log_value)
{
    return read_narrow(parse_int64, cfg, section, key, min, max, dst, log_value);
}

int parse_int8(config_t *cfg, const char *section, const char *key,
               int8_t min, int8_t max, int8_t *dst, bool log_value)
{
    return read_narrow(parse_int64, cfg, section, key, min, max, dst, log_value);
}

int parse_array(config_t *cfg, const char *section, const char *key, void *unused)
{
    (void)unused;
    char text[ARRAY_TEXT_SIZE];
    return parse_param_value(cfg, section, key, text, sizeof(text), false);
}
