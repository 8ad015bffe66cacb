/* A small configuration-store library with the calls, records and constants the
 * client uses from the board's libuci. It reads the same text format from the
 * same place (/etc/config/<package>) and answers as libuci does, down to its
 * error codes, messages, the places of parse errors and the layouts of its
 * records (README.md lists what is left over).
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
#include <stddef.h>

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

/* The records below keep the board's libuci layouts (uci.c checks them at
 * compile time for 32- and 64-bit targets), so that a program built against
 * this header runs unchanged on the board's library. */

/* A link of a ring; the ring's head is a uci_list of its own, not an element. */
struct uci_list {
    struct uci_list *next;
    struct uci_list *prev;
};

/* What an element is; only packages, sections, options and list items are
 * made here, the other values are held for the layout's sake. */
enum uci_type {
    UCI_TYPE_UNSPEC = 0,
    UCI_TYPE_DELTA = 1,
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4,
    UCI_TYPE_PATH = 5,
    UCI_TYPE_BACKEND = 6,
    UCI_TYPE_ITEM = 7,
    UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
    UCI_TYPE_STRING = 0,
    UCI_TYPE_LIST = 1,
};

/* The head of every record kept in a ring; name is owned by the record. */
struct uci_element {
    struct uci_list list;
    enum uci_type type;
    char *name;
};

struct uci_package;
struct uci_section;

struct uci_option {
    struct uci_element e;
    struct uci_section *section;
    enum uci_option_type type;
    union {
        struct uci_list list;  /* UCI_TYPE_LIST: items of type UCI_TYPE_ITEM, text in name */
        char *string;          /* UCI_TYPE_STRING */
    } v;
};

struct uci_section {
    struct uci_element e;       /* name generated for anonymous sections */
    struct uci_list options;    /* in the order written */
    struct uci_package *package;
    bool anonymous;
    char *type;
};

struct uci_context;
struct uci_backend;

/* libuci's members in libuci's order, also those this library leaves empty:
 * a program built against this header finds path where the board's library
 * has it. */
struct uci_package {
    struct uci_element e;
    struct uci_list sections;   /* in the order written */
    struct uci_context *ctx;    /* the context that loaded it */
    bool has_delta;             /* always false: no deltas are read */
    char *path;                 /* of the file read */
    struct uci_backend *backend; /* always NULL: there is one way to read */
    void *priv;                 /* NULL */
    int n_section;              /* sections made so far, for generated names */
    struct uci_list delta;      /* empty rings, no deltas being kept */
    struct uci_list saved_delta;
};

/* Result of uci_lookup_ptr. target is what the text names at its deepest
 * (package, section or option), last the element of the deepest one found.
 * The strings point into the text given to the lookup, which it cuts at the
 * points (after an "@type[index]" lookup, section points to the name of the
 * section found); the records belong to the context. The flags are declared
 * inside the record as libuci declares them: C sees them at file scope, C++
 * only as uci_ptr::UCI_LOOKUP_*. */
struct uci_ptr {
    enum uci_type target;
    enum {
        UCI_LOOKUP_DONE = 1 << 0,
        UCI_LOOKUP_COMPLETE = 1 << 1,
        UCI_LOOKUP_EXTENDED = 1 << 2,
    } flags;
    struct uci_package *p;
    struct uci_section *s;
    struct uci_option *o;
    struct uci_element *last;
    const char *package;
    const char *section;
    const char *option;
    const char *value;
};

/* The element whose list link ptr is. */
#define list_to_element(ptr) \
    ((struct uci_element *)((char *)(ptr) - offsetof(struct uci_element, list)))

/* Walks the ring whose head is head, elem (a struct uci_element *) standing
 * for each element in turn; the ring must not change meanwhile. */
#define uci_foreach_element(head, elem)                                      \
    for ((elem) = list_to_element((head)->next); &(elem)->list != (head); \
         (elem) = list_to_element((elem)->list.next))

#define uci_to_package(ptr) \
    ((struct uci_package *)((char *)(ptr) - offsetof(struct uci_package, e)))
#define uci_to_section(ptr) \
    ((struct uci_section *)((char *)(ptr) - offsetof(struct uci_section, e)))
#define uci_to_option(ptr) \
    ((struct uci_option *)((char *)(ptr) - offsetof(struct uci_option, e)))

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
 * UCI_LOOKUP_COMPLETE. ptr->target is set once the text splits, ptr->last
 * with each part found. */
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
