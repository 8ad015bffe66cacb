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

// The first section of that name: a generated name may equal one given in
// the file, and a lookup by it finds the first.
uci_section *first_named(uci_package *p, const char *name)
{
    for (uci_section *s = p->sections; s; s = s->next)
        if (std::string(s->name) == name)
            return s;
    return nullptr;
}

void check_package(uci_context *ctx, uci_package *p)
{
    int checked = 0;
    for (uci_section *s = p->sections; s && checked < kMaxSections; s = s->next, checked++) {
        uci_ptr ptr;
        uci_section *first = first_named(p, s->name);
        expect(lookup(ctx, &ptr, std::string("fuzz.") + s->name) == UCI_OK);
        expect(ptr.s == first && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE));

        // A type may hold any printable byte; those that split a lookup
        // cannot be written in one.
        std::string type = s->type;
        if (type.find_first_of(".=[") == std::string::npos) {
            int index = 0, count = 0;
            for (uci_section *t = p->sections; t; t = t->next) {
                if (type == t->type) {
                    index += t == s ? count : 0;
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
        for (uci_option *o = s->options; o && options < kMaxOptions; o = o->next, options++) {
            expect(o->section == s);
            expect(lookup(ctx, &ptr, std::string("fuzz.") + s->name + "." + o->name) == UCI_OK);
            expect(ptr.o == o && ptr.flags == (uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE));
            if (o->type == UCI_TYPE_LIST)
                expect(o->v.list != nullptr);
            else
                expect(o->v.string != nullptr && o->v.string[0] != '\0');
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
        expect(rc != UCI_OK || ptr.p == p);
    }
    uci_free_context(ctx);
    return 0;
}
