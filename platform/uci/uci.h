/* A small configuration-store library with the calls, records and constants the
 * client uses from the board's libuci. It reads the same text format from the
 * same place (/etc/config/<package>), so a board file works unchanged.
 *
 * The file format, one command a line:
 *   package <name>                 optional, only before the first section
 *   config <type> [<name>]         starts a section; a name seen before reopens
 *                                  that section (the later type wins)
 *   option <name> <value>          a repeated option keeps its last value
 *   list <name> <value>            appends an item; a string option of the same
 *                                  name becomes a list that starts with its value
 * Words are split at blanks as in a shell: '...' is literal, "..." and bare
 * text take a backslash escape, adjacent parts of one word join, a backslash
 * before a line feed joins the lines. A '#' outside quotes starts a comment.
 * A quote must close on its own line. Names of sections and options are
 * letters, digits and '_'; types and package names may also hold '-'.
 * Sections without a name get a generated one ("cfg" and six hex digits). */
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

/* Result of uci_lookup_ptr. The strings point into the text given to the
 * lookup, which it cuts at the points (after an "@type[index]" lookup, section
 * points to the name of the section found); the records belong to the context.
 * The flags are declared inside the record as libuci declares them: C sees
 * them at file scope, C++ only as uci_ptr::UCI_LOOKUP_*. */
struct uci_ptr {
    enum {
        UCI_LOOKUP_DONE = 1 << 0,
        UCI_LOOKUP_COMPLETE = 1 << 1,
        UCI_LOOKUP_EXTENDED = 1 << 2,
    } flags;
    struct uci_package *p;
    struct uci_section *s;
    struct uci_option *o;
    const char *package;
    const char *section;
    const char *option;
    const char *value;
};

/* The context owns every package it has loaded; freeing it releases them all,
 * after which no record from a lookup may be used. */
struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);
/* Directory of the packages; "/etc/config" unless changed. */
int uci_set_confdir(struct uci_context *ctx, const char *dir);
/* Resolves "package[.section[.option]][=value]" in place: the text is cut at
 * the first '=' and at the points before it. A package that starts with '/' is
 * the path of the file itself and ends at the first point after its last '/'
 * (so directories may hold points, the file name may not). Otherwise it is
 * read from "<confdir>/<package>" on first use and kept in the context.
 * With extended, a section may be written "@type[index]": the index counts the
 * sections of that type from 0, a negative one from the end; ptr->section then
 * names the section found.
 * Returns UCI_ERR_INVAL for malformed text, UCI_ERR_NOTFOUND for a missing
 * package file, UCI_ERR_IO or UCI_ERR_PARSE for one that cannot be read.
 * A missing section or option is UCI_OK with only UCI_LOOKUP_DONE (and
 * UCI_LOOKUP_EXTENDED) set; a found one adds UCI_LOOKUP_COMPLETE. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);
/* Writes "<prefix>: <text of the last error>" and a line feed to stderr; a
 * parse error adds its reason and place, "(<reason>) at line L, byte B" with
 * both counted from 1. After a lookup that found no section or option the text
 * is "Entry not found" although the lookup itself returned UCI_OK. */
void uci_perror(struct uci_context *ctx, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
