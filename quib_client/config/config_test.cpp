/*
 * Checks the settings loader by writing an INI or UCI text into a temporary directory, loading it
 * with parse_app_config, and comparing three things with expected values: the return code, the
 * global app_config and the log lines. Texts are built from shared section constants, which
 * replaced() edits into faulty or extended variants, while whole records are compared as text
 * through config_text and loaded_text. All tests share app_config, so they count on each load
 * starting from the defaults. A LogMark, and a StreamCapture where output is checked, has to exist
 * before the load whose lines it is asked for.
 */
#include "config/config.h"

#include <grp.h>
#include <stddef.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/reader.h"
#include "config/test_support.h"
#include "log/log.h"
#include "tests/support/capture.h"

namespace {

// Taken before main(): app_config is constant-initialised, so this is its
// state at program start, whatever the tests do to it later.
const app_config_t config_at_start = app_config;

TEST(ConfigStart, AllZeroButTheLogLevel)
{
    app_config_t expected;
    // memset rather than an initialiser, so that the padding bytes are zero as well: the memcmp
    // below compares the whole object, padding included.
    memset(&expected, 0, sizeof(expected));
    expected.log_level = 6;
    EXPECT_EQ(memcmp(&config_at_start, &expected, sizeof(expected)), 0);
}

// The files whose loads are checked against a whole record: a column each
// in config_fields.
enum record_file { FULL_FILE, SAMPLE_FILE, UCI_TEXT, UCI_KEYS, RECORD_FILES };

// Every field of the settings record, in its order, with what a load of each
// file leaves in it (server.user is the stored text, not trimmed; the sample's
// process keys are only comments, so root is kept).
struct config_field_t {
    const char *name;
    size_t offset, size;
    // True for a char array, read up to its NUL; false for an integer or boolean, read as an
    // unsigned number of 1, 2 or 4 bytes.
    bool text;
    // Indexed by record_file, in the form config_text prints: numbers in decimal and booleans as 0
    // or 1, so "port = 0x1388" is listed as "5000" and "enable = yes" as "1". A key the file
    // leaves out is listed with its default.
    const char *loaded[RECORD_FILES];
};
// Expands to the first four members of config_field_t, so a row spells only the field's name, its
// kind and the loaded values. Offset and size come from the record itself and follow a change of a
// field's type.
#define CONFIG_FIELD(field, text) #field, offsetof(app_config_t, field), sizeof(app_config_t::field), text
// The rows have to stay in the order of app_config_t, because config_text walks them with rising
// offsets and fails on a step back or a gap. A new field needs a row here, with a value for each
// of the four files.
const config_field_t config_fields[] = {
    {CONFIG_FIELD(device_description, true), {"board in the hall", "demo board", "board", "board 'b' # not a comment"}},
    {CONFIG_FIELD(server_host, true), {"backend.example", "127.0.0.1", "127.0.0.1", "127.0.0.1"}},
    {CONFIG_FIELD(server_port, false), {"5000", "5000", "5001", "5001"}},
    {CONFIG_FIELD(server_reconnect_spread, false), {"0", "0", "0", "0"}},
    {CONFIG_FIELD(device_mtu, false), {"1400", "1400", "1400", "1400"}},
    {CONFIG_FIELD(keepalive_idle, false), {"30", "10", "1", "1"}},
    {CONFIG_FIELD(keepalive_interval, false), {"5", "10", "2", "2"}},
    {CONFIG_FIELD(keepalive_count, false), {"3", "10", "3", "3"}},
    {CONFIG_FIELD(server_user, true), {"alice", "demo", "  spaced user  ", "  spaced user  "}},
    {CONFIG_FIELD(server_password, true), {"s3cret-word", "demo-password", "uci-secret", "it's \"q\" #1;x\\y"}},
    {CONFIG_FIELD(device_network, true), {"demo", "demo", "demo", "demo"}},
    {CONFIG_FIELD(device_ip, true), {"10.8.3.7", "10.8.3.7", "10.8.3.7", "10.8.3.7"}},
    {CONFIG_FIELD(device_ifname, true), {"", "", "", "wan-q_1.2"}},
    {CONFIG_FIELD(device_configure, false), {"1", "1", "1", "0"}},
    {CONFIG_FIELD(device_offload, false), {"0", "0", "0", "0"}},
    {CONFIG_FIELD(device_event_script, true), {"", "", "", "/usr/lib/quib/it's \"the\" script #1"}},
    {CONFIG_FIELD(device_stop_with_parent, false), {"0", "0", "0", "0"}},
    {CONFIG_FIELD(log_level, false), {"2", "2", "4", "2"}},
    {CONFIG_FIELD(log_syslog, false), {"0", "1", "0", "0"}},
    {CONFIG_FIELD(webadmin_enable, false), {"1", "0", "1", "1"}},
    {CONFIG_FIELD(webadmin_host, true), {"127.0.0.1", "0.0.0.0", "0.0.0.0", "0.0.0.0"}},
    {CONFIG_FIELD(webadmin_port, false), {"8080", "8000", "8001", "8001"}},
    {CONFIG_FIELD(webadmin_log_level, false), {"3", "6", "4", "4"}},
    {CONFIG_FIELD(webadmin_log_buf_limit, false), {"65536", "1048576", "4096000", "4096000"}},
    {CONFIG_FIELD(webadmin_user, true), {"", "", "", ""}},
    {CONFIG_FIELD(webadmin_password, true), {"", "", "", ""}},
    {CONFIG_FIELD(process_user, true), {"", "", "", ""}},
    {CONFIG_FIELD(process_uid, false), {"0", "0", "0", "0"}},
    {CONFIG_FIELD(process_gid, false), {"0", "0", "0", "0"}},
};
#undef CONFIG_FIELD

// A record as "name=value" lines, one a field in the record's order: one
// comparison of two shows every field that differs.
std::string config_text(const app_config_t &config)
{
    std::string out;
    size_t end = 0;  // of the field before
    for (const config_field_t &f : config_fields) {
        // A field of the record left out of the table would go unseen: the
        // gap before each is no more than the padding its alignment needs
        // (none before a text, whose alignment is 1).
        EXPECT_TRUE(f.offset >= end && f.offset - end < (f.text ? 1 : f.size))
            << "config_fields lacks the field of app_config_t before " << f.name;
        // Moves past this field, so that the next row's gap is measured from here. After a field
        // ending at offset 130, a four-byte number may start at 132 (gap 2, padding) but not at
        // 136 (gap 6, room for a field without a row).
        end = f.offset + f.size;
        const char *at = (const char *)&config + f.offset;
        out += std::string(f.name) + "=";
        if (f.text) {
            // strnlen stops at the field's size, so a text without a NUL can't run on into the
            // next field.
            out += std::string(at, strnlen(at, f.size));
        } else {
            // The bytes are read by the field's width and widened without sign. A stored log level
            // of -1 therefore prints as 4294967295, and a one-byte true as 1.
            uint32_t value = 0;
            if (f.size == 1)
                value = *(const uint8_t *)at;
            else if (f.size == 2)
                value = *(const uint16_t *)at;
            else
                value = *(const uint32_t *)at;
            out += std::to_string(value);
        }
        out += "\n";
    }
    // After the last row only tail padding may remain, and that is smaller than the record's
    // alignment. With an alignment of 4, up to 3 bytes pass and 4 or more fail.
    EXPECT_LT(sizeof(app_config_t) - end, alignof(app_config_t)) << "config_fields lacks the last field";
    return out;
}

// What a load of the file leaves in the record, in config_text's form.
std::string loaded_text(record_file file)
{
    std::string out;
    // Builds the lines from the same table and in the same order as config_text, so the two
    // strings are equal exactly when the values are.
    for (const config_field_t &f : config_fields)
        out += std::string(f.name) + "=" + f.loaded[file] + "\n";
    return out;
}

// The port is in hex with a comment behind it, so a plain load also covers both of those. Tests
// edit this text through exact pieces such as "port = 0x1388", "host = backend.example\n" and
// "user = alice\n"; a change of spelling or spacing here has to be carried into them.
const char server_section[] =
    "[server]\n"
    "host = backend.example\n"
    "port = 0x1388   ; 5000\n"
    "user = alice\n"
    "password = s3cret-word\n";
// "mtu = 1400\n" is the place where ini_with inserts extra device keys, and "[device]\n" and the
// description line are edited too, so they have to keep this exact form.
const char device_section[] =
    "[device]\n"
    "description = board in the hall\n"
    "network = demo\n"
    "ip = 10.8.3.7\n"
    "mtu = 1400\n";
const char keepalive_section[] =
    "[keepalive]\n"
    "idle = 30\n"
    "interval = 5\n"
    "count = 3\n";
// "level = info" is what LogLevelWordsAndNumbers replaces. Only the first match is changed, so
// that text must not turn up earlier in the file.
const char log_section[] =
    "[log]\n"
    "level = info\n"
    "syslog = no\n";
// Stands last in the texts built by base(), so lines appended to such a text become keys of this
// section until another header follows. EmptyValueBeforeAnotherKey puts the login keys in front of
// "log_level = debug\n".
const char webadmin_on[] =
    "[webadmin]\n"
    "enable = yes\n"
    "host = 127.0.0.1\n"
    "port = 8080\n"
    "log_level = debug\n"
    "log_buf_limit = 65536\n";

// Every test writes its file into a directory of its own.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X in place, and
        // the result is the directory's name.
        char pattern[] = "/tmp/quib_config_test_XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test writes files
        // without its directory.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The files go first, because rmdir removes only an empty directory. A path listed twice
        // is harmless: the second unlink merely fails. Anything a test creates without write() has
        // to be removed by that test.
        for (const std::string &path : files_)
            unlink(path.c_str());
        rmdir(dir_.c_str());
        // The level a load stores is also the one in force for the log, and it outlives the test
        // in the global record. 0 (ERROR) is set so that one test's level doesn't carry over to
        // what is logged before the next load.
        app_config.log_level = 0;
    }
    // Creates the file in the test's directory and returns its full path. "wb" truncates, so a
    // loop that writes the same name for each case starts from a clean file; an empty text gives
    // an empty file.
    std::string write(const std::string &text, const char *name = "client.ini")
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        // EXPECT, not ASSERT: gtest's fatal assertions return without a value and can't be used in
        // a function that returns a string. The check on f below then avoids writing to a null
        // stream.
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    // The four sections a load can't do without, followed by the given text, or by nothing.
    // Without a webadmin section a load still returns 0 but logs one ERROR line, which the tests
    // using the short form have to expect.
    static std::string base(const char *webadmin = "")
    {
        return std::string(server_section) + device_section + keepalive_section + log_section + webadmin;
    }

    // Has no trailing slash and, coming from the pattern in SetUp, no blanks or quotes; the uci
    // tests therefore put it into shell commands unquoted.
    std::string dir_;

private:
    std::vector<std::string> files_;
};

TEST_F(ConfigTest, FullFileFillsEveryField)
{
    std::string path = write(base(webadmin_on));
    // Set before the load, since at() and since() are asked for what was logged from this point
    // on.
    LogMark mark;
    ASSERT_EQ(parse_app_config(path.c_str(), false), 0);
    EXPECT_EQ(config_text(app_config), loaded_text(FULL_FILE));

    // One DEBUG line per key, in reading order; the password appears nowhere.
    const std::vector<std::string> expected = {
        "config 'server.host' string: 'backend.example'\n",
        "config 'server.port' uint: 5000\n",
        "config 'server.user' string: 'alice'\n",
        "config 'device.description' string: 'board in the hall'\n",
        "config 'device.network' string: 'demo'\n",
        "config 'device.ip' string: '10.8.3.7'\n",
        "config 'device.mtu' uint: 1400\n",
        "config 'keepalive.idle' uint: 30\n",
        "config 'keepalive.interval' uint: 5\n",
        "config 'keepalive.count' uint: 3\n",
        "config 'log.level' enum: INFO\n",
        "config 'log.syslog' bool: false\n",
        "config 'webadmin.enable' bool: true\n",
        "config 'webadmin.host' string: '127.0.0.1'\n",
        "config 'webadmin.port' uint: 8080\n",
        "config 'webadmin.log_level' enum: DEBUG\n",
        "config 'webadmin.log_buf_limit' uint: 65536\n",
    };
    // The file sets the level to info, yet DEBUG lines logged after that key are expected as well:
    // the mark sees messages whether or not the level in force lets them show. The optional keys
    // left out of the file have no line.
    EXPECT_EQ(mark.at(LOG_LEVEL_DEBUG), expected);
    // Looks through the messages of every level, not just DEBUG, for the start of the password.
    for (const logged_t &m : mark.since())
        EXPECT_EQ(m.text.find("s3cret"), std::string::npos) << m.text;
}

// The text with the first occurrence of from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    // A piece that is not found fails the test. Otherwise an edited section constant would leave
    // the text unchanged, and the case would quietly check an ordinary file.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string with_path(std::string text, const std::string &path)
{
    // The directory's name is random, so tables can't hold the path and carry "{path}" instead.
    // Its 6 characters are replaced once; a text without it comes back unchanged.
    size_t at = text.find("{path}");
    return at == std::string::npos ? text : text.replace(at, 6, path);
}

struct failure_case {
    const char *what;
    std::string text;
    int rc;
    std::string error;  // the one ERROR line; "{path}" stands for the file's path
};

TEST_F(ConfigTest, FirstFailingKeyEndsTheLoad)
{
    const std::string description = "description = board in the hall";
    // Each case expects exactly one ERROR line, because the first failing key ends the load before
    // the missing webadmin section is noticed. The last case loads fully and so gets that very
    // line. The lengths are taken on both sides of the limit: 1024 characters are refused and 1023
    // fit for the description, 128 and 127 for the host. "[logging]" shows that a section name has
    // to match whole, not by its beginning.
    const failure_case cases[] = {
        {"empty file", "", CONFIG_NO_SECTION, "Section 'server' doesn't exists in config '{path}'.\n"},
        {"no log section", replaced(base(), "[log]", "[logging]"), CONFIG_NO_SECTION,
         "Section 'log' doesn't exists in config '{path}'.\n"},
        {"mtu not a number", replaced(base(), "mtu = 1400", "mtu = big"), CONFIG_NOT_INTEGER,
         "Can't parse param 'mtu' value 'big'. Is not a integer (dec or hex) number.\n"},
        {"syslog not a boolean", replaced(base(), "syslog = no", "syslog = off"), CONFIG_NOT_IN_LIST,
         "Can't parse param 'syslog' value 'off'. Is not a number and is not in possible values: "
         "'0', '1', 'false', 'true', 'n', 'y', 'no', 'yes'\n"},
        {"webadmin enabled without port", base("[webadmin]\nenable = yes\nhost = 0.0.0.0\n"), CONFIG_NO_KEY,
         "Can't find 'port' in section 'webadmin'.\n"},
        {"description too long", replaced(base(), description, "description = " + std::string(1024, 'd')),
         CONFIG_TOO_LONG, "Value of 'device.description' is longer than 1023 characters.\n"},
        {"host too long", replaced(base(), "host = backend.example", "host = " + std::string(128, 'h')),
         CONFIG_TOO_LONG, "Value of 'server.host' is longer than 127 characters.\n"},
        {"texts at their limits",
         replaced(replaced(base(), description, "description = " + std::string(1023, 'd')),
                  "host = backend.example", "host = " + std::string(127, 'h')),
         CONFIG_OK, "Section 'webadmin' doesn't exists in config '{path}'.\n"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(c.text);
        // A new mark for each case, so that the lines of earlier cases aren't counted in the
        // comparison with a single line.
        LogMark mark;
        EXPECT_EQ(parse_app_config(path.c_str(), false), c.rc);
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{with_path(c.error, path)});
    }
}

TEST_F(ConfigTest, PortZeroStopsBeforeTheNextKey)
{
    // Only the number is replaced, so the line becomes "port = 0   ; 5000", and the value is still
    // read as '0'.
    std::string path = write(replaced(base(), "port = 0x1388", "port = 0"));
    LogMark mark;
    EXPECT_EQ(parse_app_config(path.c_str(), false), CONFIG_OUT_OF_RANGE);
    EXPECT_EQ(mark.at(LOG_LEVEL_ERROR),
              std::vector<std::string>{
                  "Can't parse param 'port' value '0'. Value '0' is not in a range [1; 65535].\n"});
    // The host comes before the port and is already stored when the port is refused. The lines
    // after it show the rest of the record at its defaults: port 5000 rather than the refused 0,
    // no user, level 6 rather than the file's info, and syslog on rather than the file's no.
    EXPECT_STREQ(app_config.server_host, "backend.example");
    EXPECT_EQ(app_config.server_port, 5000);
    EXPECT_STREQ(app_config.server_user, "");
    EXPECT_EQ(app_config.log_level, 6u);
    EXPECT_TRUE(app_config.log_syslog);
    // The refused port has no DEBUG line, so such a line stands only for a value that was
    // accepted.
    EXPECT_EQ(mark.at(LOG_LEVEL_DEBUG), std::vector<std::string>{"config 'server.host' string: 'backend.example'\n"});
}

TEST_F(ConfigTest, WebadminSectionIsOptional)
{
    const struct {
        const char *what;
        const char *section;
        bool enable;
        uint32_t log_buf_limit;
        // The one ERROR line of the load, or nullptr when none may appear. The first two cases
        // have a line although the load returns 0: a missing section or an unreadable enable
        // leaves the admin server off instead of ending the load.
        const char *error;
    } cases[] = {
        {"no section", "", false, 1048576, "Section 'webadmin' doesn't exists in config '{path}'.\n"},
        {"not a boolean", "[webadmin]\nenable = maybe\n", false, 1048576,
         "Can't parse param 'enable' value 'maybe'. Is not a number and is not in possible values: "
         "'0', '1', 'false', 'true', 'n', 'y', 'no', 'yes'\n"},
        {"disabled: the other keys are not read", "[webadmin]\nenable = no\nport = 0\nlog_buf_limit = 5\n",
         false, 1048576, nullptr},
        {"enabled", "[webadmin]\nenable = 1\nhost = ::1\nport = 81\nlog_level = 9\nlog_buf_limit = 2000000\n",
         true, 2000000, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(base(c.section));
        LogMark mark;
        // 0 in every case. In the disabled one, port 0 and limit 5 would show up in the record if
        // they were read, but the defaults 8000 and 1048576 are expected below.
        EXPECT_EQ(parse_app_config(path.c_str(), false), 0);
        EXPECT_EQ(app_config.webadmin_enable, c.enable);
        EXPECT_EQ(app_config.webadmin_log_buf_limit, c.log_buf_limit);
        EXPECT_STREQ(app_config.webadmin_host, c.enable ? "::1" : "0.0.0.0");
        EXPECT_EQ(app_config.webadmin_port, c.enable ? 81 : 8000);
        // 9 lies above the named levels (0 to 5) and is stored as given; with the section off or
        // absent the default 6 stays.
        EXPECT_EQ(app_config.webadmin_log_level, c.enable ? 9u : 6u);
        std::vector<std::string> expected;
        if (c.error)
            expected.push_back(with_path(c.error, path));
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), expected);
    }
}

// True when out has a DEBUG line ending in text.
bool debug_line_shown(const std::string &out, const std::string &text)
{
    // Takes one line at a time with its newline included, so text has to end in "\n" to match. A
    // last piece without a newline is not looked at.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = out.substr(pos, nl + 1 - pos);
        // rfind with position 0 tests only the line's beginning. The size check has to come before
        // the subtraction: for a line shorter than text it would wrap, and compare would throw for
        // a position past the end.
        if (line.rfind("[DEBUG ", 0) == 0 && line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    }
    return false;
}

// A level is in force as soon as it is stored, before its own DEBUG line is
// logged: that line, and the DEBUG lines after it, show on standard output only
// at TRACE (4) and above.
TEST_F(ConfigTest, LogLevelWordsAndNumbers)
{
    const struct {
        const char *value;
        // Words are taken in either case and numbers in decimal or hex, so "Warning" gives 1 and
        // "0x10" gives 16. "-1" wraps to 4294967295 in the unsigned field, which makes it the
        // highest level, and the DEBUG lines show.
        uint32_t stored;
        // How the level appears in its own DEBUG line: the word in capitals for 0 to 5, otherwise
        // the number read as signed, so 4294967295 shows as -1.
        const char *shown_as;
        bool debug_shown;
    } cases[] = {
        {"error", 0, "ERROR", false}, {"Warning", 1, "WARNING", false}, {"info", 2, "INFO", false},
        {"debug", 3, "DEBUG", false}, {"TRACE", 4, "TRACE", true},      {"INSANE", 5, "INSANE", true},
        {"6", 6, "6", true},          {"0x10", 16, "16", true},         {"-1", 4294967295u, "-1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Changes log.level alone. The webadmin section's "log_level = debug" doesn't contain the
        // replaced text and stays the same in all cases.
        std::string path = write(replaced(base(webadmin_on), "level = info", std::string("level = ") + c.value));
        // In place before the load, since the lines looked for are printed during it.
        StreamCapture out(stdout);
        EXPECT_EQ(parse_app_config(path.c_str(), false), 0);
        std::string shown = out.text();
        EXPECT_EQ(app_config.log_level, c.stored);
        // The leading "]: " ties the match to the end of the log line's prefix, so the message has
        // to begin with "config" and can't match from its middle.
        EXPECT_EQ(debug_line_shown(shown, std::string("]: config 'log.level' enum: ") + c.shown_as + "\n"),
                  c.debug_shown)
            << shown;
        // Follows log.level, not the value this line reports: the admin server's level is debug in
        // each case, yet the line shows only from TRACE up.
        EXPECT_EQ(debug_line_shown(shown, "]: config 'webadmin.log_level' enum: DEBUG\n"), c.debug_shown)
            << shown;
        EXPECT_EQ(debug_line_shown(shown, "]: config 'webadmin.port' uint: 8080\n"), c.debug_shown) << shown;
    }
}

TEST_F(ConfigTest, UnreadableNames)
{
    const std::string missing = dir_ + "/missing.ini";
    // "/" and 255 letters make 256 characters, one above the limit of 255. The length is reported,
    // not a file that can't be found.
    const std::string long_name = "/" + std::string(255, 'n');
    const struct {
        std::string name;
        bool is_uci;
        int rc;
        // The directory case has the same code as a missing file but a different text: a directory
        // can be opened for reading on Linux, and it is the read that fails.
        std::string error;
    } cases[] = {
        {missing, false, CONFIG_NO_FILE, "Can't find config " + missing + "\n"},
        {missing, true, CONFIG_NO_FILE, "Can't find config " + missing + "\n"},
        {"quib_client_no_such_package", true, CONFIG_NO_FILE, "Can't find config quib_client_no_such_package\n"},
        {dir_, false, CONFIG_NO_FILE, "Can't read all file " + dir_ + "\n"},
        {long_name, false, CONFIG_TOO_LONG, "Config name '" + long_name + "' is longer than 255 characters.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogMark mark;
        // Both values of is_uci give the same message for a missing file, so the file is checked
        // before the UCI store gets to report anything of its own.
        EXPECT_EQ(parse_app_config(c.name.c_str(), c.is_uci), c.rc);
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{c.error});
    }
}

TEST_F(ConfigTest, SampleFileLoads)
{
    ASSERT_EQ(parse_app_config(QUIB_SAMPLE_INI, false), 0);
    // The sample is loaded where it lies, not from a copy. An edit to it that changes a field has
    // to be matched in the SAMPLE_FILE column of config_fields.
    EXPECT_EQ(config_text(app_config), loaded_text(SAMPLE_FILE));
}

// The webadmin section comes last, so that options can be appended to it and further sections put
// after it. The text has 23 lines, which UciSectionReopenedWithAnotherTypeIsRefused counts on for
// its line number; the option lines for host, port and mtu are replaced by exact text in other
// tests.
const char uci_text[] =
    "config section 'server'\n"
    "\toption host '127.0.0.1'\n"
    "\toption port '5001'\n"
    "\toption user '  spaced user  '\n"
    "\toption password 'uci-secret'\n"
    "config section 'device'\n"
    "\toption description 'board'\n"
    "\toption network 'demo'\n"
    "\toption ip '10.8.3.7'\n"
    "\toption mtu '1400'\n"
    "config section 'keepalive'\n"
    "\toption idle '1'\n"
    "\toption interval '2'\n"
    "\toption count '3'\n"
    "config section 'log'\n"
    "\toption level 'trace'\n"
    "\toption syslog '0'\n"
    "config section 'webadmin'\n"
    "\toption enable 'yes'\n"
    "\toption host '0.0.0.0'\n"
    "\toption port '8001'\n"
    "\toption log_level '4'\n"
    "\toption log_buf_limit '4096000'\n";

TEST_F(ConfigTest, UciValuesComeFromTheStore)
{
    std::string path = write(uci_text, "quib");
    LogMark mark;
    ASSERT_EQ(parse_app_config(path.c_str(), true), 0);
    EXPECT_EQ(config_text(app_config), loaded_text(UCI_TEXT));
    std::vector<std::string> debug = mark.at(LOG_LEVEL_DEBUG);
    // Checked with ASSERT because the lines below index into the vector. The count is the same as
    // for the full INI file, which gives the same keys.
    ASSERT_EQ(debug.size(), 17u);
    EXPECT_EQ(debug[0], "config 'server.host' string: 127.0.0.1\n");
    // UCI values are logged without quotes, unlike INI ones. Three blanks stand before "spaced":
    // one from the message and two from the value, which is kept untrimmed.
    EXPECT_EQ(debug[2], "config 'server.user' string:   spaced user  \n");
    // The description follows the user's line directly: the password, though it is set in this
    // file, gets no line of its own.
    EXPECT_EQ(debug[3], "config 'device.description' string: board\n");
}

// Every key the client reads, with values that need quoting in a UCI file.
struct UciKey {
    // The three members are borrowed pointers, so a text built at run time has to outlive the
    // entry. Values are plain text; each test adds the quoting its file form needs.
    const char *section;
    const char *option;
    const char *value;
};
// Keys of one section have to stay together, because FileInTheFormOfUciCommitLoads opens a new
// section whenever the name changes. The values are the ones in the UCI_KEYS column of
// config_fields and have to be changed along with it.
const UciKey uci_keys[] = {
    {"server", "host", "127.0.0.1"},
    {"server", "port", "5001"},
    {"server", "user", "  spaced user  "},
    {"server", "password", "it's \"q\" #1;x\\y"},
    {"device", "description", "board 'b' # not a comment"},
    {"device", "network", "demo"},
    {"device", "ip", "10.8.3.7"},
    {"device", "mtu", "1400"},
    {"device", "ifname", "wan-q_1.2"},
    {"device", "configure", "no"},
    {"device", "event_script", "/usr/lib/quib/it's \"the\" script #1"},
    {"keepalive", "idle", "1"},
    {"keepalive", "interval", "2"},
    {"keepalive", "count", "3"},
    {"log", "level", "2"},
    {"log", "syslog", "no"},
    {"webadmin", "enable", "yes"},
    {"webadmin", "host", "0.0.0.0"},
    {"webadmin", "port", "8001"},
    {"webadmin", "log_level", "4"},
    {"webadmin", "log_buf_limit", "4096000"},
};

// Puts the text in single quotes, where the shell takes all but the quote itself literally. A
// quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Whether the uci command on PATH takes -t, the directory for changes not
// yet committed, which releases before 2021 lack: they answer it with their
// usage text, so a package is shown only by one that has it.
bool uci_takes_change_dir(const std::string &dir)
{
    // Builds a package p with a section x of type s and asks the command to show it, which gives
    // p.x=s when -t is understood; other output fails the comparison. The probe's directory is
    // removed before that last test, so the exit status is the comparison's and TearDown finds
    // nothing left over.
    std::string probe = "d=" + dir + "/probe; " + R"(mkdir -p "$d/changes" && printf "config s 'x'\n" >"$d/p" &&
        out=$(uci -c "$d" -t "$d/changes" show p 2>/dev/null); rm -rf "$d"; [ "$out" = p.x=s ])";
    return system(probe.c_str()) == 0;
}

// The file the real uci command writes: "uci set" of every key, then "uci
// commit". Sections of type "section" as the README shows them, and typed
// ones ("config server 'server'") with an unnamed section of the same type
// before them, as "uci add" makes it.
TEST_F(ConfigTest, FileWrittenByTheUciCommandLoads)
{
    if (system("command -v uci >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no uci command on PATH (OpenWrt's uci command; none is built here)";
    if (!uci_takes_change_dir(dir_))
        GTEST_SKIP() << "the uci command on PATH has no -t (a release before 2021), which keeps its "
                        "changes out of the system's own directory";
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed sections" : "sections of type 'section'");
        // The package file has to exist before uci can set anything in it. Writing it empty also
        // clears what the first pass committed, and registers the path for TearDown.
        std::string path = write("", "quib");
        // Both directories lie inside the test's own: -c holds the package and -t the changes not
        // yet committed, so the system's settings are not touched.
        std::string uci = "uci -c " + dir_ + " -t " + dir_ + "/delta ";
        // With set -e the script ends at the first command that fails. Without it the status would
        // be that of the closing rm, and a failed "uci set" would go unnoticed.
        std::string script = "set -e; mkdir -p " + dir_ + "/delta; ";
        // The unnamed section comes first and has another host. A lookup by type instead of by
        // name would find "other", and the record would differ from the expected 127.0.0.1.
        if (typed)
            script += uci + "add quib server >/dev/null; " + uci + "set quib.@server[0].host=other; ";
        // The sections are made before their options, since uci sets an option only in a section
        // that exists.
        for (const char *section : {"server", "device", "keepalive", "log", "webadmin"})
            script += uci + "set quib." + section + "=" + (typed ? section : "section") + "; ";
        for (const UciKey &k : uci_keys)
            script += uci + "set " +
                      shell_quoted(std::string("quib.") + k.section + "." + k.option + "=" + k.value) + "; ";
        // The directory of changes is removed here because TearDown unlinks only files from
        // write(), and rmdir would fail with it still there.
        script += uci + "commit quib; rm -rf " + dir_ + "/delta";
        ASSERT_EQ(system(script.c_str()), 0) << script;
        LogMark mark;
        ASSERT_EQ(parse_app_config(path.c_str(), true), 0);
        EXPECT_EQ(config_text(app_config), loaded_text(UCI_KEYS));
    }
}

// The same keys in a file as "uci commit" writes one, by hand, so that this
// runs against every library, with or without the uci command.
TEST_F(ConfigTest, FileInTheFormOfUciCommitLoads)
{
    // An unnamed section of the same type in front, as in the typed pass of the uci test: its host
    // 'other' must not be taken for that of the section named 'server'.
    std::string text = "\nconfig server\n\toption host 'other'\n";
    // The section last opened, null before the first key. strcmp can't take null, so the test
    // below checks the pointer first.
    const char *open = nullptr;
    for (const UciKey &k : uci_keys) {
        if (!open || strcmp(open, k.section) != 0) {
            text += std::string("\nconfig ") + k.section + " '" + k.section + "'\n";
            open = k.section;
        }
        std::string value;
        // UCI files quote as the shell does, so it's is written 'it'\''s'. Double quotes, '#', ';'
        // and the backslash stand unchanged inside single quotes.
        for (const char *c = k.value; *c; c++)
            value += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
        text += std::string("\toption ") + k.option + " '" + value + "'\n";
    }
    std::string path = write(text, "quib");
    LogMark mark;
    ASSERT_EQ(parse_app_config(path.c_str(), true), 0);
    EXPECT_EQ(config_text(app_config), loaded_text(UCI_KEYS));
}

TEST_F(ConfigTest, UciOptionThatIsNoSingleText)
{
    const struct {
        const char *what;
        const char *from;
        const char *to;
        // True when the option is there but holds several values. Both cases end with the same
        // code; what differs is who gives the reason, the client's log or the store on standard
        // error.
        bool list;
    } cases[] = {
        {"missing option", "\toption port '5001'\n", "", false},
        {"list option", "\toption port '5001'\n", "\tlist port '5001'\n\tlist port '5002'\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(replaced(uci_text, c.from, c.to), "quib");
        LogMark mark;
        // Standard error is captured beside the log, because the UCI store's own message goes
        // there and not through the log.
        StreamCapture err(stderr);
        EXPECT_EQ(parse_app_config(path.c_str(), true), CONFIG_UCI_LOOKUP);
        std::string shown = err.text();
        if (c.list) {
            // The lookup succeeded: our own line says why the value is refused.
            EXPECT_EQ(shown, "");
            EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{
                "Config 'server.port' is a list in '" + path + ".server.port', not a single value.\n"});
        } else {
            // The lookup text is shown whole in front of the store's own message.
            EXPECT_EQ(shown, path + ".server.port: Entry not found\n");
        }
        // The load stops at the port: the host before it is stored, while the user after it keeps
        // the empty default.
        EXPECT_STREQ(app_config.server_host, "127.0.0.1");
        EXPECT_STREQ(app_config.server_user, "");
    }
}

// A section name used again with another type. libuci refuses the whole
// file since its release of 2015-11, as ours does: no key is read, and the
// store's message gives the reason and the place. (The releases of 2014 and
// 2015-08 take the file, and the client then starts with it.)
TEST_F(ConfigTest, UciSectionReopenedWithAnotherTypeIsRefused)
{
    std::string path = write(std::string(uci_text) + "config server 'server'\n\toption port '5002'\n", "quib");
    LogMark mark;
    StreamCapture err(stderr);
    EXPECT_EQ(parse_app_config(path.c_str(), true), CONFIG_UCI_LOOKUP);
    EXPECT_EQ(err.text(), path + ".server.host: Parse error (section of different type overwrites prior "
                                 "section with same name) at line 24, byte 23\n");
    EXPECT_STREQ(app_config.server_host, "");
}

// The settings with extra lines in the device section, as an INI file or as
// a UCI one: each extra is a key and its value.
struct DeviceExtra {
    const char *key;
    // Owns its text, unlike UciKey, so a value put together in place can be stored directly.
    std::string value;
};

std::string ini_with(const std::vector<DeviceExtra> &extras)
{
    std::string lines;
    for (const DeviceExtra &e : extras)
        lines += std::string(e.key) + " = " + e.value + "\n";
    // The extras go in after the mtu line, still inside the device section. There is no webadmin
    // section, so a load that gets that far logs the line about the missing one. A value with
    // comment characters or blanks at its ends doesn't survive in this form.
    return replaced(std::string(server_section) + device_section + keepalive_section + log_section, "mtu = 1400\n",
                    "mtu = 1400\n" + lines);
}

std::string uci_with(const std::vector<DeviceExtra> &extras)
{
    std::string lines;
    for (const DeviceExtra &e : extras) {
        std::string value;
        // A quote inside the value is closed, escaped and reopened, since the option line below
        // wraps it in single quotes.
        for (char c : e.value)
            value += c == '\'' ? std::string("'\\''") : std::string(1, c);
        lines += std::string("\toption ") + e.key + " '" + value + "'\n";
    }
    return replaced(uci_text, "\toption mtu '1400'\n", "\toption mtu '1400'\n" + lines);
}

// The optional device keys, from either reader: left out they keep their
// defaults without a word (no ERROR line, nothing from the UCI store), given
// they are read; the event script is read first of all keys.
TEST_F(ConfigTest, OptionalDeviceKeysInBothReaders)
{
    const struct {
        const char *what;
        std::vector<DeviceExtra> extras;
        const char *ifname;
        bool configure;
        const char *script;
        bool stop_with_parent;
        bool offload;
    } cases[] = {
        {"left out", {}, "", true, "", false, false},
        {"all given",
         {{"ifname", "wan-q_1.2"},
          {"configure", "no"},
          {"event_script", "/usr/lib/quib/event script"},
          {"stop_with_parent", "yes"},
          {"offload", "yes"}},
         "wan-q_1.2", false, "/usr/lib/quib/event script", true, true},
        {"configure on, by a number", {{"configure", "1"}}, "", true, "", false, false},
        {"configure off, by a word", {{"configure", "false"}}, "", false, "", false, false},
        {"stop_with_parent off", {{"stop_with_parent", "0"}}, "", true, "", false, false},
        {"offload on, by a number", {{"offload", "1"}}, "", true, "", false, true},
    };
    for (bool is_uci : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (is_uci ? " (UCI)" : " (INI)"));
            std::string path = write(is_uci ? uci_with(c.extras) : ini_with(c.extras), "quib");
            LogMark mark;
            StreamCapture err(stderr);
            EXPECT_EQ(parse_app_config(path.c_str(), is_uci), 0);
            EXPECT_EQ(err.text(), "");
            EXPECT_STREQ(app_config.device_ifname, c.ifname);
            EXPECT_EQ(app_config.device_configure, c.configure);
            EXPECT_STREQ(app_config.device_event_script, c.script);
            EXPECT_EQ(app_config.device_stop_with_parent, c.stop_with_parent);
            EXPECT_EQ(app_config.device_offload, c.offload);
            std::vector<std::string> debug = mark.at(LOG_LEVEL_DEBUG);
            ASSERT_FALSE(debug.empty());
            // With a script given, its line has to be the first; without one, the first line has
            // to be another key's. Only the beginning is compared, because the INI reader logs the
            // value in quotes and the UCI reader without.
            EXPECT_EQ(debug[0].find("config 'device.event_script' string: ") == 0, c.script[0] != '\0') << debug[0];
            // The INI text has no webadmin section; the UCI one has.
            std::vector<std::string> errors;
            if (!is_uci)
                errors.push_back(with_path("Section 'webadmin' doesn't exists in config '{path}'.\n", path));
            EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), errors);
        }
    }
}

// server.host may name several servers, and server.reconnect_spread is
// optional (0 keeps the schedule as it is), a percent of at most 50; both
// alike from either reader.
TEST_F(ConfigTest, ServerListAndReconnectSpread)
{
    // In "a b,c, d\te f g h" blanks, commas and a tab all separate names, and a comma followed by
    // a blank adds no empty one, which makes exactly eight. The nine-server case also sets a
    // spread of 20 but expects 0: the refused list ends the load before the spread is stored.
    const struct {
        const char *what;
        std::string host;
        const char *spread;  // NULL: left out
        int rc;
        uint32_t want_spread;
        const char *error;  // the load's first ERROR line, "" for none
    } cases[] = {
        {"left out", "backend.example", NULL, 0, 0, ""},
        {"a spread of 20", "backend.example", "20", 0, 20, ""},
        {"the largest spread", "backend.example", "50", 0, 50, ""},
        {"a spread too large", "backend.example", "51", CONFIG_OUT_OF_RANGE, 0,
         "Can't parse param 'reconnect_spread' value '51'. Value '51' is not in a range [0; 50].\n"},
        {"eight servers", "a b,c, d\te f g h", NULL, 0, 0, ""},
        {"nine servers", "a b c d e f g h i", "20", CONFIG_OUT_OF_RANGE, 0,
         "Config 'server.host' names 9 servers; at most 8 are tried.\n"},
    };
    for (bool is_uci : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (is_uci ? " (UCI)" : " (INI)"));
            std::string text;
            if (is_uci) {
                text = replaced(uci_text, "\toption host '127.0.0.1'\n", "\toption host '" + c.host + "'\n");
                if (c.spread)
                    text = replaced(text, "\toption port '5001'\n",
                                    std::string("\toption port '5001'\n\toption reconnect_spread '") + c.spread + "'\n");
            } else {
                text = replaced(std::string(server_section) + device_section + keepalive_section + log_section,
                                "host = backend.example\n", "host = " + c.host + "\n");
                if (c.spread)
                    text = replaced(text, "user = alice\n", std::string("user = alice\nreconnect_spread = ") + c.spread + "\n");
            }
            std::string path = write(text, "quib");
            LogMark mark;
            EXPECT_EQ(parse_app_config(path.c_str(), is_uci), c.rc);
            EXPECT_EQ(app_config.server_reconnect_spread, c.want_spread);
            // The host is kept as written, separators included, and stays in the record even when
            // the list is refused for its length.
            EXPECT_STREQ(app_config.server_host, c.host.c_str());
            std::vector<std::string> errors = mark.at(LOG_LEVEL_ERROR);
            // Only the first line is compared, since an accepted INI load goes on to log the
            // missing webadmin section. That line is the only kind allowed when no error is
            // expected.
            if (c.error[0]) {
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ(errors[0], c.error);
            } else if (!errors.empty()) {
                EXPECT_NE(errors[0].find("Section 'webadmin'"), std::string::npos) << errors[0];
            }
        }
    }
}

// device.ifname goes into ip commands: only letters, digits, '-', '_' and
// '.', at most 15 of them. A refused name is a settings error and leaves the
// field empty. The UCI reader takes what an INI value cannot hold (comment
// characters, blanks at the ends).
TEST_F(ConfigTest, InterfaceNames)
{
    const struct {
        std::string name;
        int rc;
    } cases[] = {
        {"tun0", 0},
        {"a", 0},
        {"wan-tun_1.2", 0},
        {"-x", 0},
        {"...", 0},
        {"ABCDEFGHIJKLMNO", 0},  // 15 characters
        {"ABCDEFGHIJKLMNOP", CONFIG_TOO_LONG},
        {".", CONFIG_BAD_NAME},
        {"..", CONFIG_BAD_NAME},
        {"tun 0", CONFIG_BAD_NAME},
        {"tun/0", CONFIG_BAD_NAME},
        {"tun:0", CONFIG_BAD_NAME},
        {"tun%d", CONFIG_BAD_NAME},
        {"t$(id)", CONFIG_BAD_NAME},
        {"t\"x", CONFIG_BAD_NAME},
        {"t\xc3\xbcn", CONFIG_BAD_NAME},
        {"a;b", CONFIG_BAD_NAME},
        {"a#b", CONFIG_BAD_NAME},
        {" tun0", CONFIG_BAD_NAME},
        {"tun0\t", CONFIG_BAD_NAME},
        // The kernel's folders of settings for all and for new interfaces.
        {"all", CONFIG_BAD_NAME},
        {"default", CONFIG_BAD_NAME},
        {"All", 0},
        {"defaults", 0},
    };
    for (const auto &c : cases) {
        // Picks out the names that an INI line can't carry: ';' and '#' begin a comment there, and
        // blanks at the ends are trimmed. "a#b" or " tun0" would reach the check as another name,
        // so those run through UCI alone.
        bool ini_holds = c.name.find_first_of(";#") == std::string::npos && c.name.front() != ' ' &&
                         c.name.back() != '\t';
        for (bool is_uci : {false, true}) {
            if (!is_uci && !ini_holds)
                continue;
            SCOPED_TRACE("'" + c.name + "'" + (is_uci ? " (UCI)" : " (INI)"));
            std::string path = write(is_uci ? uci_with({{"ifname", c.name}}) : ini_with({{"ifname", c.name}}), "quib");
            LogMark mark;
            EXPECT_EQ(parse_app_config(path.c_str(), is_uci), c.rc);
            // A refused name is not left in the record, whichever rule it broke.
            EXPECT_STREQ(app_config.device_ifname, c.rc == 0 ? c.name.c_str() : "");
            // An accepted name lets the load go on to the webadmin section,
            // which only the UCI text has.
            std::string error = "Section 'webadmin' doesn't exists in config '" + path + "'.\n";
            // The two reserved names consist of allowed letters and so get a message of their own.
            // They are compared whole and by case: "All" and "defaults" are accepted.
            if (c.rc == CONFIG_BAD_NAME && (c.name == "all" || c.name == "default"))
                error = "Config 'device.ifname' value '" + c.name +
                        "' can't name an interface: the kernel keeps its settings for all and for new interfaces "
                        "under the names 'all' and 'default' (/proc/sys/net/ipv4/conf/).\n";
            else if (c.rc == CONFIG_BAD_NAME)
                error = "Config 'device.ifname' value '" + c.name +
                        "' is not an interface name (at most 15 letters, digits, '-', '_' and '.').\n";
            else if (c.rc == CONFIG_TOO_LONG)
                error = "Value of 'device.ifname' is longer than 15 characters.\n";
            std::vector<std::string> errors;
            // An accepted name in the UCI text expects no line at all; in the INI text it expects
            // the default one about webadmin, set above.
            if (c.rc != 0 || !is_uci)
                errors.push_back(error);
            EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), errors);
        }
    }
}

// A bad value of an optional key is a settings error like any other; the
// event script, read first, is set whatever fails after it.
TEST_F(ConfigTest, OptionalDeviceKeysThatFail)
{
    const std::string script = "/etc/quib/event";
    // The too long script is "/" and 127 letters, 128 characters against a limit of 127, and
    // leaves the field empty. In the "[srv]" case the server section is missing, yet the script is
    // set: the device section is looked up for it beforehand.
    const struct {
        const char *what;
        std::string text;
        int rc;
        const char *script;
        std::string error;
    } cases[] = {
        {"configure not a boolean", ini_with({{"configure", "maybe"}}), CONFIG_NOT_IN_LIST, "",
         "Can't parse param 'configure' value 'maybe'. Is not a number and is not in possible values: "
         "'0', '1', 'false', 'true', 'n', 'y', 'no', 'yes'\n"},
        {"event script too long", ini_with({{"event_script", "/" + std::string(127, 's')}}), CONFIG_TOO_LONG, "",
         "Value of 'device.event_script' is longer than 127 characters.\n"},
        {"a bad key after the script", replaced(ini_with({{"event_script", script}}), "mtu = 1400", "mtu = big"),
         CONFIG_NOT_INTEGER, "/etc/quib/event",
         "Can't parse param 'mtu' value 'big'. Is not a integer (dec or hex) number.\n"},
        {"no server section, the script before it", replaced(ini_with({{"event_script", script}}), "[server]", "[srv]"),
         CONFIG_NO_SECTION, "/etc/quib/event", "Section 'server' doesn't exists in config '{path}'.\n"},
        {"a bad name after the script", ini_with({{"event_script", script}, {"ifname", "a/b"}}), CONFIG_BAD_NAME,
         "/etc/quib/event",
         "Config 'device.ifname' value 'a/b' is not an interface name (at most 15 letters, digits, '-', '_' and '.').\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(c.text);
        LogMark mark;
        EXPECT_EQ(parse_app_config(path.c_str(), false), c.rc);
        EXPECT_STREQ(app_config.device_event_script, c.script);
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{with_path(c.error, path)});
    }
}

// A key with nothing after '=' on its line has the empty value, whatever
// the next line holds, and the rules for an empty value then apply: the
// admin login is both keys or neither, no event script runs, a text is "".
TEST_F(ConfigTest, EmptyValueBeforeAnotherKey)
{
    // Nothing stands between '=' and the argument, so the caller decides about blanks: " admin"
    // gives "user = admin", while "" ends the line right at the '='. That is the case under test,
    // with another key on the next line.
    auto admin = [&](const std::string &user, const std::string &password) {
        // The two login keys come before the admin section's last two keys.
        std::string section = replaced(std::string(webadmin_on), "log_level = debug\n",
                                       "user =" + user + "\npassword =" + password + "\nlog_level = debug\n");
        return base(section.c_str());
    };
    const struct {
        const char *what;
        std::string text;
        int rc;
        const char *admin_user, *admin_password, *script, *description, *network;
        const char *error;
    } cases[] = {
        {"empty password", admin(" admin", ""), CONFIG_BAD_ACCOUNT, "admin", "", "", "board in the hall", "demo",
         "Config 'webadmin.user' is set without 'webadmin.password': set both, or neither for no login.\n"},
        {"empty user", admin("", " pw"), CONFIG_BAD_ACCOUNT, "", "pw", "", "board in the hall", "demo",
         "Config 'webadmin.password' is set without 'webadmin.user': set both, or neither for no login.\n"},
        {"both empty, blanks after '='", admin(" \t", " "), 0, "", "", "", "board in the hall", "demo", nullptr},
        {"empty event script", replaced(base(), "[device]\n", "[device]\nevent_script =\n"), 0, "", "", "",
         "board in the hall", "demo", nullptr},
        {"empty description", replaced(base(), "description = board in the hall\n", "description =\n"), 0, "", "",
         "", "", "demo", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(c.text);
        LogMark mark;
        EXPECT_EQ(parse_app_config(path.c_str(), false), c.rc);
        // The half of the login that was given stays in the record even though the pair is
        // refused, so the return code, not an empty field, tells whether the login is usable.
        EXPECT_STREQ(app_config.webadmin_user, c.admin_user);
        EXPECT_STREQ(app_config.webadmin_password, c.admin_password);
        EXPECT_STREQ(app_config.device_event_script, c.script);
        EXPECT_STREQ(app_config.device_description, c.description);
        EXPECT_STREQ(app_config.device_network, c.network);
        std::vector<std::string> errors;
        // Four outcomes share these lines: a case with its own error, or an accepted load that
        // logs the missing webadmin section if its text has none and nothing otherwise.
        if (c.error)
            errors.push_back(c.error);
        else if (c.text.find("[webadmin]") == std::string::npos)
            errors.push_back(with_path("Section 'webadmin' doesn't exists in config '{path}'.\n", path));
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), errors);
    }
}

// A section meant for the account that the lookups by name do not reach is
// a settings error naming it, never a client left root without a word.
TEST_F(ConfigTest, ProcessSectionThatIsNotRead)
{
    const std::string uci_rule =
        " is not read: the account to run as comes only from the section named 'process' (config process "
        "'process', or config section 'process').\n";
    const std::string ini_rule =
        " is not read: the account to run as comes only from the section named 'process', the first '[process]' "
        "among the first 16 sections.\n";
    // Eleven empty sections after the five of base(webadmin_on) make sixteen, so the "[process]"
    // appended next is the seventeenth and out of the INI reader's reach.
    std::string sixteen;
    for (int i = 0; i < 11; i++)
        sixteen += "[extra" + std::to_string(i) + "]\n";
    const struct {
        const char *what;
        bool is_uci;
        // Appended after the webadmin section. The index in "@process[1]" counts sections of the
        // type, the named one included, and an unnamed section is refused even when it is empty.
        std::string tail;
        std::string error;
    } cases[] = {
        {"unnamed, the usual UCI form", true, "config process\n\toption user 'nobody'\n",
         "Config section @process[0] (config process, without a name)" + uci_rule},
        {"unnamed, after the named one", true,
         "config process 'process'\n\toption user 'nobody'\nconfig process\n\toption group 'nogroup'\n",
         "Config section @process[1] (config process, without a name)" + uci_rule},
        {"named otherwise", true, "config process 'main'\n\toption user 'nobody'\n",
         "Config section 'main' (config process 'main')" + uci_rule},
        {"unnamed and empty", true, "config process\n", "Config section @process[0] (config process, without a name)" + uci_rule},
        {"INI header in other case", false, "[Process]\nuser = nobody\n", "Config section [Process]" + ini_rule},
        {"INI header twice", false, "[process]\nuser = nobody\n[process]\ngroup = nogroup\n",
         "Config section [process]" + ini_rule},
        {"INI header past the sixteenth", false, sixteen + "[process]\nuser = nobody\n",
         "Config section [process]" + ini_rule},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Five sections before: server, device, keepalive, log, webadmin.
        std::string path = write((c.is_uci ? uci_text : base(webadmin_on)) + c.tail, "quib");
        LogMark mark;
        EXPECT_EQ(parse_app_config(path.c_str(), c.is_uci), CONFIG_NO_SECTION);
        // Nothing of the account is stored, not even where a proper 'process' section naming a
        // user comes first: the stray section is enough to refuse the settings.
        EXPECT_STREQ(app_config.process_user, "");
        EXPECT_EQ(app_config.process_uid, 0u);
        EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{c.error});
    }
}

TEST_F(ConfigTest, UciDirectLookups)
{
    std::string path = write("config section 's'\n\toption k ' a;b # c '\n", "pkg");
    char value[16] = "unchanged";
    LogMark mark;
    // Built as a string whose characters can be written to, since the lookup is passed as a plain
    // pointer to them. The same buffer serves the third call too, so the first one has to leave it
    // usable.
    std::string lookup = path + ".s.k";
    EXPECT_EQ(get_config_entry("s", "k", &lookup[0], value, sizeof(value), true), 0);
    EXPECT_STREQ(value, " a;b # c ");
    // A lookup that stops at the section resolves no option.
    StreamCapture err(stderr);
    std::string section_only = path + ".s";
    // The section exists, but the name holds no option. That is the code of a failed lookup, not
    // an empty value with success.
    EXPECT_EQ(get_config_entry("s", "", &section_only[0], value, sizeof(value), true), CONFIG_UCI_LOOKUP);
    // Takes what was printed to standard error without checking it; only the code matters for this
    // lookup.
    err.text();
    // Room for 3 characters and the NUL, while the value has 9. It is refused whole rather than
    // cut, so "old" is still there afterwards.
    char small[4] = "old";
    EXPECT_EQ(get_config_entry("s", "k", &lookup[0], small, sizeof(small), true), CONFIG_TOO_LONG);
    EXPECT_STREQ(small, "old");
    // Only the first call logs a value. The two blanks before "a;b" are the message's own and the
    // value's first one.
    EXPECT_EQ(mark.at(LOG_LEVEL_DEBUG), std::vector<std::string>{"config 's.k' string:  a;b # c \n"});
    EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), std::vector<std::string>{"Value of 's.k' is longer than 3 characters.\n"});
}

}  // namespace

// The account the client drops to, and the admin server's login, from either
// reader. Names are resolved while the settings load; root, and an account
// that does not exist, are settings errors; the admin password is never
// logged.
TEST_F(ConfigTest, ProcessAccountAndAdminLogin)
{
    const struct passwd *nobody = getpwnam("nobody");
    const struct group *nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup)
        GTEST_SKIP() << "this system has no user 'nobody' or group 'nogroup'";
    // The ids are copied at once, because getpwnam and getgrnam return pointers to storage that
    // later lookups, those of the loads included, may overwrite.
    const uint32_t nobody_uid = nobody->pw_uid, nobody_gid = nobody->pw_gid, nogroup_gid = nogroup->gr_gid;
    const struct group *root_group = getgrgid(0);
    // Group 0 doesn't have the same name on every system, so it is looked up. The name is kept in
    // a string that lives through the loop, because a case below stores its c_str().
    const std::string root_group_name = root_group ? root_group->gr_name : "root";
    using Keys = std::vector<UciKey>;
    const struct {
        const char *what;
        Keys keys;
        // A group without a user is a missing key (CONFIG_NO_KEY). A name that doesn't resolve, an
        // id of 0 and an incomplete or unusable admin login are CONFIG_BAD_ACCOUNT.
        int rc;
        const char *user;
        uint32_t uid, gid;
        const char *admin_user;
        const char *error;
    } cases[] = {
        {"left out", {}, 0, "", 0, 0, "", nullptr},
        {"user alone takes its own group", {{"process", "user", "nobody"}}, 0, "nobody", nobody_uid, nobody_gid, "",
         nullptr},
        {"user and group", {{"process", "user", "nobody"}, {"process", "group", "nogroup"}}, 0, "nobody", nobody_uid,
         nogroup_gid, "", nullptr},
        {"group alone", {{"process", "group", "nogroup"}}, CONFIG_NO_KEY, "", 0, 0, "",
         "Config 'process.group' is set without 'process.user'.\n"},
        {"no such user", {{"process", "user", "quib-no-such-user"}}, CONFIG_BAD_ACCOUNT, "", 0, 0, "",
         "Config 'process.user' value 'quib-no-such-user' is no user of this system.\n"},
        {"no such group", {{"process", "user", "nobody"}, {"process", "group", "quib-no-such-group"}},
         CONFIG_BAD_ACCOUNT, "", 0, 0, "", "Config 'process.group' value 'quib-no-such-group' is no group of this system.\n"},
        {"root", {{"process", "user", "root"}}, CONFIG_BAD_ACCOUNT, "", 0, 0, "",
         "Config 'process.user' names uid 0, which would keep root's rights.\n"},
        {"root's group", {{"process", "user", "nobody"}, {"process", "group", root_group_name.c_str()}},
         CONFIG_BAD_ACCOUNT, "", 0, 0, "", "Config 'process.group' names gid 0, which would keep root's rights.\n"},
        {"admin login", {{"webadmin", "user", "admin"}, {"webadmin", "password", "pw:with:colons"}}, 0, "", 0, 0,
         "admin", nullptr},
        {"admin user alone", {{"webadmin", "user", "admin"}}, CONFIG_BAD_ACCOUNT, "", 0, 0, "admin",
         "Config 'webadmin.user' is set without 'webadmin.password': set both, or neither for no login.\n"},
        {"admin password alone", {{"webadmin", "password", "pw:with:colons"}}, CONFIG_BAD_ACCOUNT, "", 0, 0, "",
         "Config 'webadmin.password' is set without 'webadmin.user': set both, or neither for no login.\n"},
        {"admin user with a colon", {{"webadmin", "user", "ad:min"}, {"webadmin", "password", "pw:with:colons"}},
         CONFIG_BAD_ACCOUNT, "", 0, 0, "ad:min",
         "Config 'webadmin.user' value 'ad:min' has a ':', which no HTTP login can carry.\n"},
    };
    for (bool is_uci : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (is_uci ? " (UCI)" : " (INI)"));
            // Both texts end in the webadmin section: its keys go there, the
            // process keys into a section of their own after it.
            std::string text = is_uci ? uci_text : base(webadmin_on);
            std::string process;
            for (const UciKey &k : c.keys) {
                std::string line = is_uci ? std::string("\toption ") + k.option + " '" + k.value + "'\n"
                                          : std::string(k.option) + " = " + k.value + "\n";
                (strcmp(k.section, "process") == 0 ? process : text) += line;
            }
            // The section is written only when a case has process keys, so the others also show
            // that a file without one leaves the account unset.
            if (!process.empty())
                text += (is_uci ? "config process 'process'\n" : "[process]\n") + process;
            std::string path = write(text, "quib");
            LogMark mark;
            EXPECT_EQ(parse_app_config(path.c_str(), is_uci), c.rc);
            // User, uid and gid are set together or not at all: with a valid user and an unknown
            // group the name stays empty and both ids stay 0.
            EXPECT_STREQ(app_config.process_user, c.user);
            EXPECT_EQ(app_config.process_uid, c.uid);
            EXPECT_EQ(app_config.process_gid, c.gid);
            // Differs from the account above: the admin user is stored even when the login is
            // refused, as with "ad:min".
            EXPECT_STREQ(app_config.webadmin_user, c.admin_user);
            std::vector<std::string> errors;
            if (c.error)
                errors.push_back(c.error);
            EXPECT_EQ(mark.at(LOG_LEVEL_ERROR), errors);
            // Covers the messages of every level, in refused loads too. The errors may name the
            // key 'webadmin.password', but its value must not appear.
            for (const logged_t &m : mark.since())
                EXPECT_EQ(m.text.find("pw:with"), std::string::npos) << m.text;
        }
    }
}
