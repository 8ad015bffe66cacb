#include "core/helpers.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "log/log_test_support.h"

namespace {

class HelpersTest : public ::testing::Test {
protected:
    // Runs before each TEST_F and writes to the global app_config. A test that reads the log back
    // through LogMark needs this fixture; the plain TEST cases below go without it.
    void SetUp() override
    {
        app_config.log_level = 0;  // keep stdout quiet; the buffer still gets everything
        app_config.webadmin_log_buf_limit = 1 << 20;
    }
};

TEST_F(HelpersTest, TrimCases)
{
    // Each input has to fit buf with its NUL, 32 bytes in all, since strcpy does not check.
    struct Case { const char *in, *trimmed; } cases[] = {
        {"   ", ""}, {"\tab\n", "ab"}, {"ab", "ab"}, {"  a b  ", "a b"}, {"", ""}, {"\n\nx", "x"},
    };
    for (const Case &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        char *p = trimwhitespace(buf);
        EXPECT_STREQ(p, c.trimmed) << "trimwhitespace of '" << c.in << "'";
        // Copied afresh, so that str_trim gets the untrimmed text whatever trimwhitespace did to
        // the buffer. The two differ in where the result lies: trimwhitespace returns a pointer
        // into the buffer, str_trim leaves the text at its start.
        strcpy(buf, c.in);
        str_trim(buf);
        EXPECT_STREQ(buf, c.trimmed) << "str_trim of '" << c.in << "'";
    }
    char blanks[] = "   ";
    EXPECT_EQ(trimwhitespace(blanks), blanks + 3);  // points at the terminating NUL
}

TEST_F(HelpersTest, RunCmdLogsEveryNonBlankLine)
{
    LogMark tail;
    EXPECT_EQ(run_cmd("printf ' one \\n\\n  \\ntwo\\n'"), 0);
    // The doubled backslashes reach the shell as \n, and its printf makes the line breaks, so the
    // logged command still shows them unexpanded. Of the four output lines, ' one ' is logged
    // trimmed and the empty and the blank one are dropped.
    std::vector<std::string> want = {"try to exec: 'printf ' one \\n\\n  \\ntwo\\n''\n", "one\n", "two\n"};
    EXPECT_EQ(tail.take(), want);

    EXPECT_EQ(run_cmd("true"), 0);
    EXPECT_EQ(tail.take().size(), 1u);  // only the try-to-exec line

    // The shell exits with 127 here, yet the result is 0: the return value does not carry the
    // command's exit status.
    EXPECT_EQ(run_cmd("no_such_command_xyz"), 0);  // the shell runs; its error is the output
    std::vector<std::string> lines = tail.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("not found"), std::string::npos) << lines[1];

    EXPECT_EQ(run_cmd("ls /no_such_dir_xyz"), 0);  // stderr is joined
    EXPECT_NE(tail.take().back().find("/no_such_dir_xyz"), std::string::npos);
}

TEST_F(HelpersTest, RunCmdSplitsLongLinesAndRefusesLongCommands)
{
    LogMark tail;
    // 2000 characters without a line feed come out as two log lines, 1022 + 978, each given a
    // newline of its own; lines[0] is the try-to-exec line.
    EXPECT_EQ(run_cmd("head -c 2000 /dev/zero | tr '\\0' x"), 0);
    std::vector<std::string> lines = tail.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 1022u + 1);
    EXPECT_EQ(lines[2].size(), 978u + 1);

    // "echo " takes 5 characters, so the command is exactly RUN_CMD_MAX long, the longest
    // accepted. Its output is expected back as one line, which holds only while RUN_CMD_MAX - 5 is
    // at most the 1022 characters of one piece.
    std::string longest = "echo " + std::string(RUN_CMD_MAX - 5, 'a');
    EXPECT_EQ(run_cmd(longest.c_str()), 0);
    EXPECT_EQ(tail.take().back(), std::string(RUN_CMD_MAX - 5, 'a') + "\n");
    std::string too_long = longest + "b";
    EXPECT_EQ(run_cmd(too_long.c_str()), -1);
    lines = tail.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(last_logged().level, LOG_LEVEL_ERROR);
}

TEST_F(HelpersTest, CompileRegexReportsErrors)
{
    regex_t re;
    ASSERT_EQ(compile_regex(&re, "^A+$"), 1);
    EXPECT_EQ(regexec(&re, "x\naaa\n", 0, NULL, 0), 0);  // case ignored, ^ matches after a line feed
    regfree(&re);
    testing::internal::CaptureStdout();
    EXPECT_EQ(compile_regex(&re, "(unclosed"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the start is compared, because the reason after it is the regex library's own wording.
    EXPECT_EQ(out.rfind("Regex error compiling '(unclosed': ", 0), 0u) << out;
}

TEST_F(HelpersTest, SmallUtilities)
{
    struct { const char *text, *prefix; bool want; } prefixes[] = {
        {"abc", "ab", true}, {"ab", "ab", true}, {"a", "ab", false}, {"xab", "ab", false}, {"", "", true},
    };
    for (const auto &c : prefixes)
        EXPECT_EQ(starts_with(c.text, c.prefix), c.want) << c.text << " / " << c.prefix;

    uint16_t one = 1;
    EXPECT_EQ(is_little_endian(), *(uint8_t *)&one == 1);

    struct timeval tv;
    gettimeofday(&tv, NULL);
    uint64_t ms = current_time_millis();
    uint64_t expect = (uint64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    // The reference time is taken first, so the helper can't be behind it; the upper bound leaves
    // a second for a slow machine.
    EXPECT_GE(ms, expect);
    EXPECT_LT(ms, expect + 1000);

    testing::internal::CaptureStdout();
    print_hex_uint64(0x0102030405060708ull);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              is_little_endian() ? "08 07 06 05 04 03 02 01\n" : "01 02 03 04 05 06 07 08\n");
}

// The device address as the interface is set up from it: the numbers, not
// the text, so a written-out zero gives the same addresses as without.
// server.host's names: blanks, tabs and commas in any run apart them; a
// name that does not fit is refused, never cut.
TEST(HostList, NamesApartByBlanksAndCommas)
{
    const struct {
        const char *list;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {" ,\t, ", {}},
        {"backend.example", {"backend.example"}},
        {" a.example,b.example  10.0.0.1\t,c ", {"a.example", "b.example", "10.0.0.1", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(host_list_count(c.list), c.names.size());
        char name[32];
        for (uint32_t i = 0; i < c.names.size(); i++) {
            ASSERT_TRUE(host_list_name(c.list, i, name, sizeof(name)));
            EXPECT_EQ(name, c.names[i]);
        }
        EXPECT_FALSE(host_list_name(c.list, (uint32_t)c.names.size(), name, sizeof(name)));
        EXPECT_STREQ(name, "");
    }
    char small[4];
    EXPECT_FALSE(host_list_name("abcd efg", 0, small, sizeof(small)));
    EXPECT_TRUE(host_list_name("abcd efg", 1, small, sizeof(small)));
    EXPECT_STREQ(small, "efg");
}

// The device address as the interface is set up from it: the numbers, not
// the text, so a written-out zero gives the same addresses as without.
TEST(DeviceIp, ParsedAndTheTunnelsTwoEnds)
{
    // Leading zeros are read as decimal, so "010" is 10 and not octal 8, but a fourth digit is
    // refused, as in "0010". The peer is the local address with its last number replaced by 254.
    const struct {
        const char *text;
        bool ok;
        const char *local, *peer;
    } cases[] = {
        {"10.77.0.7", true, "10.77.0.7", "10.77.0.254"},
        {"010.077.000.007", true, "10.77.0.7", "10.77.0.254"},
        {"255.255.255.255", true, "255.255.255.255", "255.255.255.254"},
        {"10.77.0", false, "", ""},
        {"10.77.0.256", false, "", ""},
        {"10.77.0.7.1", false, "", ""},
        {"10.77.0.7x", false, "", ""},
        {"-1.77.0.7", false, "", ""},
        {"", false, "", ""},
        {"0.0.0.0", true, "0.0.0.0", "0.0.0.254"},
        {"10. 8.3.7", false, "", ""},
        {" 10.8.3.7", false, "", ""},
        {"10.8.3.7 ", false, "", ""},
        {"10.+8.3.7", false, "", ""},
        {"-0.8.3.7", false, "", ""},
        {"10..8.3", false, "", ""},
        {".10.8.3.7", false, "", ""},
        {"10.8.3.", false, "", ""},
        {"0010.8.3.7", false, "", ""},
        {"0x0a.8.3.7", false, "", ""},
        {"10.8.3.7\n", false, "", ""},
    };
    for (const auto &c : cases) {
        int ip[4];
        // An ASSERT, since after a wrong answer ip might hold nothing usable for tunnel_addresses.
        ASSERT_EQ(parse_device_ip(c.text, ip), c.ok) << c.text;
        if (!c.ok)
            continue;
        char local[IPV4_TEXT_MAX], peer[IPV4_TEXT_MAX];
        tunnel_addresses(ip, local, peer);
        EXPECT_STREQ(local, c.local) << c.text;
        EXPECT_STREQ(peer, c.peer) << c.text;
    }
}

TEST_F(HelpersTest, PrefixedNumbersAndWords)
{
    uint64_t u64 = 0;
    EXPECT_TRUE(get_uint64("rx=123456789012 tx=5", "rx=", &u64));
    EXPECT_EQ(u64, 123456789012ull);
    uint16_t u16 = 0;
    // 65537 is 65536 + 1, so 16 bits keep 1; the 32-bit case below does the same with 4294967297,
    // which is 2^32 + 1. Neither counts as a failure.
    EXPECT_TRUE(get_uint16("TX=65537", "tx=", &u16));  // case ignored, low bits kept
    EXPECT_EQ(u16, 1);
    // Starts at 7 to show that a failed match leaves the output untouched.
    uint8_t u8 = 7;
    EXPECT_FALSE(get_uint8("rx=abc", "rx=", &u8));
    EXPECT_EQ(u8, 7);
    uint32_t u32 = 0;
    EXPECT_TRUE(get_uint32("id:4294967297", "id:", &u32));
    EXPECT_EQ(u32, 1u);

    char word[8];
    // Goes in as the most characters to store, without the NUL, and comes back as the number
    // stored. It is therefore one less than word's size, and is set again before the next call. A
    // longer word is cut and still counts as found: "abcdef" with 3 gives "abc".
    size_t len = 7;
    EXPECT_TRUE(get_str("name=eth-0_a rest", "name=", word, &len));
    EXPECT_STREQ(word, "eth-0_a");
    EXPECT_EQ(len, 7u);
    len = 3;
    EXPECT_TRUE(get_str("name=abcdef", "name=", word, &len));
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(len, 3u);
    EXPECT_FALSE(get_str("nothing here", "name=", word, &len));

    LogMark tail;
    testing::internal::CaptureStdout();
    // The prefix becomes part of a regular expression, so a lone "(" is an unclosed group and
    // fails to compile.
    EXPECT_FALSE(get_uint64("x", "(", &u64));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tail.take().back(), "get_uint64 compile_regex error\n");
}

}  // namespace

namespace {

TEST(JsonEscape, QuotesControlsAndInvalidUtf8)
{
    const struct {
        std::string text, want;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        {"tab\there\nline\r", "tab\\there\\nline\\r"},
        {"\b\f\v", "\\b\\f\\u000b"},
        {std::string("nul\0in", 6), "nul\\u0000in"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff byte", "bad \\ufffd byte"},
        {"cut \xe2\x82", "cut \\ufffd\\ufffd"},           // a sequence cut at the end
        {"\xc0\xaf overlong", "\\ufffd\\ufffd overlong"},  // overlong '/'
        {"\xed\xa0\x80 surrogate", "\\ufffd\\ufffd\\ufffd surrogate"},
        {"\xf4\x90\x80\x80 too high", "\\ufffd\\ufffd\\ufffd\\ufffd too high"},
        {"\xe2\x28\xa1 bad second", "\\ufffd(\\ufffd bad second"},
    };
    for (const auto &c : cases) {
        char out[128];
        int n = json_escape(out, sizeof(out), c.text.data(), c.text.size());
        // A failure's -1 cast to size_t would be a huge length, so it is compared as an empty
        // string instead.
        EXPECT_EQ(std::string(out, n < 0 ? 0 : (size_t)n), c.want) << c.text;
        EXPECT_EQ(n, (int)c.want.size()) << c.text;
    }
    // Room for the text and its NUL, and one byte less.
    char out[8];
    EXPECT_EQ(json_escape(out, 5, "a\"b", 3), 4);
    EXPECT_STREQ(out, "a\\\"b");
    EXPECT_EQ(json_escape(out, 4, "a\"b", 3), -1);
    EXPECT_EQ(json_escape(out, 6, "\x01", 1), -1);
    EXPECT_EQ(json_escape(out, 0, "", 0), -1);
}

TEST(BootClock, MovesWithTimeAndCountsTheProcessUptime)
{
    note_process_start();
    uint64_t before = boot_clock_millis();
    EXPECT_GT(before, 0u);
    EXPECT_EQ(process_uptime_secs(), 0u);
    usleep(30000);
    uint64_t after = boot_clock_millis();
    // Two readings rounded to 10 ms can show less than the 30 ms slept, hence the low bound.
    EXPECT_GE(after, before + 10);  // /proc/uptime counts hundredths
    EXPECT_LT(after, before + 2000);
}

}  // namespace

// One line a second: the lines in between are counted, and the next one that
// passes is told how many; a clock set back does not hold lines up.
TEST(Throttle, OneLineASecondWithTheCountHeld)
{
    log_throttle_t t = {};
    int held = -1;
    EXPECT_TRUE(throttle_pass(&t, &held));
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(throttle_pass(&t, &held));
    EXPECT_FALSE(throttle_pass(&t, &held));
    // Moving the stored time stands in for waiting, which keeps the test quick and exact.
    t.last_ms -= 1000;  // as if a second had gone by
    EXPECT_TRUE(throttle_pass(&t, &held));
    EXPECT_EQ(held, 2);
    EXPECT_FALSE(throttle_pass(&t, &held));
    t.last_ms += 3600 * 1000;  // the clock was set back an hour
    EXPECT_TRUE(throttle_pass(&t, &held));
    // 1 and not 3: the count began again when the previous line passed.
    EXPECT_EQ(held, 1);
}
