/* Entry points of the configuration-store library for its own tests and fuzz
 * target; the client uses only uci.h. */
#ifndef QUIB_UCI_INTERNAL_H
#define QUIB_UCI_INTERNAL_H

#include <stddef.h>

#include "uci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses len bytes of text as the package called name (a plain name, resolved
 * against the context's directory as a lookup would) and keeps it in the
 * context in place of any package of that name. Returns UCI_OK,
 * UCI_ERR_INVAL for a bad name, UCI_ERR_PARSE or UCI_ERR_MEM; on success *out
 * (if not NULL) is the package, owned by the context. */
int uci_load_text(struct uci_context *ctx, const char *name, const char *text, size_t len,
                  struct uci_package **out);

#ifdef __cplusplus
}
#endif

#endif
