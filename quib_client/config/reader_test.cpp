/*
 * Runs the INI readers on short config texts and compares three results: the return code, the
 * destination variable and the exact log text. The table-driven tests build an IniText from a row,
 * which also fills the section table in its cfg, then take a LogMark and pass the cfg to a reader.
 * That order matters, because scanning the sections can log too and a later mark leaves those
 * messages out. Destinations start with a known value wherever a failure must leave them alone.
 * Expected messages are spelled out in full, partly through small helpers, so a change of wording
 * in the readers has to be made here as well.
 */
#include "config/reader.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/test_support.h"
#include "log/log.h"

namespace {

// GoogleTest builds a new fixture object for each test, so the log limit is in place before SetUp
// runs and lasts until the test ends. app_config is shared by the whole process, which is why the
// level is set again before each test.
class ReaderTest : public ::testing::Test {
protected:
    // Messages still reach the log buffer; stdout stays readable.
    void SetUp() override { app_config.log_level = 0; }
    // Room for every message a test reads back (the settings start at 0).
    LogBufLimit log_limit_{1u << 20};
};

// The single message a reader call logged, or "" when it logged none.
std::string only_message(const LogMark &mark)
{
    // EXPECT_LE does not stop the test: with two or more messages the failure is recorded and the
    // last text is still returned, so the caller's comparison runs too. The level of the message
    // is not looked at.
    std::vector<logged_t> logged = mark.since();
    EXPECT_LE(logged.size(), 1u);
    return logged.empty() ? "" : logged.back().text;
}

// Pins the offsets that bound a section, since every lookup of a key depends on them. The mark is
// taken before the text is built because the message about the long name comes from the section
// scan.
TEST_F(ReaderTest, SectionTableAndBounds)
{
    LogMark mark;
    // One character more than a section entry can keep: name has 64 bytes and one of them is the
    // terminating NUL. The 63-character name in the same text is the longest that fits.
    std::string long_name(64, 'x');
    IniText ini("junk\n[a]\nk=1\n  [b_2]  \n  k=2\n[" + long_name + "]\nk=3\n[" + std::string(63, 'y') + "]\n");
    EXPECT_STREQ(ini.cfg.sections[0].name, "a");
    // "junk" and its newline take bytes 0 to 4, "[a]" and its newline bytes 5 to 8, so the
    // section's text begins at 9.
    EXPECT_EQ(ini.cfg.sections[0].start, 9);
    EXPECT_STREQ(ini.cfg.sections[1].name, "b_2");
    // The header's closing bracket is byte 19. The two blanks, the newline and the two blanks that
    // indent the next line are all skipped, which puts the start on the k at byte 25.
    EXPECT_EQ(ini.cfg.sections[1].start, 25);
    // Too long to keep: recorded without a name, so it still ends [b_2].
    EXPECT_STREQ(ini.cfg.sections[2].name, "");
    EXPECT_GT(ini.cfg.sections[2].start, 0);
    EXPECT_STREQ(ini.cfg.sections[3].name, std::string(63, 'y').c_str());
    // Four headers were found, the nameless one included, so the fifth entry is the first empty
    // one.
    EXPECT_EQ(ini.cfg.sections[4].start, -1);
    EXPECT_EQ(mark.at(LOG_LEVEL_ERROR),
              std::vector<std::string>{"Section name '" + long_name +
                                       "' in config 'test.ini' is longer than 63 characters.\n"});

    int32_t start = 0, end = 0;
    ASSERT_EQ(section_pos(&ini.cfg, "a", &start, &end), CONFIG_OK);
    EXPECT_EQ(start, 9);
    // A section ends where the next one's text starts, not at the next header: the range 9 to 25
    // of [a] still covers the line "  [b_2]  ".
    EXPECT_EQ(end, 25);
    ASSERT_EQ(section_pos(&ini.cfg, std::string(63, 'y').c_str(), &start, &end), CONFIG_OK);
    // No section follows the last one, and an end of -1 stands for the end of the text.
    EXPECT_EQ(end, -1);
    EXPECT_EQ(section_pos(&ini.cfg, "A", &start, &end), CONFIG_NO_SECTION);
    // An empty name finds nothing, even though the entry of the overlong header is stored with an
    // empty name.
    EXPECT_EQ(section_pos(&ini.cfg, "", &start, &end), CONFIG_NO_SECTION);

    char value[64];
    // k appears in [a], [b_2] and both long sections with different values, so reading 2 shows
    // that the search stays inside the bounds of [b_2].
    EXPECT_EQ(parse_param_value(&ini.cfg, "b_2", "k", value, sizeof(value), false), CONFIG_OK);
    EXPECT_STREQ(value, "2");
    LogMark after;
    EXPECT_EQ(parse_param_value(&ini.cfg, "b_2", "k", value, sizeof(value), false), CONFIG_OK);
    // Key names match in either case, unlike section names, where "A" did not find [a] above.
    EXPECT_EQ(parse_param_value(&ini.cfg, "b_2", "K", value, sizeof(value), false), CONFIG_OK);
    EXPECT_TRUE(after.since().empty());
}

TEST_F(ReaderTest, OnlySixteenSectionsAreRecorded)
{
    // Builds [s0] to [s16], each with a key of its own number, one header more than the
    // CONFIG_SECTIONS entries of the table.
    std::string text;
    for (int i = 0; i < 17; i++)
        text += "[s" + std::to_string(i) + "]\nk" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    IniText ini(text);
    char value[64];
    // s14 is followed by a recorded section and so has a real end; the key of s15 lies beyond it.
    EXPECT_EQ(parse_param_value(&ini.cfg, "s14", "k15", value, sizeof(value), false), CONFIG_NO_KEY);
    EXPECT_EQ(parse_param_value(&ini.cfg, "s15", "k15", value, sizeof(value), false), CONFIG_OK);
    EXPECT_STREQ(value, "15");
    // The last recorded section runs on to the end of the text, over the 17th.
    EXPECT_EQ(parse_param_value(&ini.cfg, "s15", "k16", value, sizeof(value), false), CONFIG_OK);
    EXPECT_STREQ(value, "16");
    LogMark mark;
    // The 17th header has no entry, so its name is unknown even though its key was just read
    // through s15.
    EXPECT_EQ(parse_param_value(&ini.cfg, "s16", "k16", value, sizeof(value), false), CONFIG_NO_SECTION);
    EXPECT_EQ(only_message(mark), "Section 's16' doesn't exists in config 'test.ini'.\n");
}

// One row of the text reader's table. Section and key are strings rather than literals so that
// names of an exact length can be generated for the limits.
struct text_case {
    std::string text;
    std::string section;
    std::string key;
    int rc;
    std::string value;    // expected destination when rc is 0
    std::string message;  // the one line logged (value logging on)
};

TEST_F(ReaderTest, TextValues)
{
    // Lengths on either side of the limits: a key of 79 characters is accepted and one of 80
    // refused, and a section name of 64 is one over its limit of 63.
    const std::string key79(79, 'k'), key80(80, 'k'), section64(64, 's');
    const std::string no_host = "Can't find 'host' in section 'server'.\n";
    auto shown = [](const std::string &v) { return "config 'server.host' string: '" + v + "'\n"; };
    // The rows fix the parsing rules. A ';' or '#' ends a value unless it is the value's first
    // character, so ";x" stays whole while "#x;y" gives "#x". Blanks around the value are dropped,
    // but those inside it stay: "a b \t# c" gives "a b". Of two equal keys the first one counts.
    // The key becomes part of a regular expression, so "ho(st" with its open group fails to
    // compile.
    const text_case cases[] = {
        {"[Server]\nhost = x\n", "server", "host", CONFIG_NO_SECTION, "",
         "Section 'server' doesn't exists in config 'test.ini'.\n"},
        {"[server]\nHOST = x\n", "server", "host", 0, "x", shown("x")},
        {"[server]\nhost = 192.0.2.1 ; main server\n", "server", "host", 0, "192.0.2.1", shown("192.0.2.1")},
        {"[server]\nhost = ;x\n", "server", "host", 0, ";x", shown(";x")},
        {"[server]\nhost = #x;y\n", "server", "host", 0, "#x", shown("#x")},
        {"[server]\nhost = a b \t# c\n", "server", "host", 0, "a b", shown("a b")},
        {"[server]\nhost=a\n", "server", "host", 0, "a", shown("a")},
        {"[server]\nhost  =  a\n", "server", "host", 0, "a", shown("a")},
        {"  [server]  \n\t host = a\n", "server", "host", 0, "a", shown("a")},
        {"[server]\nhost = first\nhost = second\n", "server", "host", 0, "first", shown("first")},
        {"[server]\nhost = \n", "server", "host", 0, "", shown("")},
        {"[a]\nk = 1\n[server]\n\nhost = last", "server", "host", 0, "last", shown("last")},
        // Nothing after '=' on its line: the empty value, never the next line's text.
        {"[server]\npassword =\n[device]\nip = 1\n", "server", "password", 0, "",
         "config 'server.password' string: ''\n"},
        {"[server]\nhost =\nport = 5000\n", "server", "host", 0, "", shown("")},
        {"[server]\nhost = \t\n\n  port = 5000\n", "server", "host", 0, "", shown("")},
        {"[server]\nhost =\r\nport = 5000\r\n", "server", "host", 0, "", shown("")},
        {"[server]\nhost =", "server", "host", 0, "", shown("")},
        {"[server]\nhost\n= x\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"[server]\nhostname = a\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"[server]\n; host = x\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"[server]\nold host = x\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"[server]\nport = 1\n[device]\nhost = x\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"host = x\n[server]\nport = 1\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        // The first of two equal headers is the section.
        {"[server]\nport = 1\n[server]\nhost = x\n", "server", "host", CONFIG_NO_KEY, "", no_host},
        {"[server]\nho(st = x\n", "server", "ho(st", CONFIG_REGEX, "", "compile_regex error\n"},
        {"[server]\n" + key79 + " = x\n", "server", key79, 0, "x", "config 'server." + key79 + "' string: 'x'\n"},
        {"[server]\n" + key80 + " = x\n", "server", key80, CONFIG_TOO_LONG, "",
         "Key name 'server." + key80 + "' is longer than 79 characters.\n"},
        {"[" + section64 + "]\nhost = x\n", section64, "host", CONFIG_TOO_LONG, "",
         "Section name '" + section64 + "' is longer than 63 characters.\n"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.text);
        IniText ini(c.text);
        char value[64] = "unchanged";
        // Must come after the IniText: the row with the 64-character header already logs an error
        // while its sections are scanned, and only_message accepts a single message.
        LogMark mark;
        EXPECT_EQ(parse_param_value(&ini.cfg, c.section.c_str(), c.key.c_str(), value, sizeof(value), true), c.rc);
        // A refused read must not touch the buffer, not even to empty it.
        EXPECT_EQ(value, c.rc == 0 ? c.value : "unchanged");
        EXPECT_EQ(only_message(mark), c.message);
    }
}

TEST_F(ReaderTest, ValueLongerThanItsDestinationIsRefused)
{
    // The destination below has 8 bytes, so 7 characters fit beside the NUL. The second row is
    // longer on its line but passes, because the comment and the blanks before it are removed
    // before the length is checked.
    const struct {
        const char *line;
        int rc;
    } cases[] = {
        {"host = 1234567", 0},
        {"host = 1234567   ; blanks before a comment do not count", 0},
        {"host = 12345678", CONFIG_TOO_LONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        IniText ini(std::string("[server]\n") + c.line + "\n");
        char value[8] = "old";
        LogMark mark;
        EXPECT_EQ(parse_param_value(&ini.cfg, "server", "host", value, sizeof(value), false), c.rc);
        EXPECT_STREQ(value, c.rc ? "old" : "1234567");
        EXPECT_EQ(only_message(mark), c.rc ? "Value of 'server.host' is longer than 7 characters.\n" : "");
    }
}

TEST_F(ReaderTest, ValueLoggingOffLogsNothing)
{
    IniText ini("[server]\npassword = secret\nport = 7\nlevel = info\nflag = yes\n");
    char text[64];
    uint16_t port;
    int32_t level;
    bool flag;
    const char *const words[] = {"error", "warning", "info"};
    // A single mark covers all four reads. With value logging off a successful read leaves no
    // trace in the log, which is what keeps a password out of it.
    LogMark mark;
    EXPECT_EQ(parse_param_value(&ini.cfg, "server", "password", text, sizeof(text), false), 0);
    EXPECT_EQ(parse_uint16(&ini.cfg, "server", "port", 1, 65535, &port, false), 0);
    EXPECT_EQ(parse_enum(&ini.cfg, "server", "level", &level, words, 3, 0, false), 0);
    EXPECT_EQ(parse_bool(&ini.cfg, "server", "flag", &flag, false), 0);
    EXPECT_TRUE(mark.since().empty());
}

// Every typed reader passes the text reader's failure on and keeps its destination.
TEST_F(ReaderTest, TypedReadersPassTextFailuresOn)
{
    // Each wrapper gives its reader a destination of 9, or true for the bool, and checks that it
    // is still there after the failed read. The array reader has no destination and must stay
    // last, since the loop below tells it apart by position.
    const std::vector<std::function<int(config_t *, const char *)>> readers = {
        [](config_t *c, const char *k) { uint8_t d = 9; int rc = parse_uint8(c, "s", k, 0, 255, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { uint16_t d = 9; int rc = parse_uint16(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { uint32_t d = 9; int rc = parse_uint32(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9u); return rc; },
        [](config_t *c, const char *k) { uint64_t d = 9; int rc = parse_uint64(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9u); return rc; },
        [](config_t *c, const char *k) { int8_t d = 9; int rc = parse_int8(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { int16_t d = 9; int rc = parse_int16(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { int32_t d = 9; int rc = parse_int32(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { int64_t d = 9; int rc = parse_int64(c, "s", k, 0, 9, &d, true); EXPECT_EQ(d, 9); return rc; },
        [](config_t *c, const char *k) { bool d = true; int rc = parse_bool(c, "s", k, &d, true); EXPECT_TRUE(d); return rc; },
        [](config_t *c, const char *k) {
            const char *const words[] = {"a"};
            int32_t d = 9;
            int rc = parse_enum(c, "s", k, &d, words, 1, 0, true);
            EXPECT_EQ(d, 9);
            return rc;
        },
        [](config_t *c, const char *k) { return parse_array(c, "s", k, nullptr); },
    };
    // 64 digits are one more than a 64-byte buffer can hold with its NUL. The typed readers
    // therefore fail on length before the number itself is looked at, and no range error appears.
    IniText ini("[s]\nlong = " + std::string(64, '1') + "\n");
    for (size_t i = 0; i < readers.size(); i++) {
        SCOPED_TRACE("reader " + std::to_string(i));
        LogMark mark;
        EXPECT_EQ(readers[i](&ini.cfg, "missing"), CONFIG_NO_KEY);
        EXPECT_EQ(only_message(mark), "Can't find 'missing' in section 's'.\n");
        // Typed values are read into 64 bytes; the array reader into 256.
        LogMark mark_long;
        int rc = readers[i](&ini.cfg, "long");
        // True for all but the array reader, whose larger buffer takes the 64 digits; it then
        // returns CONFIG_OK and logs nothing.
        if (i + 1 < readers.size()) {
            EXPECT_EQ(rc, CONFIG_TOO_LONG);
            EXPECT_EQ(only_message(mark_long), "Value of 's.long' is longer than 63 characters.\n");
        } else {
            EXPECT_EQ(rc, CONFIG_OK);
            EXPECT_EQ(only_message(mark_long), "");
        }
    }
}

// Shared by the port and the enumeration tests. stored counts only when rc is 0, and a negative
// enumeration value is kept in it by a cast that the test reverses.
struct number_case {
    const char *value;
    int rc;
    uint64_t stored;
    std::string message;
};

// value is the text as written in the config and shown is the number made from it, always in
// decimal: "0x100" is reported with the value '256'.
std::string range_error(const std::string &value, const std::string &shown, const char *range)
{
    return "Can't parse param 'k' value '" + value + "'. Value '" + shown + "' is not in a range " + range + ".\n";
}

std::string not_integer(const std::string &value)
{
    return "Can't parse param 'k' value '" + value + "'. Is not a integer (dec or hex) number.\n";
}

TEST_F(ReaderTest, UnsignedValuesOfAPortKey)
{
    auto uint = [](const char *v) { return std::string("config 's.k' uint: ") + v + "\n"; };
    // The range check works on the full number, before it is narrowed to 16 bits: 65536 is
    // reported as itself and not as 0. Hexadecimal digits are accepted without a prefix, so "1f"
    // is 31, but a bare "0x" is no number. An empty value counts as 0 and fails here only because
    // the minimum is 1.
    const number_case cases[] = {
        {"5000", 0, 5000, uint("5000")},
        {"0x1F", 0, 31, uint("31")},
        {"1f", 0, 31, uint("31")},
        {"65535", 0, 65535, uint("65535")},
        {"TRUE", 0, 1, uint("1")},
        {"false", 0, 0, uint("0")},  // the words are outside the range check
        {"0", CONFIG_OUT_OF_RANGE, 0, range_error("0", "0", "[1; 65535]")},
        {"", CONFIG_OUT_OF_RANGE, 0, range_error("", "0", "[1; 65535]")},
        {"65536", CONFIG_OUT_OF_RANGE, 0, range_error("65536", "65536", "[1; 65535]")},
        {"-1", CONFIG_OUT_OF_RANGE, 0, range_error("-1", "-1", "[1; 65535]")},
        {"12 ab", CONFIG_NOT_INTEGER, 0, not_integer("12 ab")},
        {"0x", CONFIG_NOT_INTEGER, 0, not_integer("0x")},
        {"yes", CONFIG_NOT_INTEGER, 0, not_integer("yes")},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.value);
        IniText ini(std::string("[s]\nk = ") + c.value + "\n");
        // A value inside the allowed range that no row stores, so a failed read that still wrote
        // something would be noticed.
        uint16_t port = 7777;
        LogMark mark;
        EXPECT_EQ(parse_uint16(&ini.cfg, "s", "k", 1, 65535, &port, true), c.rc);
        EXPECT_EQ(port, c.rc ? 7777 : c.stored);
        EXPECT_EQ(only_message(mark), c.message);
    }
}

// Lets one table hold readers of different widths. read takes the old value through the pointer
// and leaves the result there, widened to 64 bits.
struct width_case {
    std::function<int(config_t *, uint64_t *)> read;
    const char *value;
    int rc;
    uint64_t stored;
    std::string message;
};

TEST_F(ReaderTest, IntegerWidthsAndSigns)
{
    // Fits every width, so a failing reader must leave it as it is.
    const uint64_t unchanged = 85;
    // Narrows the starting value to the reader's type and widens the result again. In the signed
    // wrappers below, widening extends the sign, so an int8_t of -128 equals the (uint64_t)-128 of
    // its row.
    auto u8 = [](config_t *c, uint64_t *out) { uint8_t d = (uint8_t)*out; int rc = parse_uint8(c, "s", "k", 0, 255, &d, false); *out = d; return rc; };
    auto u32 = [](config_t *c, uint64_t *out) { uint32_t d = (uint32_t)*out; int rc = parse_uint32(c, "s", "k", 0, UINT32_MAX, &d, false); *out = d; return rc; };
    auto u64 = [](config_t *c, uint64_t *out) { return parse_uint64(c, "s", "k", 0, UINT64_MAX, out, true); };
    auto i8 = [](config_t *c, uint64_t *out) { int8_t d = (int8_t)*out; int rc = parse_int8(c, "s", "k", -128, 127, &d, false); *out = (uint64_t)d; return rc; };
    // The minimum is 1 so that the word "false" and the number "0" can be told apart: both mean 0,
    // but only the number is refused.
    auto i16 = [](config_t *c, uint64_t *out) { int16_t d = (int16_t)*out; int rc = parse_int16(c, "s", "k", 1, 10, &d, false); *out = (uint64_t)d; return rc; };
    auto i32 = [](config_t *c, uint64_t *out) { int32_t d = (int32_t)*out; int rc = parse_int32(c, "s", "k", INT32_MIN, INT32_MAX, &d, false); *out = (uint64_t)d; return rc; };
    auto i64 = [](config_t *c, uint64_t *out) { int64_t d = (int64_t)*out; int rc = parse_int64(c, "s", "k", INT64_MIN, INT64_MAX, &d, true); *out = (uint64_t)d; return rc; };
    // Only the two 64-bit wrappers turn value logging on, so successful rows of the other widths
    // expect an empty message. For int8_t, "0x80" is refused as 128 rather than wrapped to -128,
    // because the check comes before the narrowing.
    const width_case cases[] = {
        {u8, "255", 0, 255, ""},
        {u8, "0x100", CONFIG_OUT_OF_RANGE, unchanged, range_error("0x100", "256", "[0; 255]")},
        {u32, "4294967295", 0, 4294967295u, ""},
        {u32, "4294967296", CONFIG_OUT_OF_RANGE, unchanged, range_error("4294967296", "4294967296", "[0; 4294967295]")},
        {u64, "0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, "config 's.k' uint: 18446744073709551615\n"},
        {i8, "-128", 0, (uint64_t)-128, ""},
        {i8, "-129", CONFIG_OUT_OF_RANGE, unchanged, range_error("-129", "-129", "[-128; 127]")},
        {i8, "0x7f", 0, 127, ""},
        {i8, "0x80", CONFIG_OUT_OF_RANGE, unchanged, range_error("0x80", "128", "[-128; 127]")},
        {i8, "seven", CONFIG_NOT_INTEGER, unchanged, not_integer("seven")},
        {i16, "false", 0, 0, ""},  // below the minimum 1, but a word is not range-checked
        {i16, "0", CONFIG_OUT_OF_RANGE, unchanged, range_error("0", "0", "[1; 10]")},
        // Converted as a 32-bit long, as on the board: saturates at INT32_MAX.
        {i32, "0xFFFFFFFF", 0, INT32_MAX, ""},
        {i64, "-5000000000", 0, (uint64_t)(int64_t)INT32_MIN, "config 's.k' int: 18446744071562067968\n"},
        {i64, "-5", 0, (uint64_t)-5, "config 's.k' int: 18446744073709551611\n"},
    };
    for (const width_case &c : cases) {
        SCOPED_TRACE(c.value);
        IniText ini(std::string("[s]\nk = ") + c.value + "\n");
        uint64_t stored = unchanged;
        LogMark mark;
        EXPECT_EQ(c.read(&ini.cfg, &stored), c.rc);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(only_message(mark), c.message);
    }
}

// The position in the list is the value of a word, counted from the reader's first argument, so
// reordering the words changes the expected numbers below.
const char *const level_words[] = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE", "INSANE"};

TEST_F(ReaderTest, EnumerationWordsAndNumbers)
{
    auto enum_line = [](const char *shown) { return std::string("config 's.k' enum: ") + shown + "\n"; };
    // Words match in either case and are logged in the list's spelling. A number that falls on a
    // word is logged as that word, "1" as WARNING, and any other as digits. The empty text counts
    // as 0 and so gives ERROR, and a number too large for 32 bits ends at INT32_MAX.
    const number_case cases[] = {
        {"debug", 0, 3, enum_line("DEBUG")},
        {"Info", 0, 2, enum_line("INFO")},
        {"INSANE", 0, 5, enum_line("INSANE")},
        {"1", 0, 1, enum_line("WARNING")},
        {"", 0, 0, enum_line("ERROR")},
        // Numbers are stored without a check against the list.
        {"6", 0, 6, enum_line("6")},
        {"9", 0, 9, enum_line("9")},
        {"0x10", 0, 16, enum_line("16")},
        {"-1", 0, (uint64_t)-1, enum_line("-1")},
        {"99999999999", 0, INT32_MAX, enum_line("2147483647")},
        {"verbose", CONFIG_NOT_IN_LIST, 0,
         "Can't parse param 'k' value 'verbose'. Is not a number and is not in possible values: "
         "'ERROR', 'WARNING', 'INFO', 'DEBUG', 'TRACE', 'INSANE'\n"},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.value);
        IniText ini(std::string("[s]\nk = ") + c.value + "\n");
        int32_t level = 77;
        LogMark mark;
        EXPECT_EQ(parse_enum(&ini.cfg, "s", "k", &level, level_words, 6, 0, true), c.rc);
        // The cast brings the row for "-1" back from its unsigned 64-bit form.
        EXPECT_EQ(level, c.rc ? 77 : (int32_t)c.stored);
        EXPECT_EQ(only_message(mark), c.message);
    }
    // A word's value counts from the first value given.
    IniText ini("[s]\nk = info\nn = 11\n");
    int32_t value = 0;
    LogMark mark;
    EXPECT_EQ(parse_enum(&ini.cfg, "s", "k", &value, level_words, 6, 10, true), 0);
    // INFO is at position 2, and 2 + 10 gives 12.
    EXPECT_EQ(value, 12);
    EXPECT_EQ(parse_enum(&ini.cfg, "s", "n", &value, level_words, 6, 10, true), 0);
    // A number is stored as written, without adding the first value. Only its log line is
    // translated: 11 - 10 is position 1, WARNING.
    EXPECT_EQ(value, 11);
    std::vector<std::string> expected = {enum_line("INFO"), enum_line("WARNING")};
    // enum_line always names s.k, so the key is changed for the message of the second read.
    expected[1].replace(expected[1].find("s.k"), 3, "s.n");
    EXPECT_EQ(mark.at(LOG_LEVEL_DEBUG), expected);
}

TEST_F(ReaderTest, Booleans)
{
    // The accepted words alternate between false and true, as the error text below lists them, and
    // numbers follow the same positions: 3 is 'true' and 7 is 'yes', while 2 is 'false'. Neither
    // 8, which is past the end of the list, nor -1 counts as true.
    const struct {
        const char *value;
        int rc;
        bool stored;
    } cases[] = {
        {"YES", 0, true}, {"y", 0, true}, {"1", 0, true}, {"3", 0, true}, {"0x7", 0, true},
        {"True", 0, true}, {"no", 0, false}, {"N", 0, false}, {"FALSE", 0, false}, {"0", 0, false},
        {"2", 0, false}, {"8", 0, false}, {"-1", 0, false}, {"on", CONFIG_NOT_IN_LIST, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        IniText ini(std::string("[s]\nk = ") + c.value + "\n");
        // Starts as the opposite of the expected result, so a reader that reports success without
        // storing anything fails the test. For "on" this makes it true, the value checked in the
        // failure branch.
        bool flag = !c.stored;
        LogMark mark;
        EXPECT_EQ(parse_bool(&ini.cfg, "s", "k", &flag, true), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(flag, c.stored);
            EXPECT_EQ(only_message(mark), std::string("config 's.k' bool: ") + (c.stored ? "true" : "false") + "\n");
        } else {
            EXPECT_EQ(flag, true);
            EXPECT_EQ(only_message(mark),
                      "Can't parse param 'k' value 'on'. Is not a number and is not in possible values: "
                      "'0', '1', 'false', 'true', 'n', 'y', 'no', 'yes'\n");
        }
    }
}

TEST_F(ReaderTest, ArrayOnlyTellsWhetherTheKeyReads)
{
    // 255 characters are the most that fit in the array reader's 256 bytes with the NUL, and 256
    // are one too many.
    IniText ini("[s]\nk = a, b, c\nfull = " + std::string(255, 'v') + "\nover = " + std::string(256, 'v') + "\n");
    LogMark mark;
    EXPECT_EQ(parse_array(&ini.cfg, "s", "k", nullptr), CONFIG_OK);
    EXPECT_EQ(parse_array(&ini.cfg, "s", "full", nullptr), CONFIG_OK);
    // Checked before the overlong read, because that one logs its failure and the same mark would
    // include it.
    EXPECT_TRUE(mark.since().empty());
    EXPECT_EQ(parse_array(&ini.cfg, "s", "over", nullptr), CONFIG_TOO_LONG);
}

}  // namespace
