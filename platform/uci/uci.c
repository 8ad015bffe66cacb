/* The configuration store: packages parsed whole from their files into the
 * records of uci.h, kept in the context, and looked up by dotted names. */
#include "uci.h"
#include "uci_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define DEFAULT_CONFDIR "/etc/config"

struct uci_context {
    struct uci_package *packages;  /* owned, in load order */
    char *confdir;                 /* owned; NULL means DEFAULT_CONFDIR */
    int err;                       /* result of the last call */
    /* The last lookup returned UCI_OK without its section or option, which
     * uci_perror reports as "Entry not found" rather than "Success". */
    bool not_found;
    const char *parse_reason;      /* static text; valid while err is UCI_ERR_PARSE */
    size_t parse_line;
    size_t parse_byte;
};

static char *dup_range(const char *s, size_t len)
{
    char *copy = malloc(len + 1);

    if (copy) {
        memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

static char *dup_str(const char *s)
{
    return dup_range(s, strlen(s));
}

/* Byte classes by hand: the locale must not change what a valid name is. */
static bool is_name_char(char c, bool dash)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || (dash && c == '-');
}

static bool valid_name_range(const char *s, size_t len, bool dash)
{
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!is_name_char(s[i], dash))
            return false;
    return true;
}

static bool valid_name(const char *s, bool dash)
{
    return valid_name_range(s, strlen(s), dash);
}

static void free_list(struct uci_list_item *item)
{
    while (item) {
        struct uci_list_item *next = item->next;

        free(item->value);
        free(item);
        item = next;
    }
}

static void clear_value(struct uci_option *o)
{
    if (o->type == UCI_TYPE_STRING)
        free(o->v.string);
    else
        free_list(o->v.list);
    o->v.string = NULL;
}

static void free_section(struct uci_section *s)
{
    struct uci_option *o = s->options;

    while (o) {
        struct uci_option *next = o->next;

        clear_value(o);
        free(o->name);
        free(o);
        o = next;
    }
    free(s->type);
    free(s->name);
    free(s);
}

static void free_package(struct uci_package *p)
{
    struct uci_section *s = p->sections;

    while (s) {
        struct uci_section *next = s->next;

        free_section(s);
        s = next;
    }
    free(p->name);
    free(p->path);
    free(p);
}

static struct uci_section *find_section(struct uci_package *p, const char *name)
{
    for (struct uci_section *s = p->sections; s; s = s->next)
        if (strcmp(s->name, name) == 0)
            return s;
    return NULL;
}

static struct uci_option *find_option(struct uci_section *s, const char *name)
{
    for (struct uci_option *o = s->options; o; o = o->next)
        if (strcmp(o->name, name) == 0)
            return o;
    return NULL;
}

/* Words of one command: the keyword and at most two arguments. */
enum { MAX_WORDS = 3 };

struct parser {
    const char *text;  /* not owned */
    size_t len;
    size_t pos;
    char *buf;  /* owned; the words of the current command, each ended by NUL */
    size_t buf_len;
    size_t buf_cap;
    int nwords;
    int limit;                   /* words the command takes at most */
    size_t word_at[MAX_WORDS];   /* where each word starts in text, for messages */
    size_t word_off[MAX_WORDS];  /* where each word starts in buf */
    struct uci_package *pkg;     /* owned until handed to the context */
    struct uci_section **tail;   /* where the next new section is linked */
    struct uci_section *section; /* not owned; the one options go to, NULL before the first */
    unsigned next_anon;
    int err;
    const char *reason;  /* static text */
    size_t err_at;       /* offset in text */
};

static int fail(struct parser *P, size_t at, const char *reason)
{
    P->err = UCI_ERR_PARSE;
    P->reason = reason;
    P->err_at = at;
    return -1;
}

static int out_of_memory(struct parser *P)
{
    P->err = UCI_ERR_MEM;
    return -1;
}

static int push(struct parser *P, char c)
{
    if (P->buf_len == P->buf_cap) {
        size_t cap = P->buf_cap ? 2 * P->buf_cap : 64;
        char *grown = realloc(P->buf, cap);

        if (!grown)
            return out_of_memory(P);
        P->buf = grown;
        P->buf_cap = cap;
    }
    P->buf[P->buf_len++] = c;
    return 0;
}

static const char *word(const struct parser *P, int i)
{
    return P->buf + P->word_off[i];
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/* Reads one word at P->pos, joining its quoted and bare parts, into buf. */
static int read_word(struct parser *P)
{
    const char *t = P->text;

    while (P->pos < P->len) {
        char c = t[P->pos];
        size_t open = P->pos;

        if (is_blank(c) || c == '\n' || c == '#')
            break;
        if (c == '\'' || c == '"') {
            /* Only double quotes take escapes. */
            bool escapes = c == '"';

            for (P->pos++; P->pos < P->len && t[P->pos] != c && t[P->pos] != '\n'; P->pos++) {
                if (escapes && t[P->pos] == '\\') {
                    if (P->pos + 1 == P->len)
                        break;
                    P->pos++;
                    if (t[P->pos] == '\n')
                        continue;
                }
                if (push(P, t[P->pos]))
                    return -1;
            }
            if (P->pos == P->len || t[P->pos] != c)
                return fail(P, open, "unterminated quote");
            P->pos++;
        } else if (c == '\\') {
            if (P->pos + 1 == P->len)
                return fail(P, open, "backslash at the end of the text");
            if (t[P->pos + 1] != '\n' && push(P, t[P->pos + 1]))
                return -1;
            P->pos += 2;
        } else {
            if (push(P, c))
                return -1;
            P->pos++;
        }
    }
    return push(P, '\0');
}

/* How many words the command takes at most; 0 for an unknown one. */
static int word_limit(const char *cmd)
{
    if (strcmp(cmd, "package") == 0)
        return 2;
    if (strcmp(cmd, "config") == 0 || strcmp(cmd, "option") == 0 || strcmp(cmd, "list") == 0)
        return 3;
    return 0;
}

/* Reads the words up to the end of the line, its comment or the text; a
 * surplus word fails where it starts, before anything after it is read. */
static int read_command(struct parser *P)
{
    const char *t = P->text;

    P->nwords = 0;
    P->buf_len = 0;
    while (P->pos < P->len) {
        char c = t[P->pos];

        if (is_blank(c)) {
            P->pos++;
        } else if (c == '\\' && P->pos + 1 < P->len && t[P->pos + 1] == '\n') {
            P->pos += 2;
        } else if (c == '\n') {
            P->pos++;
            return 0;
        } else if (c == '#') {
            while (P->pos < P->len && t[P->pos] != '\n')
                P->pos++;
        } else {
            if (P->nwords > 0 && P->nwords == P->limit)
                return fail(P, P->pos, "too many arguments");
            P->word_at[P->nwords] = P->pos;
            P->word_off[P->nwords] = P->buf_len;
            if (read_word(P))
                return -1;
            if (++P->nwords == 1 && !(P->limit = word_limit(word(P, 0))))
                return fail(P, P->word_at[0], "unknown command");
        }
    }
    return 0;
}

static int check_count(struct parser *P, int min)
{
    return P->nwords < min ? fail(P, P->word_at[0], "missing argument") : 0;
}

static char *generate_name(struct parser *P)
{
    char name[32];

    do
        snprintf(name, sizeof name, "cfg%06x", ++P->next_anon);
    while (find_section(P->pkg, name));
    return dup_str(name);
}

static int begin_section(struct parser *P, const char *type, const char *name)
{
    struct uci_section *s = name ? find_section(P->pkg, name) : NULL;

    if (s && s->anonymous) {
        /* A named section claims a generated name: the anonymous one moves. */
        char *fresh = generate_name(P);

        if (!fresh)
            return out_of_memory(P);
        free(s->name);
        s->name = fresh;
        s = NULL;
    }
    if (s) {
        if (strcmp(s->type, type) != 0) {
            char *copy = dup_str(type);

            if (!copy)
                return out_of_memory(P);
            free(s->type);
            s->type = copy;
        }
        P->section = s;
        return 0;
    }
    s = calloc(1, sizeof *s);
    if (!s)
        return out_of_memory(P);
    s->type = dup_str(type);
    s->name = name ? dup_str(name) : generate_name(P);
    s->anonymous = name == NULL;
    if (!s->type || !s->name) {
        free_section(s);
        return out_of_memory(P);
    }
    *P->tail = s;
    P->tail = &s->next;
    P->section = s;
    return 0;
}

static struct uci_option *new_option(struct uci_section *s, const char *name)
{
    struct uci_option **link = &s->options;
    struct uci_option *o = calloc(1, sizeof *o);

    if (!o)
        return NULL;
    o->name = dup_str(name);
    if (!o->name) {
        free(o);
        return NULL;
    }
    o->section = s;
    while (*link)
        link = &(*link)->next;
    *link = o;
    return o;
}

static int set_option(struct parser *P, const char *name, const char *value)
{
    struct uci_option *o = find_option(P->section, name);
    char *copy = dup_str(value);

    if (!copy)
        return out_of_memory(P);
    if (o) {
        clear_value(o);
    } else if (!(o = new_option(P->section, name))) {
        free(copy);
        return out_of_memory(P);
    }
    o->type = UCI_TYPE_STRING;
    o->v.string = copy;
    return 0;
}

static struct uci_list_item *new_item(char *value)
{
    struct uci_list_item *item = value ? calloc(1, sizeof *item) : NULL;

    if (item)
        item->value = value;
    else
        free(value);
    return item;
}

static int add_list_item(struct parser *P, const char *name, const char *value)
{
    struct uci_option *o = find_option(P->section, name);
    struct uci_list_item *item = new_item(dup_str(value));
    struct uci_list_item **link;

    if (!item)
        return out_of_memory(P);
    if (!o) {
        o = new_option(P->section, name);
        if (!o) {
            free_list(item);
            return out_of_memory(P);
        }
        o->type = UCI_TYPE_LIST;
        o->v.list = NULL;
    } else if (o->type == UCI_TYPE_STRING) {
        struct uci_list_item *first = calloc(1, sizeof *first);

        if (!first) {
            free_list(item);
            return out_of_memory(P);
        }
        first->value = o->v.string;
        o->type = UCI_TYPE_LIST;
        o->v.list = first;
    }
    for (link = &o->v.list; *link; link = &(*link)->next)
        ;
    *link = item;
    return 0;
}

static int run_command(struct parser *P)
{
    const char *cmd;
    bool is_list;

    if (P->nwords == 0)
        return 0;
    cmd = word(P, 0);
    if (strcmp(cmd, "package") == 0) {
        if (check_count(P, 2))
            return -1;
        if (P->pkg->sections)
            return fail(P, P->word_at[0], "package after the first section");
        if (!valid_name(word(P, 1), true))
            return fail(P, P->word_at[1], "invalid package name");
        return 0;
    }
    if (strcmp(cmd, "config") == 0) {
        if (check_count(P, 2))
            return -1;
        if (!valid_name(word(P, 1), true))
            return fail(P, P->word_at[1], "invalid section type");
        if (P->nwords == 3 && !valid_name(word(P, 2), false))
            return fail(P, P->word_at[2], "invalid section name");
        return begin_section(P, word(P, 1), P->nwords == 3 ? word(P, 2) : NULL);
    }
    /* "option" or "list": read_command refused every other keyword. */
    is_list = strcmp(cmd, "list") == 0;
    if (!P->section)
        return fail(P, P->word_at[0], "option before the first section");
    if (check_count(P, 3))
        return -1;
    if (!valid_name(word(P, 1), false))
        return fail(P, P->word_at[1], "invalid option name");
    return is_list ? add_list_item(P, word(P, 1), word(P, 2))
                   : set_option(P, word(P, 1), word(P, 2));
}

/* Records a failed parse in the context, with its place counted from 1. */
static void report_parse_error(struct uci_context *ctx, const struct parser *P)
{
    size_t line_start = 0;

    ctx->err = P->err;
    if (P->err != UCI_ERR_PARSE)
        return;
    ctx->parse_reason = P->reason;
    ctx->parse_line = 1;
    for (size_t i = 0; i < P->err_at; i++) {
        if (P->text[i] == '\n') {
            ctx->parse_line++;
            line_start = i + 1;
        }
    }
    ctx->parse_byte = P->err_at - line_start + 1;
}

/* Parses text into a new package that takes over path (owned); on success it
 * replaces any package of the same path in the context. */
static int load_package(struct uci_context *ctx, char *path, const char *text, size_t len,
                        struct uci_package **out)
{
    struct parser P = {.text = text, .len = len, .err = UCI_OK};
    const char *slash = strrchr(path, '/');
    const char *nul = memchr(text, '\0', len);
    struct uci_package **link;

    P.pkg = calloc(1, sizeof *P.pkg);
    if (!P.pkg) {
        free(path);
        return ctx->err = UCI_ERR_MEM;
    }
    P.pkg->path = path;
    P.pkg->name = dup_str(slash ? slash + 1 : path);
    P.tail = &P.pkg->sections;
    if (!P.pkg->name)
        out_of_memory(&P);
    else if (nul)
        fail(&P, (size_t)(nul - text), "NUL byte");
    while (P.err == UCI_OK && P.pos < P.len)
        if (read_command(&P) == 0)
            run_command(&P);
    free(P.buf);
    if (P.err != UCI_OK) {
        free_package(P.pkg);
        report_parse_error(ctx, &P);
        return ctx->err;
    }
    for (link = &ctx->packages; *link; link = &(*link)->next) {
        if (strcmp((*link)->path, path) == 0) {
            struct uci_package *old = *link;

            P.pkg->next = old->next;
            free_package(old);
            break;
        }
    }
    *link = P.pkg;
    if (out)
        *out = P.pkg;
    return ctx->err = UCI_OK;
}

/* The file of a lookup's package text (owned by the caller), or NULL for a
 * malformed name; *err says why. */
static char *package_path(struct uci_context *ctx, const char *package, int *err)
{
    const char *dir = ctx->confdir ? ctx->confdir : DEFAULT_CONFDIR;
    size_t len;
    char *path;

    *err = UCI_ERR_INVAL;
    if (package[0] == '/') {
        if (package[strlen(package) - 1] == '/')
            return NULL;
        path = dup_str(package);
    } else {
        if (!valid_name(package, true))
            return NULL;
        len = strlen(dir) + 1 + strlen(package) + 1;
        path = malloc(len);
        if (path)
            snprintf(path, len, "%s/%s", dir, package);
    }
    if (!path)
        *err = UCI_ERR_MEM;
    return path;
}

static int read_file(const char *path, char **text, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t cap = 4096;
    char *buf;
    int err = UCI_OK;

    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    buf = malloc(cap);
    *len = 0;
    while (buf) {
        ssize_t n;

        if (*len == cap) {
            char *grown = realloc(buf, 2 * cap);

            if (!grown) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
            cap *= 2;
        }
        n = read(fd, buf + *len, cap - *len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = UCI_ERR_IO;
            break;
        }
        if (n == 0)
            break;
        *len += (size_t)n;
    }
    close(fd);
    if (!buf)
        return UCI_ERR_MEM;
    if (err != UCI_OK) {
        free(buf);
        return err;
    }
    *text = buf;
    return UCI_OK;
}

/* The package of a lookup: from the context, or read now. */
static int get_package(struct uci_context *ctx, const char *package, struct uci_package **out)
{
    int err;
    char *path = package_path(ctx, package, &err);
    char *text;
    size_t len;

    if (!path)
        return ctx->err = err;
    for (struct uci_package *p = ctx->packages; p; p = p->next) {
        if (strcmp(p->path, path) == 0) {
            free(path);
            *out = p;
            return ctx->err = UCI_OK;
        }
    }
    err = read_file(path, &text, &len);
    if (err != UCI_OK) {
        free(path);
        return ctx->err = err;
    }
    err = load_package(ctx, path, text, len, out);
    free(text);
    return err;
}

/* Splits "@type[index]" into its type (not cut, so the caller's text stays
 * whole) and index; false when it is malformed. */
static bool parse_extended(const char *text, const char **type, size_t *type_len, long *index)
{
    const char *bracket = strchr(text, '[');
    const char *p;
    bool negative;
    long value = 0;
    int digits = 0;

    if (text[0] != '@' || !bracket)
        return false;
    *type = text + 1;
    *type_len = (size_t)(bracket - *type);
    if (!valid_name_range(*type, *type_len, true))
        return false;
    p = bracket + 1;
    negative = *p == '-';
    if (negative)
        p++;
    /* Nine digits keep the value inside a long; no package holds more sections. */
    for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++)
        value = value * 10 + (*p - '0');
    if (digits == 0 || p[0] != ']' || p[1] != '\0')
        return false;
    *index = negative ? -value : value;
    return true;
}

static struct uci_section *find_by_index(struct uci_package *p, const char *type, size_t type_len,
                                         long index)
{
    long count = 0;

    for (struct uci_section *s = p->sections; s; s = s->next)
        if (strncmp(s->type, type, type_len) == 0 && s->type[type_len] == '\0')
            count++;
    if (index < 0)
        index += count;
    if (index < 0 || index >= count)
        return NULL;
    for (struct uci_section *s = p->sections; s; s = s->next)
        if (strncmp(s->type, type, type_len) == 0 && s->type[type_len] == '\0' && index-- == 0)
            return s;
    return NULL;
}

struct uci_context *uci_alloc_context(void)
{
    return calloc(1, sizeof(struct uci_context));
}

void uci_free_context(struct uci_context *ctx)
{
    struct uci_package *p;

    if (!ctx)
        return;
    p = ctx->packages;
    while (p) {
        struct uci_package *next = p->next;

        free_package(p);
        p = next;
    }
    free(ctx->confdir);
    free(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
    char *copy;

    if (!ctx)
        return UCI_ERR_INVAL;
    ctx->not_found = false;
    if (!dir || !dir[0])
        return ctx->err = UCI_ERR_INVAL;
    copy = dup_str(dir);
    if (!copy)
        return ctx->err = UCI_ERR_MEM;
    free(ctx->confdir);
    ctx->confdir = copy;
    return ctx->err = UCI_OK;
}

int uci_load_text(struct uci_context *ctx, const char *name, const char *text, size_t len,
                  struct uci_package **out)
{
    int err;
    char *path;

    if (!ctx)
        return UCI_ERR_INVAL;
    ctx->not_found = false;
    if (!name || !text || name[0] == '/')
        return ctx->err = UCI_ERR_INVAL;
    path = package_path(ctx, name, &err);
    if (!path)
        return ctx->err = err;
    return load_package(ctx, path, text, len, out);
}

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
    const char *type = NULL;
    size_t type_len = 0;
    long index = 0;
    char *cut;

    if (!ctx)
        return UCI_ERR_INVAL;
    ctx->not_found = false;
    if (!ptr || !str)
        return ctx->err = UCI_ERR_INVAL;
    memset(ptr, 0, sizeof *ptr);
    cut = strchr(str, '=');
    if (cut) {
        *cut = '\0';
        ptr->value = cut + 1;
    }
    ptr->package = str;
    /* A path's directories may hold points; its package ends after the last '/'. */
    cut = strchr(str[0] == '/' ? strrchr(str, '/') : str, '.');
    if (cut) {
        *cut = '\0';
        ptr->section = cut + 1;
        cut = strchr(cut + 1, '.');
        if (cut) {
            *cut = '\0';
            ptr->option = cut + 1;
        }
    }
    if (!ptr->package[0] || (ptr->option && !valid_name(ptr->option, false)))
        return ctx->err = UCI_ERR_INVAL;
    if (ptr->section) {
        bool is_extended = ptr->section[0] == '@';

        if (is_extended && !(extended && parse_extended(ptr->section, &type, &type_len, &index)))
            return ctx->err = UCI_ERR_INVAL;
        if (!is_extended && !valid_name(ptr->section, false))
            return ctx->err = UCI_ERR_INVAL;
        if (is_extended)
            ptr->flags |= UCI_LOOKUP_EXTENDED;
    }
    if (get_package(ctx, ptr->package, &ptr->p) != UCI_OK) {
        ptr->flags = 0;
        return ctx->err;
    }
    ptr->flags |= UCI_LOOKUP_DONE;
    if (ptr->section) {
        if (ptr->flags & UCI_LOOKUP_EXTENDED)
            ptr->s = find_by_index(ptr->p, type, type_len, index);
        else
            ptr->s = find_section(ptr->p, ptr->section);
        if (!ptr->s) {
            ctx->not_found = true;
            return ctx->err = UCI_OK;
        }
        ptr->section = ptr->s->name;
    }
    if (ptr->option) {
        ptr->o = find_option(ptr->s, ptr->option);
        if (!ptr->o) {
            ctx->not_found = true;
            return ctx->err = UCI_OK;
        }
    }
    ptr->flags |= UCI_LOOKUP_COMPLETE;
    return ctx->err = UCI_OK;
}

void uci_perror(struct uci_context *ctx, const char *prefix)
{
    static const char *const texts[] = {
        [UCI_OK] = "Success",
        [UCI_ERR_MEM] = "Out of memory",
        [UCI_ERR_INVAL] = "Invalid argument",
        [UCI_ERR_NOTFOUND] = "Entry not found",
        [UCI_ERR_IO] = "I/O error",
        [UCI_ERR_PARSE] = "Parse error",
        [UCI_ERR_DUPLICATE] = "Duplicate entry",
        [UCI_ERR_UNKNOWN] = "Unknown error",
    };
    int err = ctx ? ctx->err : UCI_ERR_INVAL;
    const char *sep = prefix ? ": " : "";

    if (err == UCI_OK && ctx->not_found)
        err = UCI_ERR_NOTFOUND;
    if (err < UCI_OK || err > UCI_ERR_UNKNOWN)
        err = UCI_ERR_UNKNOWN;
    if (!prefix)
        prefix = "";
    if (err == UCI_ERR_PARSE)
        fprintf(stderr, "%s%s%s (%s) at line %zu, byte %zu\n", prefix, sep, texts[err],
                ctx->parse_reason, ctx->parse_line, ctx->parse_byte);
    else
        fprintf(stderr, "%s%s%s\n", prefix, sep, texts[err]);
}
