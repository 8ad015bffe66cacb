// Angle brackets: beside a system libuci, the header of this folder must not
// be the one found.
#include <uci.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A configuration directory of real files in a fresh temporary directory, and
// one context reading from it.
class UciTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No point in the path: lookups split at every point.
        char tmpl[] = "/tmp/uci_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ctx_ = uci_alloc_context();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(uci_set_confdir(ctx_, dir_.c_str()), UCI_OK);
    }

    void TearDown() override
    {
        uci_free_context(ctx_);
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            remove(it->c_str());
        rmdir(dir_.c_str());
    }

    // Writes a file below the directory and returns its path.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        created_.push_back(path);
        return path;
    }

    std::string make_dir(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        mkdir(path.c_str(), 0700);
        created_.push_back(path);
        return path;
    }

    // A fresh context, so that the next lookup reads the files again.
    void reopen()
    {
        uci_free_context(ctx_);
        ctx_ = uci_alloc_context();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(uci_set_confdir(ctx_, dir_.c_str()), UCI_OK);
    }

    // A fresh context, with the package "t" holding file.
    void reload(const std::string &file)
    {
        reopen();
        write("t", file);
    }

    // Looks text up in a fresh context, with the package "t" holding file.
    // The strings of ptr point into text_, kept until the next lookup.
    int lookup_in(const std::string &file, const std::string &text, uci_ptr *ptr)
    {
        reload(file);
        text_ = text;
        return uci_lookup_ptr(ctx_, ptr, &text_[0], true);
    }

    // Looks text up the way the client does and returns what uci_perror then
    // writes with the cut lookup text as its prefix. The real libuci keeps
    // the details of the last parse error, and a line feed more after each
    // message, in one buffer for the whole process, so the message is written
    // by a child that has never written one.
    std::string perror_after(const std::string &text, int *rc = nullptr)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        uci_ptr ptr;
        int result = uci_lookup_ptr(ctx_, &ptr, &buf[0], true);
        if (rc)
            *rc = result;
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe failed";
            return "";
        }
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDERR_FILENO);
            uci_perror(ctx_, buf.data());
            fflush(stderr);
            _exit(0);
        }
        close(fds[1]);
        std::string out;
        char chunk[256];
        ssize_t n;
        while (pid > 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0)
            out.append(chunk, (size_t)n);
        close(fds[0]);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            ADD_FAILURE() << "the child writing the message failed";
        return out;
    }

    std::string dir_;
    std::string text_;
    std::vector<std::string> created_;
    uci_context *ctx_ = nullptr;
};

// The value of an option as text: a list's items joined by '|'.
std::string value_of(const uci_option *o)
{
    if (o->type == UCI_TYPE_STRING)
        return o->v.string;
    std::string joined;
    const char *sep = "";
    uci_element *item;
    // The macro takes a non-const list.
    uci_foreach_element(const_cast<uci_list *>(&o->v.list), item) {
        EXPECT_EQ(item->type, UCI_TYPE_ITEM);
        joined += sep + std::string(item->name);
        sep = "|";
    }
    return joined;
}

// Every link of the ring at head is the prev of its next, and the walk comes
// back to head.
bool ring_intact(const uci_list *head)
{
    const uci_list *at = head;
    for (int steps = 0; steps < 10000; steps++) {
        if (at->next->prev != at)
            return false;
        at = at->next;
        if (at == head)
            return true;
    }
    return false;
}

// A package walked through its rings as a program built against the board's
// library walks it: "type name{ option=value ... }" for each section, '*'
// after a generated name; the back links and element types are checked on
// the way.
std::string describe(uci_package *p)
{
    std::string out;
    uci_element *se, *oe;
    EXPECT_EQ(p->e.type, UCI_TYPE_PACKAGE);
    EXPECT_TRUE(ring_intact(&p->sections));
    uci_foreach_element(&p->sections, se) {
        uci_section *s = uci_to_section(se);
        EXPECT_EQ(se->type, UCI_TYPE_SECTION);
        EXPECT_EQ(s->package, p);
        EXPECT_TRUE(ring_intact(&s->options));
        out += std::string(out.empty() ? "" : " ") + s->type + " " + se->name +
               (s->anonymous ? "*" : "") + "{";
        uci_foreach_element(&s->options, oe) {
            uci_option *o = uci_to_option(oe);
            EXPECT_EQ(oe->type, UCI_TYPE_OPTION);
            EXPECT_EQ(o->section, s);
            if (o->type == UCI_TYPE_LIST) {
                EXPECT_TRUE(ring_intact(&o->v.list));
            }
            out += std::string(" ") + oe->name + "=" + value_of(o);
        }
        out += " }";
    }
    return out;
}

constexpr int DONE = uci_ptr::UCI_LOOKUP_DONE;
constexpr int FOUND = uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE;
constexpr int EXT = uci_ptr::UCI_LOOKUP_EXTENDED;

struct LookupCase {
    const char *what;
    std::string file;    // the package "t"
    const char *lookup;
    int rc;
    int flags;
    bool section;        // ptr.s is set
    int type;            // of ptr.o; -1: no option found
    const char *value;   // of ptr.o, list items joined by '|'
};

const char kServer[] = "config server 'server'\n\toption host 'example.net'\n\toption port 8080\n";
const char kMixed[] =
    "config srv\n option v first\n"
    "config srv 'named'\n option v second\n"
    "config other\n option v x\n"
    "config srv\n option v third\n";

const char kNul[] = "config a 's'\noption v x\0y\n2\n";

const LookupCase kLookups[] = {
    {"quoted value", kServer, "t.server.host", UCI_OK, FOUND, true, UCI_TYPE_STRING, "example.net"},
    {"bare value", kServer, "t.server.port", UCI_OK, FOUND, true, UCI_TYPE_STRING, "8080"},
    {"package alone", kServer, "t", UCI_OK, FOUND, false, -1, nullptr},
    {"section alone", kServer, "t.server", UCI_OK, FOUND, true, -1, nullptr},
    {"missing section", kServer, "t.nosuch.host", UCI_OK, DONE, false, -1, nullptr},
    {"missing section alone", kServer, "t.nosuch", UCI_OK, DONE, false, -1, nullptr},
    {"missing option", kServer, "t.server.nosuch", UCI_OK, DONE, true, -1, nullptr},
    {"missing package", kServer, "nosuch.server.host", UCI_ERR_NOTFOUND, 0, false, -1, nullptr},
    {"package name with a '/' is a missing file", kServer, "a/b.server.host", UCI_ERR_NOTFOUND, 0,
     false, -1, nullptr},
    {"value after '=' leaves the stored one", kServer, "t.server.host=other", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "example.net"},
    {"blanks, '#' and '.' inside double quotes", "config a 's'\noption v \"a b # c.d\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "a b # c.d"},
    {"parts of one word join", "config a 's'\noption v ab'c d'\"e\"\\\"f\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "abc de\"f"},
    {"backslash literal in single quotes", "config a 's'\noption v 'a\\b'\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "a\\b"},
    {"backslash escapes in double quotes", "config a 's'\noption v \"a\\\"b\\\\c\\td\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "a\"b\\ctd"},
    {"bare backslash takes the next byte", "config a 's'\noption v a\\tb\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "atb"},
    {"empty value sets nothing", "config a 's'\noption v ''\n", "t.s.v", UCI_OK, DONE, true, -1,
     nullptr},
    {"empty value leaves the earlier one", "config a 's'\noption v 1\noption v ''\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "1"},
    {"option without value", "config a 's'\noption v # x\n", "t.s.v", UCI_OK, DONE, true, -1,
     nullptr},
    {"comment after a quoted value", "config a 's'\noption v 'x' # note 'y\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "x"},
    {"comment right after a bare value", "config a 's'\noption v x#note\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "x"},
    {"comment right after a quote", "config a 's'\noption v 'x'#note\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "x"},
    {"comments, blank lines, package line",
     "# head\n\npackage t\n\nconfig a 's' # why\n  # inner 'x\n\n  option v d\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "d"},
    {"package line after a section", "config a 's'\npackage other\noption v d\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "d"},
    {"keywords cut to one letter", "c a 's'\no v x\nl w y\np t\n", "t.s.w", UCI_OK, FOUND, true,
     UCI_TYPE_LIST, "y"},
    {"CRLF line ends and tabs", "config\ta\t's'\r\n\toption\tv\t'x'\r\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "x"},
    {"single quote spans lines", "config a 's'\noption v 'abc\ndef'\n", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "abc\ndef"},
    {"single-quoted backslash keeps its line feed", "config a 's'\noption v 'a\\\nb'\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "a\\\nb"},
    {"backslash joins lines inside a word", "config a 's'\noption v ab\\\ncd\"e\\\nf\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "abcdef"},
    // The joined line goes on where the line feed was, so its blanks end the word.
    {"backslash then blanks is an empty word", "config a 's'\noption v \\\n  \n", "t.s.v", UCI_OK,
     DONE, true, -1, nullptr},
    {"backslash at the end of the text", "config a 's'\noption v x\\", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "x"},
    {"NUL byte: the rest of its line is lost, the next joins it", std::string(kNul, sizeof kNul - 1),
     "t.s.v", UCI_OK, FOUND, true, UCI_TYPE_STRING, "x2"},
    {"no line feed at the end", "config a 's'\noption v x", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "x"},
    {"repeated option keeps the last", "config a 's'\noption v 1\noption v 2\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "2"},
    {"list items in order", "config a 's'\nlist v a\nlist v 'b c'\nlist v d\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_LIST, "a|b c|d"},
    {"list keeps empty items", "config a 's'\nlist v ''\nlist v x\n", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_LIST, "|x"},
    {"list after option keeps the string first", "config a 's'\noption v a\nlist v b\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_LIST, "a|b"},
    {"option after list replaces it", "config a 's'\nlist v a\nlist v b\noption v c\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "c"},
    {"repeated config merges", "config a 's'\noption x 1\nconfig a 'o'\nconfig a 's'\noption y 2\n",
     "t.s.x", UCI_OK, FOUND, true, UCI_TYPE_STRING, "1"},
    {"repeated config adds", "config a 's'\noption x 1\nconfig a 's'\noption y 2\n", "t.s.y", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "2"},
    {"empty section name is anonymous", "config a ''\noption v x\n", "t.@a[0].v", UCI_OK,
     FOUND | EXT, true, UCI_TYPE_STRING, "x"},
    {"types may hold points and slashes", "config 'a.b/c-d' 's'\noption v x\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "x"},
    {"@type[0] counts named sections too", kMixed, "t.@srv[1].v", UCI_OK, FOUND | EXT, true,
     UCI_TYPE_STRING, "second"},
    {"@type[0]", kMixed, "t.@srv[0].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "first"},
    {"@type[last]", kMixed, "t.@srv[2].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "third"},
    {"@type[-1]", kMixed, "t.@srv[-1].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "third"},
    {"@type[-count]", kMixed, "t.@srv[-3].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "first"},
    {"@type past the end", kMixed, "t.@srv[3].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type before the start", kMixed, "t.@srv[-4].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type of no section", kMixed, "t.@none[0].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type that is no name", kMixed, "t.@sr-v[0].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type section alone", kMixed, "t.@other[0]", UCI_OK, FOUND | EXT, true, -1, nullptr},
    {"@ without type counts every section", kMixed, "t.@[2].v", UCI_OK, FOUND | EXT, true,
     UCI_TYPE_STRING, "x"},
    {"@ without index is 0", kMixed, "t.@srv[].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING,
     "first"},
    {"@ index with a sign and a blank", kMixed, "t.@srv[ +1].v", UCI_OK, FOUND | EXT, true,
     UCI_TYPE_STRING, "second"},
    {"@ index -0", kMixed, "t.@srv[-0].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "first"},
    // The index is read with strtol and kept in an int: where long has 64 bits
    // it wraps, where it has 32 (as on the board) it saturates.
#if LONG_MAX > 0x7fffffffL
    {"@ index past an int wraps", kMixed, "t.@srv[4294967297].v", UCI_OK, FOUND | EXT, true,
     UCI_TYPE_STRING, "second"},
#else
    {"@ index past a long saturates", kMixed, "t.@srv[4294967297].v", UCI_OK, DONE | EXT, false,
     -1, nullptr},
#endif
    {"empty text", kServer, "", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"empty package", kServer, ".server.host", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"empty package with a value", kServer, "=x", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"empty option", kServer, "t.server.", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"four parts", kServer, "t.server.host.x", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"bad option name", kServer, "t.server.ho-st", UCI_ERR_PARSE, 0, false, -1, nullptr},
    {"empty section after point", kServer, "t.", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"empty section", kServer, "t..host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"bad section name", kServer, "t.ser-ver.host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"bad section checked after the package", kServer, "nosuch.ser-ver.host", UCI_ERR_NOTFOUND, 0,
     false, -1, nullptr},
    {"@ without brackets", kMixed, "t.@srv.v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with a word index", kMixed, "t.@srv[x].v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with a hex index", kMixed, "t.@srv[0x1].v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with text after ]", kMixed, "t.@srv[1]x.v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ unclosed", kMixed, "t.@srv[1", UCI_ERR_INVAL, 0, false, -1, nullptr},
};

TEST_F(UciTest, LookupTable)
{
    for (const LookupCase &c : kLookups) {
        SCOPED_TRACE(c.what);
        uci_ptr ptr;
        int rc = lookup_in(c.file, c.lookup, &ptr);
        EXPECT_EQ(rc, c.rc);
        // A failed check ends this case only, so one run shows every difference.
        if (rc != UCI_OK || c.rc != UCI_OK)
            continue;
        EXPECT_EQ(ptr.flags, c.flags);
        EXPECT_NE(ptr.p, nullptr);
        EXPECT_EQ(ptr.s != nullptr, c.section);
        if (c.type < 0) {
            EXPECT_EQ(ptr.o, nullptr);
            continue;
        }
        if (!ptr.o) {
            ADD_FAILURE() << "no option found";
            continue;
        }
        EXPECT_EQ(ptr.o->type, c.type);
        EXPECT_EQ(ptr.o->section, ptr.s);
        EXPECT_EQ(value_of(ptr.o), c.value);
    }
}

// ptr.target is what the text names at its deepest, ptr.last the element of
// the deepest part found.
TEST_F(UciTest, LookupTargetAndLast)
{
    enum Found { NOTHING, PACKAGE, SECTION, OPTION };
    const struct {
        const char *lookup;
        int target;
        Found last;
    } cases[] = {
        {"t", UCI_TYPE_PACKAGE, PACKAGE},
        {"t.server", UCI_TYPE_SECTION, SECTION},
        {"t.server.host", UCI_TYPE_OPTION, OPTION},
        {"t.server.host=x", UCI_TYPE_OPTION, OPTION},
        {"t=x", UCI_TYPE_PACKAGE, PACKAGE},
        {"t.@server[-1].port", UCI_TYPE_OPTION, OPTION},
        {"t.nosuch", UCI_TYPE_SECTION, PACKAGE},
        {"t.nosuch.host", UCI_TYPE_OPTION, PACKAGE},
        {"t.@server[1].host", UCI_TYPE_OPTION, PACKAGE},
        {"t.server.nosuch", UCI_TYPE_OPTION, SECTION},
        {"nosuch.server.host", UCI_TYPE_OPTION, NOTHING},
    };
    write("t", kServer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lookup);
        reopen();
        text_ = c.lookup;
        uci_ptr ptr;
        uci_lookup_ptr(ctx_, &ptr, &text_[0], true);
        EXPECT_EQ(ptr.target, c.target);
        const uci_element *want = c.last == OPTION    ? (ptr.o ? &ptr.o->e : nullptr)
                                  : c.last == SECTION ? (ptr.s ? &ptr.s->e : nullptr)
                                  : c.last == PACKAGE ? (ptr.p ? &ptr.p->e : nullptr)
                                                      : nullptr;
        EXPECT_EQ(ptr.last, want);
        EXPECT_EQ(ptr.last == nullptr, c.last == NOTHING);
    }
}

// Sections and options are rings of elements in the order written, reopened
// sections and lists growing in place.
TEST_F(UciTest, RecordsAreRingsInFileOrder)
{
    write("t",
          "config server 'main'\n option host a\n list dns x\n option port 1\n list dns y\n"
          "config server\n option host b\n"
          "config other 'o'\n"
          "config server 'main'\n option extra 1\n option host c\n list dns z\n");
    char text[] = "t";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, text, true), UCI_OK);
    ASSERT_NE(ptr.p, nullptr);
    EXPECT_EQ(describe(ptr.p),
              "server main{ host=c dns=x|y|z port=1 extra=1 }"
              " server cfg02769c*{ host=b }"
              " other o{ }");
    EXPECT_EQ(uci_to_package(ptr.last), ptr.p);
    // The package's other members, as a program reads them from libuci.
    EXPECT_EQ(ptr.p->path, dir_ + "/t");
    EXPECT_EQ(ptr.p->ctx, ctx_);
    EXPECT_EQ(ptr.p->n_section, 3);
    EXPECT_FALSE(ptr.p->has_delta);
    EXPECT_EQ(ptr.p->delta.next, &ptr.p->delta);
    EXPECT_EQ(ptr.p->saved_delta.prev, &ptr.p->saved_delta);
    uci_element *e;
    uci_foreach_element(&ptr.p->sections, e)
        EXPECT_EQ(uci_to_section(e)->package, ptr.p) << e->name;
}

TEST_F(UciTest, LookupCutsTextInPlace)
{
    write("t", kMixed);
    char text[] = "t.@srv[1].v=new";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, text, true), UCI_OK);
    EXPECT_STREQ(text, "t");
    EXPECT_STREQ(ptr.package, "t");
    EXPECT_STREQ(ptr.section, "named");  // the section found, not "@srv[1]"
    EXPECT_STREQ(ptr.option, "v");
    EXPECT_STREQ(ptr.value, "new");
    EXPECT_EQ(ptr.value, text + 12);
}

TEST_F(UciTest, ExtendedSyntaxNeedsExtended)
{
    write("t", kMixed);
    char text[] = "t.@srv[0].v";
    uci_ptr ptr;
    EXPECT_EQ(uci_lookup_ptr(ctx_, &ptr, text, false), UCI_ERR_INVAL);
}

// An unnamed section is called "cfg", its place among all sections and a
// hash of its type, in hex; a section given the same name in the file joins it
// when the types agree and is a parse error when they differ.
TEST_F(UciTest, GeneratedSectionNames)
{
    const struct {
        const char *what;
        const char *file;
        const char *lookup;
        const char *name;
        bool anonymous;
    } cases[] = {
        {"first", "config a\n", "t.@a[0]", "cfg01b606", true},
        {"place counts every section", "config b 'x'\nconfig abc\nconfig server\n", "t.@server[0]",
         "cfg03769c", true},
        {"a merge adds no place", "config a 's'\nconfig a 's'\nconfig a\n", "t.@a[1]", "cfg02b606",
         true},
        {"named section joins the unnamed one", "config a\n option v 1\nconfig a 'cfg01b606'\n",
         "t.@a[-1]", "cfg01b606", true},
        {"a name given before is generated again", "config a 'cfg02b606'\nconfig a\n", "t.@a[1]",
         "cfg02b606", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uci_ptr ptr;
        ASSERT_EQ(lookup_in(c.file, c.lookup, &ptr), UCI_OK);
        ASSERT_NE(ptr.s, nullptr);
        EXPECT_STREQ(ptr.s->e.name, c.name);
        EXPECT_STREQ(ptr.section, c.name);
        EXPECT_EQ(ptr.s->anonymous, c.anonymous);
    }

    // Both sections keep the name; a lookup by it finds the first.
    reload("config a 'cfg02b606'\n option v named\nconfig a\n option v anon\n");
    char by_name[] = "t.cfg02b606.v";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, by_name, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "named");

    reload("config a\nconfig b 'cfg01b606'\n");
    EXPECT_EQ(perror_after("t.cfg01b606"),
              "t: Parse error (section of different type overwrites prior section with same "
              "name) at line 2, byte 21\n");
}

struct ParseErrorCase {
    const char *what;
    std::string file;
    const char *message;  // what uci_perror writes after "t: "
};

// The place is libuci's: the line is the count of line feeds read, the byte
// the offset, from 0, in the line (and any lines joined to it) where the
// parser stood: after the word it refused and the blank that ended it.
const ParseErrorCase kParseErrors[] = {
    {"unterminated single quote", "config a 's'\n option v 'abc\n",
     "Parse error (EOF with unterminated ') at line 2, byte 15"},
    {"unterminated quote over lines", "config a\noption v \"abc\nd\n",
     "Parse error (EOF with unterminated \") at line 3, byte 16"},
    {"unterminated quote at the end without line feed", "config a\noption v x\"ab\\",
     "Parse error (EOF with unterminated \") at line 1, byte 14"},
    {"unknown command", "config a\nfoo bar\n", "Parse error (invalid command) at line 2, byte 0"},
    {"keyword needs a blank after it", "config a\n  option\n",
     "Parse error (invalid command) at line 2, byte 2"},
    {"keyword cut other than to one letter", "conf a\n",
     "Parse error (invalid command) at line 1, byte 0"},
    {"option before any section", "# x\n  option v x\n",
     "Parse error (option/list command found before the first section) at line 2, byte 2"},
    {"list before any section", "l v x\n",
     "Parse error (option/list command found before the first section) at line 1, byte 0"},
    {"config without type", "config \n", "Parse error (insufficient arguments) at line 1, byte 8"},
    {"option without name", "config a\noption  \n",
     "Parse error (insufficient arguments) at line 2, byte 9"},
    {"too many words", "config a 'b' c\n", "Parse error (too many arguments) at line 1, byte 15"},
    {"too many words before blanks", "config a 'b' c  \n",
     "Parse error (too many arguments) at line 1, byte 15"},
    {"too many words without line feed", "config a 'b' c",
     "Parse error (too many arguments) at line 0, byte 14"},
    {"too many words after a joined line", "config a 's'\noption v \\\n'x' y\n",
     "Parse error (too many arguments) at line 3, byte 16"},
    {"too many words after a quote over lines", "config a 's'\noption v 'abc\ndef' xyz\n",
     "Parse error (too many arguments) at line 3, byte 23"},
    {"too many words before a comment", "config a\noption v x y#z\n",
     "Parse error (too many arguments) at line 2, byte 12"},
    {"bad section name", "config a 'b-c'\n",
     "Parse error (invalid character in name field) at line 1, byte 15"},
    {"bad section type", "config 'a b'\n",
     "Parse error (invalid character in type field) at line 1, byte 13"},
    {"bad option name", "config a\noption 'x.y' 1\n",
     "Parse error (invalid character in name field) at line 2, byte 13"},
    {"bad package name", "package 'a b'\n",
     "Parse error (invalid character in name field) at line 1, byte 14"},
    {"section of another type under a used name", "config a 's'\noption x 1\nconfig b 's'\n",
     "Parse error (section of different type overwrites prior section with same name) at line 3, "
     "byte 13"},
};

TEST_F(UciTest, ParseErrorsNameReasonAndPlace)
{
    for (const ParseErrorCase &c : kParseErrors) {
        SCOPED_TRACE(c.what);
        reload(c.file);
        int rc;
        EXPECT_EQ(perror_after("t.a.v", &rc), std::string("t: ") + c.message + "\n");
        EXPECT_EQ(rc, UCI_ERR_PARSE);
    }
}

// A package that failed to parse is not kept: the same context reads the file
// again on the next lookup.
TEST_F(UciTest, FailedPackageIsReadAgain)
{
    write("t", "config a 's'\noption v 'x\n");
    char text[] = "t.s.v";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, text, true), UCI_ERR_PARSE);
    write("t", "config a 's'\noption v 'x'\n");
    char again[] = "t.s.v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, again, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "x");
}

// A loaded package stays in the context: later lookups use the same records.
TEST_F(UciTest, ContextKeepsLoadedPackages)
{
    write("t", kServer);
    write("u", kMixed);
    char first[] = "t.server.host";
    uci_ptr a, b, c;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &a, first, true), UCI_OK);
    char other[] = "u.named.v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &b, other, true), UCI_OK);
    write("t", "config server 'server'\n");
    char second[] = "t.server.host";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &c, second, true), UCI_OK);
    EXPECT_EQ(c.p, a.p);
    EXPECT_NE(b.p, a.p);
    ASSERT_EQ(c.o, a.o);
    EXPECT_STREQ(c.o->v.string, "example.net");
    EXPECT_STREQ(a.p->e.name, "t");
}

// A missing section or option is no error: the lookup returns UCI_OK and
// uci_perror says "Success"; only a missing package is "Entry not found".
TEST_F(UciTest, PerrorTexts)
{
    write("t", kServer);
    write("u", kServer);
    write("bad", "config a\noption v 'x\n");
    make_dir("d");
    const struct {
        const char *lookup;
        const char *expected;
    } cases[] = {
        {"t.server.host", "t: Success\n"},
        {"t.nosuch.host", "t: Success\n"},
        {"t.server.nosuch", "t: Success\n"},
        {"nosuch.server.host", "nosuch: Entry not found\n"},
        {"d.server.host", "d: Entry not found\n"},
        {"t..host", "t: Invalid argument\n"},
        // A lookup text that cannot be split has no place to tell.
        {"t.server.", "t: Parse error\n"},
        // The place of the last failed parse stays with the context until a
        // parse succeeds, and comes with any parse error.
        {"bad.a.v", "bad: Parse error (EOF with unterminated ') at line 2, byte 12\n"},
        {"t.server.", "t: Parse error (EOF with unterminated ') at line 2, byte 12\n"},
        {"nosuch.a", "nosuch: Entry not found\n"},
        {"t.server.", "t: Parse error (EOF with unterminated ') at line 2, byte 12\n"},
        {"u.server.host", "u: Success\n"},
        {"t.server.", "t: Parse error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lookup);
        EXPECT_EQ(perror_after(c.lookup), c.expected);
    }
}

// A package that starts with '/' is that file. The points of its directories
// split it like any other, so such a path does not work.
TEST_F(UciTest, PackageGivenAsPath)
{
    std::string path = write("conf", kServer);
    std::string text = path + ".server.host";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, &text[0], true), UCI_OK);
    EXPECT_EQ(ptr.flags, FOUND);
    EXPECT_EQ(ptr.package, path);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "example.net");
    EXPECT_STREQ(ptr.p->e.name, "conf");
    // Kept under its file's name, so a plain lookup finds it, while the path
    // is read again and then clashes with it.
    char plain[] = "conf.server.port";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, plain, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "8080");
    EXPECT_EQ(perror_after(path + ".server.host"), path + ": Duplicate entry\n");

    const struct {
        std::string lookup;
        int rc;
        std::string message;
    } cases[] = {
        {path + ".server.nosuch", UCI_OK, path + ": Success\n"},
        {path + "x.server.host", UCI_ERR_NOTFOUND, path + "x: Entry not found\n"},
        {dir_ + "/.server.host", UCI_ERR_NOTFOUND, dir_ + "/: Entry not found\n"},
        {dir_ + "/x.y/conf.server.host", UCI_ERR_PARSE, dir_ + "/x: Parse error\n"},
        {dir_ + "/x.y/conf.server", UCI_ERR_NOTFOUND, dir_ + "/x: Entry not found\n"},
    };
    make_dir("x.y");
    write("x.y/conf", kServer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lookup);
        reopen();
        int rc;
        EXPECT_EQ(perror_after(c.lookup, &rc), c.message);
        EXPECT_EQ(rc, c.rc);
    }
}

// No line or value length limit: the file is read whole.
TEST_F(UciTest, LargeFile)
{
    std::string big(200000, 'v');
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "config s\n option n '" + std::to_string(i) + "'\n";
    text += "option big '" + big + "'\n";
    write("t", text);
    char last[] = "t.@s[-1].big";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, last, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_EQ(ptr.o->v.string, big);
    char index[] = "t.@s[1234].n";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, index, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "1234");
}

// An empty directory is taken: the packages are then looked for at the root.
TEST_F(UciTest, EmptyConfdir)
{
    write("t", kServer);
    EXPECT_EQ(uci_set_confdir(ctx_, ""), UCI_OK);
    int rc;
    EXPECT_EQ(perror_after("t.server.host", &rc), "t: Entry not found\n");
    EXPECT_EQ(rc, UCI_ERR_NOTFOUND);
}

}  // namespace
