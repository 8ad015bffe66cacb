#include "uci.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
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
        char tmpl[] = "/tmp/uci_test.XXXXXX";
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

    // Looks text up the way the client does and returns what uci_perror then
    // writes with the cut lookup text as its prefix.
    std::string perror_after(const std::string &text, int *rc = nullptr)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        uci_ptr ptr;
        int result = uci_lookup_ptr(ctx_, &ptr, &buf[0], true);
        if (rc)
            *rc = result;
        ::testing::internal::CaptureStderr();
        uci_perror(ctx_, buf.data());
        return ::testing::internal::GetCapturedStderr();
    }

    std::string dir_;
    std::vector<std::string> created_;
    uci_context *ctx_ = nullptr;
};

// The value of an option as text: a list's items joined by '|'.
std::string value_of(const uci_option *o)
{
    if (o->type == UCI_TYPE_STRING)
        return o->v.string;
    std::string joined;
    for (const uci_list_item *item = o->v.list; item; item = item->next)
        joined += (joined.empty() ? "" : "|") + std::string(item->value);
    return joined;
}

constexpr int DONE = uci_ptr::UCI_LOOKUP_DONE;
constexpr int FOUND = uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE;
constexpr int EXT = uci_ptr::UCI_LOOKUP_EXTENDED;

struct LookupCase {
    const char *what;
    const char *file;    // the package "t"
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

const LookupCase kLookups[] = {
    {"quoted value", kServer, "t.server.host", UCI_OK, FOUND, true, UCI_TYPE_STRING, "example.net"},
    {"bare value", kServer, "t.server.port", UCI_OK, FOUND, true, UCI_TYPE_STRING, "8080"},
    {"package alone", kServer, "t", UCI_OK, FOUND, false, -1, nullptr},
    {"section alone", kServer, "t.server", UCI_OK, FOUND, true, -1, nullptr},
    {"missing section", kServer, "t.nosuch.host", UCI_OK, DONE, false, -1, nullptr},
    {"missing section alone", kServer, "t.nosuch", UCI_OK, DONE, false, -1, nullptr},
    {"missing option", kServer, "t.server.nosuch", UCI_OK, DONE, true, -1, nullptr},
    {"missing package", kServer, "nosuch.server.host", UCI_ERR_NOTFOUND, 0, false, -1, nullptr},
    {"value after '=' leaves the stored one", kServer, "t.server.host=other", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "example.net"},
    {"blanks, '#' and '.' inside double quotes", "config a 's'\noption v \"a b # c.d\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "a b # c.d"},
    {"parts of one word join", "config a 's'\noption v ab'c d'\"e\"\\\"f\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "abc de\"f"},
    {"backslash literal in single quotes", "config a 's'\noption v 'a\\b'\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "a\\b"},
    {"backslash escapes in double quotes", "config a 's'\noption v \"a\\\"b\\\\c\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "a\"b\\c"},
    {"empty value", "config a 's'\noption v ''\n", "t.s.v", UCI_OK, FOUND, true, UCI_TYPE_STRING, ""},
    {"comment after a quoted value", "config a 's'\noption v 'x' # note 'y\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "x"},
    {"comment right after a bare value", "config a 's'\noption v x#note\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "x"},
    {"comments, blank lines, package line",
     "# head\n\npackage t\n\nconfig a 's' # why\n  # inner 'x\n\n  option v d\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "d"},
    {"CRLF line ends and tabs", "config\ta\t's'\r\n\toption\tv\t'x'\r\n", "t.s.v", UCI_OK, FOUND,
     true, UCI_TYPE_STRING, "x"},
    {"backslash joins lines", "config a 's'\noption v \\\n  'x'\n", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "x"},
    {"backslash joins lines inside a word", "config a 's'\noption v ab\\\ncd\"e\\\nf\"\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "abcdef"},
    {"no line feed at the end", "config a 's'\noption v x", "t.s.v", UCI_OK, FOUND, true,
     UCI_TYPE_STRING, "x"},
    {"repeated option keeps the last", "config a 's'\noption v 1\noption v 2\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "2"},
    {"list items in order", "config a 's'\nlist v a\nlist v 'b c'\nlist v d\n", "t.s.v", UCI_OK,
     FOUND, true, UCI_TYPE_LIST, "a|b c|d"},
    {"list after option keeps the string first", "config a 's'\noption v a\nlist v b\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_LIST, "a|b"},
    {"option after list replaces it", "config a 's'\nlist v a\nlist v b\noption v c\n", "t.s.v",
     UCI_OK, FOUND, true, UCI_TYPE_STRING, "c"},
    {"repeated config merges", "config a 's'\noption x 1\nconfig a 'o'\nconfig a 's'\noption y 2\n",
     "t.s.x", UCI_OK, FOUND, true, UCI_TYPE_STRING, "1"},
    {"repeated config adds", "config a 's'\noption x 1\nconfig a 's'\noption y 2\n", "t.s.y", UCI_OK,
     FOUND, true, UCI_TYPE_STRING, "2"},
    {"merge takes the later type", "config a 's'\noption x 1\nconfig b 's'\n", "t.@b[0].x", UCI_OK,
     FOUND | EXT, true, UCI_TYPE_STRING, "1"},
    {"@type[0] counts named sections too", kMixed, "t.@srv[1].v", UCI_OK, FOUND | EXT, true,
     UCI_TYPE_STRING, "second"},
    {"@type[0]", kMixed, "t.@srv[0].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "first"},
    {"@type[last]", kMixed, "t.@srv[2].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "third"},
    {"@type[-1]", kMixed, "t.@srv[-1].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "third"},
    {"@type[-count]", kMixed, "t.@srv[-3].v", UCI_OK, FOUND | EXT, true, UCI_TYPE_STRING, "first"},
    {"@type past the end", kMixed, "t.@srv[3].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type before the start", kMixed, "t.@srv[-4].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type of no section", kMixed, "t.@none[0].v", UCI_OK, DONE | EXT, false, -1, nullptr},
    {"@type section alone", kMixed, "t.@other[0]", UCI_OK, FOUND | EXT, true, -1, nullptr},
    {"empty text", kServer, "", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"empty section after point", kServer, "t.", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"empty section", kServer, "t..host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"empty package", kServer, ".server.host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"empty option", kServer, "t.server.", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"four parts", kServer, "t.server.host.x", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"bad section name", kServer, "t.ser-ver.host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"bad option name", kServer, "t.server.ho-st", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"bad package name", kServer, "a/b.server.host", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ without brackets", kMixed, "t.@srv.v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ without type", kMixed, "t.@[0].v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ without index", kMixed, "t.@srv[].v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with a word index", kMixed, "t.@srv[x].v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with text after ]", kMixed, "t.@srv[1]x.v", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ unclosed", kMixed, "t.@srv[1", UCI_ERR_INVAL, 0, false, -1, nullptr},
    {"@ with a huge index", kMixed, "t.@srv[99999999999999999999].v", UCI_ERR_INVAL, 0, false, -1,
     nullptr},
};

TEST_F(UciTest, LookupTable)
{
    for (const LookupCase &c : kLookups) {
        SCOPED_TRACE(c.what);
        reopen();
        write("t", c.file);
        std::string text = c.lookup;
        uci_ptr ptr;
        EXPECT_EQ(uci_lookup_ptr(ctx_, &ptr, &text[0], true), c.rc);
        if (c.rc != UCI_OK)
            continue;
        EXPECT_EQ(ptr.flags, c.flags);
        ASSERT_NE(ptr.p, nullptr);
        EXPECT_EQ(ptr.s != nullptr, c.section);
        if (c.type < 0) {
            EXPECT_EQ(ptr.o, nullptr);
            continue;
        }
        ASSERT_NE(ptr.o, nullptr);
        EXPECT_EQ(ptr.o->type, c.type);
        EXPECT_EQ(ptr.o->section, ptr.s);
        EXPECT_EQ(value_of(ptr.o), c.value);
    }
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

// An anonymous section is reachable under its generated name, and keeps being
// reachable when a named section later claims that same name.
TEST_F(UciTest, AnonymousSectionNames)
{
    write("t", "config a\n option v anon\n");
    char first[] = "t.@a[0].v";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, first, true), UCI_OK);
    ASSERT_NE(ptr.s, nullptr);
    EXPECT_TRUE(ptr.s->anonymous);
    std::string generated = ptr.s->name;
    std::string by_name = "t." + generated + ".v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, &by_name[0], true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "anon");

    reopen();
    write("t", "config a\n option v anon\nconfig b '" + generated + "'\n option v named\n");
    by_name = "t." + generated + ".v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, &by_name[0], true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "named");
    char anon[] = "t.@a[0].v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, anon, true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "anon");
    EXPECT_NE(ptr.s->name, generated);
    std::string renamed = std::string("t.") + ptr.s->name + ".v";
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, &renamed[0], true), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "anon");
}

struct ParseErrorCase {
    const char *what;
    std::string file;
    const char *message;  // what uci_perror writes after "t: "
};

const ParseErrorCase kParseErrors[] = {
    {"unterminated single quote", "config a 's'\n option v 'abc\n",
     "Parse error (unterminated quote) at line 2, byte 11"},
    {"single quote closed on the next line", "config a 's'\noption v 'abc\ndef'\n",
     "Parse error (unterminated quote) at line 2, byte 10"},
    {"unterminated double quote at the end", "config a 's'\noption v x\"ab\\",
     "Parse error (unterminated quote) at line 2, byte 11"},
    {"unknown command", "config a\nfoo bar\n", "Parse error (unknown command) at line 2, byte 1"},
    {"option before any section", "# x\n  option v x\n",
     "Parse error (option before the first section) at line 2, byte 3"},
    {"list before any section", "list v x\n",
     "Parse error (option before the first section) at line 1, byte 1"},
    {"config without type", "config\n", "Parse error (missing argument) at line 1, byte 1"},
    {"option without value", "config a\noption v # x\n",
     "Parse error (missing argument) at line 2, byte 1"},
    {"too many words", "config a 'b' c\n", "Parse error (too many arguments) at line 1, byte 14"},
    {"too many words after a joined line", "config a \\\n 'b' c d\n",
     "Parse error (too many arguments) at line 2, byte 6"},
    {"far too many words", "config a\noption v x y z w\n",
     "Parse error (too many arguments) at line 2, byte 12"},
    {"bad section name", "config a 'b-c'\n", "Parse error (invalid section name) at line 1, byte 10"},
    {"empty section name", "config a ''\n", "Parse error (invalid section name) at line 1, byte 10"},
    {"bad section type", "config 'a b'\n", "Parse error (invalid section type) at line 1, byte 8"},
    {"bad option name", "config a\noption 'x.y' 1\n",
     "Parse error (invalid option name) at line 2, byte 8"},
    {"bad package name", "package 'a b'\n", "Parse error (invalid package name) at line 1, byte 9"},
    {"package after a section", "config a\npackage t\n",
     "Parse error (package after the first section) at line 2, byte 1"},
    {"NUL byte", std::string("config a\noption v x\0y\n", 22),
     "Parse error (NUL byte) at line 2, byte 11"},
    {"backslash at the end", "config a\noption v x\\",
     "Parse error (backslash at the end of the text) at line 2, byte 11"},
};

TEST_F(UciTest, ParseErrorsNameReasonAndPlace)
{
    for (const ParseErrorCase &c : kParseErrors) {
        SCOPED_TRACE(c.what);
        reopen();
        write("t", c.file);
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
    EXPECT_STREQ(a.p->name, "t");
}

TEST_F(UciTest, PerrorTexts)
{
    write("t", kServer);
    make_dir("d");
    const struct {
        const char *lookup;
        const char *expected;
    } cases[] = {
        {"t.server.host", "t: Success\n"},
        {"t.nosuch.host", "t: Entry not found\n"},
        {"t.server.nosuch", "t: Entry not found\n"},
        {"nosuch.server.host", "nosuch: Entry not found\n"},
        {"t..host", "t: Invalid argument\n"},
        {"d.server.host", "d: I/O error\n"},
        // The not-found state belongs to one lookup only.
        {"t.server.port", "t: Success\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lookup);
        EXPECT_EQ(perror_after(c.lookup), c.expected);
    }
}

// A package that starts with '/' is that file; the points of its directories
// are not separators.
TEST_F(UciTest, PackageGivenAsPath)
{
    make_dir("x.y");
    std::string path = write("x.y/conf", kServer);
    std::string text = path + ".server.host";
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(ctx_, &ptr, &text[0], true), UCI_OK);
    EXPECT_EQ(ptr.flags, FOUND);
    EXPECT_EQ(ptr.package, path);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_STREQ(ptr.o->v.string, "example.net");
    EXPECT_STREQ(ptr.p->name, "conf");

    EXPECT_EQ(perror_after(path + ".server.nosuch"), path + ": Entry not found\n");
    EXPECT_EQ(perror_after(path + "x.server.host"), path + "x: Entry not found\n");
    EXPECT_EQ(perror_after(dir_ + "/x.y/.server.host"), dir_ + "/x.y/: Invalid argument\n");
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

TEST_F(UciTest, ConfdirMustNotBeEmpty)
{
    EXPECT_EQ(uci_set_confdir(ctx_, ""), UCI_ERR_INVAL);
    EXPECT_EQ(uci_set_confdir(ctx_, nullptr), UCI_ERR_INVAL);
    // The old directory stays in force.
    write("t", kServer);
    EXPECT_EQ(perror_after("t.server.host"), "t: Success\n");
}

}  // namespace
