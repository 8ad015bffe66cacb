// Parses arbitrary text as a package, then checks that every section and
// option the parser kept is found again by name and by "@type[index]", and
// that a lookup text made from the input itself is handled without harm.
#include "uci.h"
#include "uci_internal.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

// Bounds the work one input may cause: the parser itself is linear, the
// checks below are not.
constexpr int kMaxSections = 64;
constexpr int kMaxOptions = 16;

int lookup(uci_context *ctx, uci_ptr *ptr, const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return uci_lookup_ptr(ctx, ptr, buf.data(), true);
}

void expect(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Every link of the ring at head is the prev of its next; returns how many
// elements it holds.
int ring_size(const uci_list *head)
{
    int n = 0;
    for (const uci_list *at = head->next; at != head; at = at->next, n++)
        expect(at->prev->next == at && at->next->prev == at);
    expect(head->next->prev == head);
    return n;
}

// The first section of that name: a generated name may equal one given in
// the file, and a lookup by it finds the first.
uci_section *first_named(uci_package *p, const char *name)
{
    uci_element *e;
    uci_foreach_element(&p->sections, e) {
        if (std::string(e->name) == name)
            return uci_to_section(e);
    }
    return nullptr;
}

void check_package(uci_context *ctx, uci_package *p)
{
    int checked = 0;
    uci_element *se;
    ring_size(&p->sections);
    uci_foreach_element(&p->sections, se) {
        if (checked++ == kMaxSections)
            break;
        uci_section *s = uci_to_section(se);
        expect(se->type == UCI_TYPE_SECTION && s->package == p);
        uci_ptr ptr;
        uci_section *first = first_named(p, se->name);
        expect(lookup(ctx, &ptr, std::string("fuzz.") + se->name) == UCI_OK);
        expect(ptr.s == first && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE));
        expect(ptr.target == UCI_TYPE_SECTION && ptr.last == &first->e);

        // A type may hold any printable byte; those that split a lookup
        // cannot be written in one.
        std::string type = s->type;
        if (type.find_first_of(".=[") == std::string::npos) {
            int index = 0, count = 0;
            uci_element *te;
            uci_foreach_element(&p->sections, te) {
                if (type == uci_to_section(te)->type) {
                    index += te == se ? count : 0;
                    count++;
                }
            }
            // s itself is among them, so count > 0 and index is its position.
            expect(lookup(ctx, &ptr, "fuzz.@" + type + "[" + std::to_string(index) + "]") == UCI_OK);
            expect(ptr.s == s);
            expect(lookup(ctx, &ptr, "fuzz.@" + type + "[" + std::to_string(index - count) + "]") ==
                   UCI_OK);
            expect(ptr.s == s);
        }
        if (first != s)
            continue;

        int options = 0;
        uci_element *oe;
        ring_size(&s->options);
        uci_foreach_element(&s->options, oe) {
            if (options++ == kMaxOptions)
                break;
            uci_option *o = uci_to_option(oe);
            expect(oe->type == UCI_TYPE_OPTION && o->section == s);
            std::string name = std::string("fuzz.") + se->name + "." + oe->name;
            expect(lookup(ctx, &ptr, name) == UCI_OK);
            expect(ptr.o == o && ptr.flags == (uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE));
            expect(ptr.target == UCI_TYPE_OPTION && ptr.last == oe);
            if (o->type == UCI_TYPE_LIST) {
                expect(ring_size(&o->v.list) > 0);
                uci_element *item;
                uci_foreach_element(&o->v.list, item)
                    expect(item->type == UCI_TYPE_ITEM && item->name != nullptr);
            } else {
                expect(o->v.string != nullptr && o->v.string[0] != '\0');
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return 0;
    // No lookup below may reach a real file: the package is always "fuzz".
    uci_set_confdir(ctx, "/nonexistent/uci_fuzz");
    uci_package *p = nullptr;
    const char *text = reinterpret_cast<const char *>(data);
    if (uci_load_text(ctx, "fuzz", text, size, &p) == UCI_OK) {
        check_package(ctx, p);
        // The first line of the input as a lookup below the package.
        std::string key(text, size);
        key = "fuzz." + key.substr(0, key.find_first_of(std::string("\n\0", 2)));
        uci_ptr ptr;
        int rc = lookup(ctx, &ptr, key);
        expect(rc == UCI_OK || rc == UCI_ERR_INVAL || rc == UCI_ERR_PARSE);
        expect(rc != UCI_OK || (ptr.p == p && ptr.last != nullptr));
    }
    uci_free_context(ctx);
    return 0;
}
