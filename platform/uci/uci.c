/* The configuration store: packages parsed whole from their files into the
 * records of uci.h, kept in the context, and looked up by dotted names. */
#include "uci.h"
#include "uci_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEFAULT_CONFDIR "/etc/config"

/* The board's libuci records as its documentation lays them out on 32-bit ARM
 * and on 64-bit targets. A program built against uci.h reads these members
 * at these places whichever of the two libraries it runs with, so a record
 * that drifts must fail the build, on the cross compiler as on the host. */
#if UINTPTR_MAX == 0xffffffffu
#define AT(ilp32, lp64) (ilp32)
#elif UINTPTR_MAX == 0xffffffffffffffffu
#define AT(ilp32, lp64) (lp64)
#else
#error "the libuci layouts are known for 32- and 64-bit pointers only"
#endif
#define CHECK_AT(record, member, ilp32, lp64)                                \
    _Static_assert(offsetof(struct record, member) == AT(ilp32, lp64), \
                   "struct " #record ": " #member " is not where libuci has it")
#define CHECK_SIZE(record, ilp32, lp64)                          \
    _Static_assert(sizeof(struct record) == AT(ilp32, lp64), \
                   "struct " #record " is not the size libuci has")

CHECK_AT(uci_list, next, 0, 0);
CHECK_AT(uci_list, prev, 4, 8);
CHECK_SIZE(uci_list, 8, 16);

CHECK_AT(uci_element, list, 0, 0);
CHECK_AT(uci_element, type, 8, 16);
CHECK_AT(uci_element, name, 12, 24);
CHECK_SIZE(uci_element, 16, 32);

CHECK_AT(uci_option, e, 0, 0);
CHECK_AT(uci_option, section, 16, 32);
CHECK_AT(uci_option, type, 20, 40);
CHECK_AT(uci_option, v, 24, 48);
CHECK_AT(uci_option, v.list, 24, 48);
CHECK_AT(uci_option, v.string, 24, 48);
CHECK_SIZE(uci_option, 32, 64);

CHECK_AT(uci_section, e, 0, 0);
CHECK_AT(uci_section, options, 16, 32);
CHECK_AT(uci_section, package, 24, 48);
CHECK_AT(uci_section, anonymous, 28, 56);
CHECK_AT(uci_section, type, 32, 64);
CHECK_SIZE(uci_section, 36, 72);

CHECK_AT(uci_package, e, 0, 0);
CHECK_AT(uci_package, sections, 16, 32);
CHECK_AT(uci_package, ctx, 24, 48);
CHECK_AT(uci_package, has_delta, 28, 56);
CHECK_AT(uci_package, path, 32, 64);
CHECK_AT(uci_package, backend, 36, 72);
CHECK_AT(uci_package, priv, 40, 80);
CHECK_AT(uci_package, n_section, 44, 88);
CHECK_AT(uci_package, delta, 48, 96);
CHECK_AT(uci_package, saved_delta, 56, 112);
CHECK_SIZE(uci_package, 64, 128);

CHECK_AT(uci_ptr, target, 0, 0);
CHECK_AT(uci_ptr, flags, 4, 4);
CHECK_AT(uci_ptr, p, 8, 8);
CHECK_AT(uci_ptr, s, 12, 16);
CHECK_AT(uci_ptr, o, 16, 24);
CHECK_AT(uci_ptr, last, 20, 32);
CHECK_AT(uci_ptr, package, 24, 40);
CHECK_AT(uci_ptr, section, 28, 48);
CHECK_AT(uci_ptr, option, 32, 56);
CHECK_AT(uci_ptr, value, 36, 64);
CHECK_SIZE(uci_ptr, 40, 72);


struct uci_context {
    struct uci_list packages;      /* ring of the owned packages, in load order */
    char *confdir;                 /* owned; NULL means DEFAULT_CONFDIR */
    int err;                       /* result of the last call */
    /* The place of the last failed parse of a file, kept until a parse
     * succeeds: uci_perror tells it with any parse error, also one of a
     * lookup text, as libuci does. */
    bool parse_details;
    const char *parse_reason;      /* static text */
    unsigned parse_line;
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

static void ring_init(struct uci_list *head)
{
    head->next = head;
    head->prev = head;
}

/* Links item in before at; before the head is at the end of its ring. */
static void ring_insert_before(struct uci_list *at, struct uci_list *item)
{
    item->next = at;
    item->prev = at->prev;
    at->prev->next = item;
    at->prev = item;
}

static void ring_unlink(struct uci_list *item)
{
    item->prev->next = item->next;
    item->next->prev = item->prev;
    ring_init(item);
}

/* A zeroed record of size bytes headed by an element of that type, linked to
 * nothing; it takes over name, which is freed when the record cannot be had.
 * NULL also when name is (a copy that failed). */
static void *new_record(size_t size, enum uci_type type, char *name)
{
    struct uci_element *e = name ? calloc(1, size) : NULL;

    if (!e) {
        free(name);
        return NULL;
    }
    ring_init(&e->list);
    e->type = type;
    e->name = name;
    return e;
}

static void free_item(struct uci_element *item)
{
    free(item->name);
    free(item);
}

/* Frees every list item of the ring at head and leaves it empty. */
static void free_items(struct uci_list *head)
{
    struct uci_list *at = head->next;

    while (at != head) {
        struct uci_element *item = list_to_element(at);

        at = at->next;
        free_item(item);
    }
    ring_init(head);
}

static void clear_value(struct uci_option *o)
{
    if (o->type == UCI_TYPE_STRING)
        free(o->v.string);
    else
        free_items(&o->v.list);
    o->type = UCI_TYPE_STRING;
    o->v.string = NULL;
}

/* The free functions below leave the record's own link to its caller. */
static void free_option(struct uci_option *o)
{
    clear_value(o);
    free(o->e.name);
    free(o);
}

static void free_section(struct uci_section *s)
{
    struct uci_list *at = s->options.next;

    while (at != &s->options) {
        struct uci_option *o = uci_to_option(list_to_element(at));

        at = at->next;
        free_option(o);
    }
    free(s->type);
    free(s->e.name);
    free(s);
}

static void free_package(struct uci_package *p)
{
    struct uci_list *at = p->sections.next;

    while (at != &p->sections) {
        struct uci_section *s = uci_to_section(list_to_element(at));

        at = at->next;
        free_section(s);
    }
    free(p->e.name);
    free(p->path);
    free(p);
}

static struct uci_section *find_section(struct uci_package *p, const char *name)
{
    struct uci_element *e;

    uci_foreach_element(&p->sections, e)
        if (strcmp(e->name, name) == 0)
            return uci_to_section(e);
    return NULL;
}

static struct uci_option *find_option(struct uci_section *s, const char *name)
{
    struct uci_element *e;

    uci_foreach_element(&s->options, e)
        if (strcmp(e->name, name) == 0)
            return uci_to_option(e);
    return NULL;
}

/* The parser works as libuci's does, so that a file means the same and a bad
 * one fails at the same place: the text is taken a line at a time (with its
 * line feed) into buf, words are decoded in place, and a quote or a backslash
 * that runs into the end of buf brings the next line in there. The place of
 * an error is the count of line feeds read so far and the offset in buf where
 * the parser stood, both from 0. */
struct parser {
    const char *text;  /* not owned */
    size_t len;
    size_t next;       /* first byte of text not yet read */
    char *buf;         /* owned; the current line and those joined to it, NUL-ended */
    size_t buf_cap;
    size_t pos;        /* where the parser stands in buf */
    unsigned line;
    struct uci_package *pkg;     /* owned until handed to the context */
    struct uci_section *section; /* not owned; the one options go to, NULL before the first */
    int err;
    const char *reason;  /* static text */
    unsigned err_line;
    size_t err_byte;
};

static int fail(struct parser *P, const char *reason)
{
    P->err = UCI_ERR_PARSE;
    P->reason = reason;
    P->err_line = P->line;
    P->err_byte = P->pos;
    return -1;
}

static int out_of_memory(struct parser *P)
{
    P->err = UCI_ERR_MEM;
    return -1;
}

/* Puts the next line of text into buf from at on: 1 when there was one, 0 at
 * the end of the text, -1 without memory. A NUL byte ends a line's text as
 * it ends a C string, and libuci then takes the line for one longer than its
 * buffer: what followed the NUL is lost, and the next line joins this one
 * without counting as a line. */
static int read_line(struct parser *P, size_t at)
{
    bool got = false;

    while (P->next < P->len) {
        const char *start = P->text + P->next;
        const char *feed = memchr(start, '\n', P->len - P->next);
        size_t n = feed ? (size_t)(feed - start) + 1 : P->len - P->next;
        size_t keep = strnlen(start, n);

        if (at + keep + 1 > P->buf_cap) {
            size_t cap = P->buf_cap ? P->buf_cap : 128;
            char *grown;

            while (cap < at + keep + 1)
                cap *= 2;
            grown = realloc(P->buf, cap);
            if (!grown)
                return out_of_memory(P);
            P->buf = grown;
            P->buf_cap = cap;
        }
        memcpy(P->buf + at, start, keep);
        at += keep;
        P->buf[at] = '\0';
        P->next += n;
        got = true;
        if (keep == n) {
            if (feed)
                P->line++;
            break;
        }
    }
    return got;
}

/* The C locale's white space, by hand: the locale must not change a file's meaning. */
static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void skip_space(struct parser *P)
{
    while (is_space(P->buf[P->pos]))
        P->pos++;
}

/* The inside of a quote, up to its closing quote: single quotes are literal,
 * double quotes take a backslash escape, and a backslash before a line feed
 * joins the next line. A quote may span lines. */
static int read_quoted(struct parser *P, size_t *to, char quote)
{
    static const char *const reasons[] = {"EOF with unterminated '", "EOF with unterminated \""};

    P->pos++;
    for (;;) {
        char c = P->buf[P->pos];
        int got;

        if (c == quote) {
            P->pos++;
            return 0;
        }
        if (c == '\\' && quote == '"') {
            c = P->buf[++P->pos];
            if (c != '\0' && c != '\n') {
                P->buf[(*to)++] = c;
                P->pos++;
                continue;
            }
            c = '\0';  /* the line joins where its line feed was */
        }
        if (c != '\0') {
            P->buf[(*to)++] = c;
            P->pos++;
            continue;
        }
        got = read_line(P, P->pos);
        if (got < 0)
            return -1;
        if (got == 0)
            return fail(P, reasons[quote == '"']);
    }
}

/* Decodes the word at pos in place and ends it with a NUL; the blank after it
 * is taken too. Bare text takes a backslash escape as well. */
static int read_word(struct parser *P)
{
    size_t to = P->pos;

    for (;;) {
        char c = P->buf[P->pos];

        if (c == '\0')
            break;
        if (is_space(c)) {
            P->pos++;
            break;
        }
        if (c == '#') {
            /* The rest of the line is a comment. */
            P->buf[P->pos] = '\0';
            break;
        }
        if (c == '\'' || c == '"') {
            if (read_quoted(P, &to, c))
                return -1;
        } else if (c == '\\') {
            c = P->buf[++P->pos];
            if (c == '\0' || c == '\n') {
                if (read_line(P, P->pos) < 0)
                    return -1;
            } else {
                P->buf[to++] = c;
                P->pos++;
            }
        } else {
            P->buf[to++] = c;
            P->pos++;
        }
    }
    P->buf[to] = '\0';
    return 0;
}

enum word_kind { ANY_WORD, NAME_WORD, TYPE_WORD, PACKAGE_WORD };

static bool valid_type(const char *s)
{
    for (; *s; s++)
        if ((unsigned char)*s <= ' ' || (unsigned char)*s >= 0x7f)
            return false;
    return true;
}

/* The next argument: its offset in buf in *at, "" when the line has no more.
 * Its checks fail with pos after the word. */
static int next_arg(struct parser *P, size_t *at, bool required, enum word_kind kind)
{
    const char *w;

    skip_space(P);
    *at = P->pos;
    if (read_word(P))
        return -1;
    w = P->buf + *at;
    if (!w[0])
        return required ? fail(P, "insufficient arguments") : 0;
    if (kind == NAME_WORD && !valid_name(w, false))
        return fail(P, "invalid character in name field");
    if (kind == PACKAGE_WORD && !valid_name(w, true))
        return fail(P, "invalid character in name field");
    if (kind == TYPE_WORD && !valid_type(w))
        return fail(P, "invalid character in type field");
    return 0;
}

static int end_of_command(struct parser *P)
{
    size_t at;

    if (next_arg(P, &at, false, ANY_WORD))
        return -1;
    return P->buf[at] ? fail(P, "too many arguments") : 0;
}

/* "cfg", the section's place in the package and a hash of its type, all in
 * hex: what libuci calls an unnamed section, so lookups by that name agree. */
static char *generate_name(unsigned place, const char *type)
{
    uint32_t hash = 5381;
    char name[32];

    for (const char *c = type; *c; c++)
        hash = hash * 33 + (unsigned char)*c;
    snprintf(name, sizeof name, "cfg%02x%04x", place, (unsigned)(hash & 0xffff));
    return dup_str(name);
}

static int begin_section(struct parser *P, const char *type, const char *name)
{
    struct uci_section *s = name[0] ? find_section(P->pkg, name) : NULL;

    if (s) {
        if (strcmp(s->type, type) != 0)
            return fail(P, "section of different type overwrites prior section with same name");
        P->section = s;
        return 0;
    }
    /* A generated name may equal one given in the file: both are kept, and
     * a lookup by that name finds the first. */
    s = new_record(sizeof *s, UCI_TYPE_SECTION,
                   name[0] ? dup_str(name) : generate_name((unsigned)P->pkg->n_section + 1, type));
    if (!s)
        return out_of_memory(P);
    ring_init(&s->options);
    s->package = P->pkg;
    s->anonymous = !name[0];
    s->type = dup_str(type);
    if (!s->type) {
        free_section(s);
        return out_of_memory(P);
    }
    ring_insert_before(&P->pkg->sections, &s->e.list);
    P->section = s;
    P->pkg->n_section++;
    return 0;
}

/* A new option of s, last in it, holding no string yet. */
static struct uci_option *new_option(struct uci_section *s, const char *name)
{
    struct uci_option *o = new_record(sizeof *o, UCI_TYPE_OPTION, dup_str(name));

    if (!o)
        return NULL;
    o->section = s;
    o->type = UCI_TYPE_STRING;
    o->v.string = NULL;
    ring_insert_before(&s->options, &o->e.list);
    return o;
}

/* An empty value sets nothing: the option stays as it was, or absent. */
static int set_option(struct parser *P, const char *name, const char *value)
{
    struct uci_option *o = find_option(P->section, name);
    char *copy;

    if (!value[0])
        return 0;
    copy = dup_str(value);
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

static int add_list_item(struct parser *P, const char *name, const char *value)
{
    struct uci_option *o = find_option(P->section, name);
    struct uci_element *item = new_record(sizeof *item, UCI_TYPE_ITEM, dup_str(value));

    if (!item)
        return out_of_memory(P);
    if (!o) {
        o = new_option(P->section, name);
        if (!o) {
            free_item(item);
            return out_of_memory(P);
        }
        o->type = UCI_TYPE_LIST;
        ring_init(&o->v.list);
    } else if (o->type == UCI_TYPE_STRING) {
        /* Not new_record: the string stays the option's if this fails. */
        struct uci_element *first = calloc(1, sizeof *first);

        if (!first) {
            free_item(item);
            return out_of_memory(P);
        }
        first->type = UCI_TYPE_ITEM;
        first->name = o->v.string;
        /* v.list shares its place with v.string, which first now holds. */
        o->type = UCI_TYPE_LIST;
        ring_init(&o->v.list);
        ring_insert_before(&o->v.list, &first->list);
    }
    ring_insert_before(&o->v.list, &item->list);
    return 0;
}

/* The keyword at pos, which ends at a blank or a tab only (so "config" with a
 * line feed right after it is no keyword), or at the end of buf. Each keyword
 * may be cut to its first letter. */
static char keyword(const char *w, size_t len)
{
    static const char *const words[] = {"package", "config", "option", "list"};

    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++)
        if ((len == 1 && w[0] == words[i][0]) ||
            (len == strlen(words[i]) && memcmp(w, words[i], len) == 0))
            return words[i][0];
    return 0;
}

static int run_line(struct parser *P)
{
    size_t len, a, b;
    char kind;

    skip_space(P);
    if (!P->buf[P->pos] || P->buf[P->pos] == '#')
        return 0;
    len = strcspn(P->buf + P->pos, " \t");
    kind = keyword(P->buf + P->pos, len);
    if (!kind)
        return fail(P, "invalid command");
    if ((kind == 'o' || kind == 'l') && !P->section)
        return fail(P, "option/list command found before the first section");
    /* Past the keyword and the blank after it. */
    P->pos += len + (P->buf[P->pos + len] != '\0');
    switch (kind) {
    case 'p':
        return next_arg(P, &a, true, PACKAGE_WORD) || end_of_command(P) ? -1 : 0;
    case 'c':
        if (next_arg(P, &a, true, TYPE_WORD) || next_arg(P, &b, false, NAME_WORD) ||
            end_of_command(P))
            return -1;
        return begin_section(P, P->buf + a, P->buf + b);
    default:
        if (next_arg(P, &a, true, NAME_WORD) || next_arg(P, &b, false, ANY_WORD) ||
            end_of_command(P))
            return -1;
        return kind == 'l' ? add_list_item(P, P->buf + a, P->buf + b)
                           : set_option(P, P->buf + a, P->buf + b);
    }
}

static void report_parse_error(struct uci_context *ctx, const struct parser *P)
{
    ctx->err = P->err;
    if (P->err != UCI_ERR_PARSE)
        return;
    ctx->parse_details = true;
    ctx->parse_reason = P->reason;
    ctx->parse_line = P->err_line;
    ctx->parse_byte = P->err_byte;
}

static struct uci_package *find_package(struct uci_context *ctx, const char *name)
{
    struct uci_element *e;

    uci_foreach_element(&ctx->packages, e)
        if (strcmp(e->name, name) == 0)
            return uci_to_package(e);
    return NULL;
}

/* Parses text into a new package that takes over path (owned) and is named
 * by the last part of it. The context holds one package of a name: with
 * replace the new one takes the old one's place, else that is an error. */
static int load_package(struct uci_context *ctx, char *path, const char *text, size_t len,
                        bool replace, struct uci_package **out)
{
    struct parser P = {.text = text, .len = len, .err = UCI_OK};
    const char *slash = strrchr(path, '/');
    struct uci_package *old;

    P.pkg = new_record(sizeof *P.pkg, UCI_TYPE_PACKAGE, dup_str(slash ? slash + 1 : path));
    if (!P.pkg) {
        free(path);
        return ctx->err = UCI_ERR_MEM;
    }
    P.pkg->path = path;
    P.pkg->ctx = ctx;
    ring_init(&P.pkg->sections);
    ring_init(&P.pkg->delta);
    ring_init(&P.pkg->saved_delta);
    while (P.err == UCI_OK && read_line(&P, 0) > 0) {
        P.pos = 0;
        run_line(&P);
    }
    free(P.buf);
    if (P.err != UCI_OK) {
        free_package(P.pkg);
        report_parse_error(ctx, &P);
        return ctx->err;
    }
    ctx->parse_details = false;
    old = find_package(ctx, P.pkg->e.name);
    if (old && !replace) {
        free_package(P.pkg);
        return ctx->err = UCI_ERR_DUPLICATE;
    }
    /* A replacement takes the old one's place in the load order. */
    ring_insert_before(old ? &old->e.list : &ctx->packages, &P.pkg->e.list);
    if (old) {
        ring_unlink(&old->e.list);
        free_package(old);
    }
    if (out)
        *out = P.pkg;
    return ctx->err = UCI_OK;
}

/* The file of a lookup's package (owned by the caller): a package that
 * starts with '/' is that file, any other is below the context's directory.
 * The name itself is not checked, as libuci does not: a missing file, a
 * directory or a name with a '/' in it is simply not found. */
static char *package_path(struct uci_context *ctx, const char *package)
{
    const char *dir = ctx->confdir ? ctx->confdir : DEFAULT_CONFDIR;
    size_t len;
    char *path;

    if (package[0] == '/')
        return dup_str(package);
    len = strlen(dir) + 1 + strlen(package) + 1;
    path = malloc(len);
    if (path)
        snprintf(path, len, "%s/%s", dir, package);
    return path;
}

static int read_file(const char *path, char **text, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t cap = 4096;
    char *buf;
    int err = UCI_OK;

    struct stat st;

    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    /* libuci finds no package in a directory or other non-file. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return UCI_ERR_NOTFOUND;
    }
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

/* The package of a lookup. One named by its path is read every time, and
 * fails as a duplicate when the context holds one of its name already, as in
 * libuci; any other is read on first use and then kept. */
static int get_package(struct uci_context *ctx, const char *package, struct uci_package **out)
{
    int err;
    char *path;
    char *text;
    size_t len;

    if (package[0] != '/' && (*out = find_package(ctx, package)))
        return ctx->err = UCI_OK;
    path = package_path(ctx, package);
    if (!path)
        return ctx->err = UCI_ERR_MEM;
    err = read_file(path, &text, &len);
    if (err != UCI_OK) {
        free(path);
        return ctx->err = err;
    }
    err = load_package(ctx, path, text, len, false, out);
    free(text);
    return err;
}

/* Splits "@type[index]" into its type (not cut, so the caller's text stays
 * whole) and index; false when it is malformed. The index is read as libuci
 * reads it: strtol's decimal (blanks and a sign allowed, nothing at all is 0)
 * narrowed to an int, and only "]" may follow it. */
static bool parse_extended(const char *text, const char **type, size_t *type_len, int *index)
{
    const char *bracket = strchr(text, '[');
    char *end;
    long value;

    if (text[0] != '@' || !bracket)
        return false;
    *type = text + 1;
    *type_len = (size_t)(bracket - *type);
    value = strtol(bracket + 1, &end, 10);
    if (end[0] != ']' || end[1] != '\0')
        return false;
    *index = (int)(unsigned long)value;
    return true;
}

/* An empty type stands for every section. */
static bool has_type(const struct uci_section *s, const char *type, size_t type_len)
{
    return type_len == 0 || (strncmp(s->type, type, type_len) == 0 && s->type[type_len] == '\0');
}

static struct uci_section *find_by_index(struct uci_package *p, const char *type, size_t type_len,
                                         int index)
{
    long count = 0, wanted = index;
    struct uci_element *e;

    uci_foreach_element(&p->sections, e)
        count += has_type(uci_to_section(e), type, type_len);
    if (wanted < 0)
        wanted += count;
    if (wanted < 0 || wanted >= count)
        return NULL;
    uci_foreach_element(&p->sections, e)
        if (has_type(uci_to_section(e), type, type_len) && wanted-- == 0)
            return uci_to_section(e);
    return NULL;
}

struct uci_context *uci_alloc_context(void)
{
    struct uci_context *ctx = calloc(1, sizeof *ctx);

    if (ctx)
        ring_init(&ctx->packages);
    return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
    struct uci_list *at;

    if (!ctx)
        return;
    at = ctx->packages.next;
    while (at != &ctx->packages) {
        struct uci_package *p = uci_to_package(list_to_element(at));

        at = at->next;
        free_package(p);
    }
    free(ctx->confdir);
    free(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
    char *copy;

    if (!ctx)
        return UCI_ERR_INVAL;
    /* An empty directory is taken, as libuci takes it: packages are then
     * looked for at the root. */
    if (!dir)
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
    char *path;

    if (!ctx)
        return UCI_ERR_INVAL;
    if (!name || !text || !valid_name(name, true))
        return ctx->err = UCI_ERR_INVAL;
    path = package_path(ctx, name);
    if (!path)
        return ctx->err = UCI_ERR_MEM;
    return load_package(ctx, path, text, len, true, out);
}

/* Fails a lookup with the record cleared, as libuci leaves it. */
static int refuse(struct uci_context *ctx, struct uci_ptr *ptr, int err)
{
    memset(ptr, 0, sizeof *ptr);
    return ctx->err = err;
}

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
    const char *type = NULL;
    size_t type_len = 0;
    int index = 0;
    char *cut;

    if (!ctx)
        return UCI_ERR_INVAL;
    if (!ptr || !str)
        return ctx->err = UCI_ERR_INVAL;
    memset(ptr, 0, sizeof *ptr);
    cut = strchr(str, '=');
    if (cut) {
        *cut = '\0';
        ptr->value = cut + 1;
    }
    /* Every point splits, also in a package given as a path. */
    ptr->package = str;
    cut = strchr(str, '.');
    if (cut) {
        *cut = '\0';
        ptr->section = cut + 1;
        cut = strchr(cut + 1, '.');
        if (cut) {
            *cut = '\0';
            ptr->option = cut + 1;
        }
    }
    /* The text itself is malformed: a parse error, before any file is read. */
    if (!ptr->package[0] || (ptr->option && (strchr(ptr->option, '.') ||
                                             !valid_name(ptr->option, false))))
        return refuse(ctx, ptr, UCI_ERR_PARSE);
    ptr->target = ptr->option    ? UCI_TYPE_OPTION
                  : ptr->section ? UCI_TYPE_SECTION
                                 : UCI_TYPE_PACKAGE;
    if (ptr->section && (ptr->section[0] == '@' || !ptr->section[0]))
        ptr->flags |= UCI_LOOKUP_EXTENDED;
    ptr->flags |= UCI_LOOKUP_DONE;
    if (get_package(ctx, ptr->package, &ptr->p) != UCI_OK)
        return ctx->err;
    ptr->last = &ptr->p->e;
    /* A section that is no name is refused only once its package is read. */
    if (ptr->section) {
        if (!ptr->section[0])
            return refuse(ctx, ptr, UCI_ERR_INVAL);
        if (ptr->section[0] == '@') {
            if (!extended)
                return ctx->err = UCI_ERR_INVAL;
            if (!parse_extended(ptr->section, &type, &type_len, &index))
                return refuse(ctx, ptr, UCI_ERR_INVAL);
            ptr->s = find_by_index(ptr->p, type, type_len, index);
        } else {
            if (!valid_name(ptr->section, false))
                return refuse(ctx, ptr, UCI_ERR_INVAL);
            ptr->s = find_section(ptr->p, ptr->section);
        }
        if (!ptr->s)
            return ctx->err = UCI_OK;
        ptr->section = ptr->s->e.name;
        ptr->last = &ptr->s->e;
    }
    if (ptr->option) {
        ptr->o = find_option(ptr->s, ptr->option);
        if (!ptr->o)
            return ctx->err = UCI_OK;
        ptr->last = &ptr->o->e;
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

    if (err < UCI_OK || err > UCI_ERR_UNKNOWN)
        err = UCI_ERR_UNKNOWN;
    if (!prefix)
        prefix = "";
    if (err == UCI_ERR_PARSE && ctx->parse_details)
        fprintf(stderr, "%s%s%s (%s) at line %u, byte %zu\n", prefix, sep, texts[err],
                ctx->parse_reason, ctx->parse_line, ctx->parse_byte);
    else
        fprintf(stderr, "%s%s%s\n", prefix, sep, texts[err]);
}
