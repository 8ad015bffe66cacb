/* A small configuration-store library with the calls, records and constants the
 * client uses from the board's libuci. It reads the same text format from the
 * same place (/etc/config/<package>), so a board file works unchanged. */
#ifndef QUIB_UCI_H
#define QUIB_UCI_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UCI_OK = 0,
    UCI_ERR_MEM = 1,
    UCI_ERR_INVAL = 2,
    UCI_ERR_NOTFOUND = 3,
    UCI_ERR_IO = 4,
    UCI_ERR_PARSE = 5,
    UCI_ERR_DUPLICATE = 6,
    UCI_ERR_UNKNOWN = 7,
};

enum uci_option_type {
    UCI_TYPE_STRING = 0,
    UCI_TYPE_LIST = 1,
};

/* One item of a list option, in the order written. */
struct uci_list_item {
    struct uci_list_item *next;
    char *value;
};

struct uci_section;

struct uci_option {
    struct uci_option *next;
    struct uci_section *section;
    char *name;
    enum uci_option_type type;
    union {
        char *string;                /* UCI_TYPE_STRING */
        struct uci_list_item *list;  /* UCI_TYPE_LIST */
    } v;
};

struct uci_section {
    struct uci_section *next;
    char *type;
    char *name;  /* generated for anonymous sections */
    bool anonymous;
    struct uci_option *options;
};

struct uci_package {
    struct uci_package *next;
    char *name;
    char *path;
    struct uci_section *sections;
};

struct uci_context;

enum {
    UCI_LOOKUP_DONE = 1 << 0,
    UCI_LOOKUP_COMPLETE = 1 << 1,
    UCI_LOOKUP_EXTENDED = 1 << 2,
};

/* Result of uci_lookup_ptr. The strings point into the text given to the
 * lookup, which it cuts at the points; the records belong to the context. */
struct uci_ptr {
    int flags;
    struct uci_package *p;
    struct uci_section *s;
    struct uci_option *o;
    const char *package;
    const char *section;
    const char *option;
    const char *value;
};

struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);
/* Directory of the packages; "/etc/config" unless changed. */
int uci_set_confdir(struct uci_context *ctx, const char *dir);
/* Resolves "package[.section[.option]][=value]" in place; with extended,
 * sections may be named "@type[index]" (negative index counts from the end). */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);
/* Writes "<prefix>: <text of the last error>" and a line feed to stderr. */
void uci_perror(struct uci_context *ctx, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
