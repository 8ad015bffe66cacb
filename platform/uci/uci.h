/* A small configuration-store library with the calls, records and constants the
 * client uses from the board's libuci. It reads the same text format from the
 * same place (/etc/config/<package>) and answers as libuci does, down to its
 * error codes, messages and the places of parse errors (README.md lists what
 * is left over); platform/uci/uci_test.cpp runs against both.
 *
 * The file format, one command a line (each keyword may be cut to its first
 * letter, and must be followed by a blank or a tab):
 *   package <name>                 accepted and ignored
 *   config <type> [<name>]         starts a section; a name seen before reopens
 *                                  that section, a parse error if the type differs
 *   option <name> [<value>]        a repeated option keeps its last value; an
 *                                  empty value sets nothing
 *   list <name> [<value>]          appends an item (empty ones too); a string
 *                                  option of the same name becomes a list
 * Words are split at white space: '...' is literal, "..." and bare text take
 * a backslash escape, adjacent parts of one word join. A quote may span lines;
 * a backslash before a line feed joins the next line where the line feed was,
 * so blanks starting that line end the word. A '#' outside quotes starts a
 * comment. A NUL byte loses the rest of its line and joins the next one.
 * Section and option names are letters, digits and '_'; package names may
 * also hold '-'; a type is any printable ASCII without blanks.
 * Sections without a name are called "cfg", their place among all sections
 * (from 1) in two or more hex digits and a 16-bit hash of their type in four. */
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
/* Directory of the packages; "/etc/config" unless changed. An empty one is
 * taken (packages are then looked for at the root). */
int uci_set_confdir(struct uci_context *ctx, const char *dir);
/* Resolves "package[.section[.option]][=value]" in place: the text is cut at
 * the first '=' and at every point before it. A package that starts with '/'
 * is the path of the file itself (so no point may be anywhere in that path),
 * read on every lookup and a UCI_ERR_DUPLICATE when the context already holds
 * a package of its file's name. Otherwise it is the package of that name in
 * the context, or "<confdir>/<package>" read now and kept.
 * With extended, a section may be written "@type[index]": the index is a
 * decimal int counting the sections of that type (of every type when it is
 * empty) from 0, a negative one from the end; ptr->section then names the
 * section found.
 * Returns UCI_ERR_PARSE for a text with an empty package, an empty or bad
 * option name or more than three parts; UCI_ERR_NOTFOUND for a package that
 * is no readable file; UCI_ERR_IO or UCI_ERR_PARSE for one that cannot be
 * read; after the package, UCI_ERR_INVAL for an empty or bad section name or a
 * malformed "@type[index]". Those clear *ptr; a missing package leaves
 * UCI_LOOKUP_DONE set. A missing section or option is UCI_OK with only
 * UCI_LOOKUP_DONE (and UCI_LOOKUP_EXTENDED) set; a found one adds
 * UCI_LOOKUP_COMPLETE. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);
/* Writes "<prefix>: <text of the last error>" and a line feed to stderr; a
 * parse error adds "(<reason>) at line L, byte B" of the last failed parse of
 * a file in this context (kept until a parse succeeds), L being the line feeds
 * read and B the offset in the line where the parser stood, both from 0.
 * After a lookup that found no section or option the text is "Success". */
void uci_perror(struct uci_context *ctx, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
