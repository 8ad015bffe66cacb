/*
 * Checks frame building and assembly, IPv4 header handling, login documents, the users file and
 * control lines. The frame tests push bytes through a libevent buffer into frames_take, with
 * collect as the handler that stores what it is given. frame_bytes makes their input with
 * frame_add, so they rest on BuildsLengthKindPayload, which compares that output with bytes
 * written by hand. The other tests are tables: a row holds an input and the expected results.
 * Outputs that a failure must leave alone are preset, so an unwanted write shows.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "control.h"
#include "frames.h"
#include "login.h"
#include "tun.h"

namespace {

// The payload is an owned copy, because frames_take drains the frame from the buffer once the
// handler returns.
struct seen_frame {
    uint8_t kind;
    std::string payload;
};

struct collector {
    std::vector<seen_frame> frames;
    size_t stop_after = 0;  // 0: never stop
};

// The frame is recorded before the count is tested, so with stop_after 1 the first frame is kept
// and the call returns 1.
int collect(void *arg, uint8_t kind, const uint8_t *payload, uint32_t n)
{
    collector *c = static_cast<collector *>(arg);
    c->frames.push_back({kind, std::string(reinterpret_cast<const char *>(payload), n)});
    return c->stop_after != 0 && c->frames.size() >= c->stop_after;
}

std::string frame_bytes(uint8_t kind, const std::string &payload)
{
    evbuffer *buf = evbuffer_new();
    EXPECT_EQ(frame_add(buf, kind, payload.data(), static_cast<uint32_t>(payload.size())), 0);
    std::string out(evbuffer_get_length(buf), '\0');
    evbuffer_remove(buf, &out[0], out.size());
    evbuffer_free(buf);
    return out;
}

TEST(Frames, BuildsLengthKindPayload)
{
    // The length counts the kind byte and the payload, 1 + 3 = 4, and the whole frame has 8 bytes.
    // The explicit size keeps the leading zeros. The literal is split because a, b and c are hex
    // digits that the escape before them would take in.
    EXPECT_EQ(frame_bytes(FRAME_ECHO_REQUEST, "abc"), std::string("\0\0\0\x04\x04" "abc", 8));
    EXPECT_EQ(frame_bytes(FRAME_ERROR, ""), std::string("\0\0\0\x01\x06", 5));

    // The client cannot hold a frame of more than 131071 bytes.
    evbuffer *buf = evbuffer_new();
    std::string largest(FRAME_MAX_OUT_PAYLOAD, 'x');
    EXPECT_EQ(frame_add(buf, FRAME_DATA, largest.data(), FRAME_MAX_OUT_PAYLOAD), 0);
    EXPECT_EQ(evbuffer_get_length(buf), 131071u);
    // frame_add tests n before it touches payload or buffer, so the string may be shorter than n
    // here and the buffer keeps its length.
    EXPECT_EQ(frame_add(buf, FRAME_DATA, largest.data(), FRAME_MAX_OUT_PAYLOAD + 1), -1);
    EXPECT_EQ(evbuffer_get_length(buf), 131071u);
    evbuffer_free(buf);
}

// A stream of three frames, with a length-0 frame between them, fed in two
// chunks cut at every byte, must give the same frames exactly once.
TEST(Frames, EverySplitOfAStreamGivesTheSameFrames)
{
    std::string packet(84, '\0');
    // Steps of 7 give 84 different bytes, among them zero and values above 127, so a lost or moved
    // byte shows.
    for (size_t i = 0; i < packet.size(); i++)
        packet[i] = static_cast<char>(i * 7);
    const std::string stream = frame_bytes(FRAME_ECHO_REPLY, "abc") + std::string(4, '\0') +
                               frame_bytes(FRAME_DATA, packet) + frame_bytes(FRAME_LOGIN, "{}");
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        SCOPED_TRACE(cut);
        evbuffer *in = evbuffer_new();
        collector c;
        uint32_t bad_len = 0;
        evbuffer_add(in, stream.data(), cut);
        // A frame cut short has to wait in the buffer: at cut 10 the first 8 bytes are delivered
        // and 2 bytes of the length-0 frame stay for the next call.
        ASSERT_EQ(frames_take(in, 65536, collect, &c, &bad_len), FRAMES_OK);
        evbuffer_add(in, stream.data() + cut, stream.size() - cut);
        ASSERT_EQ(frames_take(in, 65536, collect, &c, &bad_len), FRAMES_OK);
        // An assertion, because the lines below index three frames. The length-0 frame must not be
        // among them.
        ASSERT_EQ(c.frames.size(), 3u);
        EXPECT_EQ(c.frames[0].kind, FRAME_ECHO_REPLY);
        EXPECT_EQ(c.frames[0].payload, "abc");
        EXPECT_EQ(c.frames[1].kind, FRAME_DATA);
        EXPECT_EQ(c.frames[1].payload, packet);
        EXPECT_EQ(c.frames[2].kind, FRAME_LOGIN);
        EXPECT_EQ(c.frames[2].payload, "{}");
        EXPECT_EQ(evbuffer_get_length(in), 0u);
        evbuffer_free(in);
    }
}

TEST(Frames, StopLeavesTheRestAndTooLongConsumesNothing)
{
    evbuffer *in = evbuffer_new();
    const std::string two = frame_bytes(FRAME_LOGIN, "x") + frame_bytes(FRAME_DATA, "yz");
    evbuffer_add(in, two.data(), two.size());
    collector c;
    c.stop_after = 1;
    uint32_t bad_len = 0;
    EXPECT_EQ(frames_take(in, 65536, collect, &c, &bad_len), FRAMES_STOPPED);
    EXPECT_EQ(c.frames.size(), 1u);
    // The first frame, 6 bytes, is drained although the handler stopped on it; the 7 bytes of the
    // second remain.
    EXPECT_EQ(evbuffer_get_length(in), frame_bytes(FRAME_DATA, "yz").size());
    evbuffer_free(in);

    // The limit itself is a frame; one byte more is refused before the
    // frame's bytes have arrived, and stays in the buffer.
    struct { std::string bytes; int rc; uint32_t bad_len; size_t left; } cases[] = {
        {frame_bytes(FRAME_DATA, std::string(9, 'p')), FRAMES_OK, 0, 0},
        {std::string("\0\0\0\x0b\x00", 5), FRAMES_TOO_LONG, 11, 5},
        {std::string("\xff\xff\xff\xff", 4), FRAMES_TOO_LONG, 0xffffffffu, 4},
    };
    // With max_len 10 the first row declares 1 + 9 = 10 and is taken, all 14 bytes of it. The
    // second declares 11 and is refused with 5 bytes held. The third must be compared as unsigned,
    // or it would pass as -1.
    for (const auto &tc : cases) {
        in = evbuffer_new();
        evbuffer_add(in, tc.bytes.data(), tc.bytes.size());
        collector none;
        bad_len = 0;
        EXPECT_EQ(frames_take(in, 10, collect, &none, &bad_len), tc.rc);
        EXPECT_EQ(bad_len, tc.bad_len);
        EXPECT_EQ(evbuffer_get_length(in), tc.left);
        evbuffer_free(in);
    }
}

TEST(Ipv4, DestinationOnlyFromAWholeHeader)
{
    // The first byte holds the version and the header length in 4-byte words: 0x45 is IPv4 with 5
    // * 4 = 20 bytes, 0x46 has 24.
    uint8_t plain[20] = {0x45};
    plain[16] = 10, plain[17] = 8, plain[18] = 0, plain[19] = 7;
    uint8_t with_options[24] = {0x46};
    with_options[16] = 192, with_options[17] = 168, with_options[18] = 1, with_options[19] = 2;
    uint8_t v6[40] = {0x60};
    // 4 * 4 = 16 bytes is less than the smallest IPv4 header, so this is refused although 20 bytes
    // are there.
    uint8_t short_ihl[20] = {0x44};
    struct { const uint8_t *packet; uint32_t n; int rc; uint32_t dst; } cases[] = {
        {plain, 20, 0, 0x0a080007u},
        {plain, 19, -1, 0},
        {with_options, 24, 0, 0xc0a80102u},
        {with_options, 23, -1, 0},  // options reach past the end
        {v6, 40, -1, 0},
        {short_ihl, 20, -1, 0},
    };
    for (const auto &tc : cases) {
        uint32_t dst = 0;
        EXPECT_EQ(ipv4_destination(tc.packet, tc.n, &dst), tc.rc);
        EXPECT_EQ(dst, tc.dst);
    }
}

// Packets whose checksums were computed elsewhere (a TCP segment with 13
// bytes of payload, a UDP datagram of 5), then spoilt one byte at a time.
TEST(Ipv4, ChecksumsOfHeaderAndSegment)
{
    const std::vector<uint8_t> tcp = {
        0x45, 0x00, 0x00, 0x35, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0x08, 0xdf, 0x0a, 0x4d, 0x00, 0x07, 0x0a, 0x4d,
        0x00, 0xfe, 0x9c, 0x40, 0x14, 0x51, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x50, 0x18, 0x01, 0xf5,
        0x86, 0x4b, 0x00, 0x00, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c, 0x20, 0x77, 0x6f, 0x72, 0x6c, 0x64, 0x21};
    const std::vector<uint8_t> udp = {0x45, 0x00, 0x00, 0x21, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x11, 0x08,
                                      0xe8, 0x0a, 0x4d, 0x00, 0x07, 0x0a, 0x4d, 0x00, 0xfe, 0x9c, 0x40,
                                      0x23, 0x8c, 0x00, 0x0d, 0x00, 0xa2, 0x61, 0x62, 0x63, 0x64, 0x65};
    // Takes the packet by value, so tcp and udp are not altered. One flipped bit always changes a
    // ones' complement sum.
    auto spoilt = [](std::vector<uint8_t> p, size_t at) {
        p[at] ^= 0x01;
        return p;
    };
    std::vector<uint8_t> udp_without = udp;
    // The UDP checksum sits 6 bytes into the UDP header, at 20 + 6. Zero there means that the
    // sender computed none.
    udp_without[26] = udp_without[27] = 0;
    std::vector<uint8_t> fragment = tcp;  // more fragments, the header's checksum mended
    fragment[6] = 0x20;
    // Byte 6 went from 0x40 to 0x20, which lowers the header's sum by 0x2000. The checksum is the
    // complement of the sum, so it rises by as much: 0x08df becomes 0x28df.
    fragment[10] = 0x28;
    const struct {
        const char *what;
        std::vector<uint8_t> packet;
        bool ok;
    } cases[] = {
        {"TCP", tcp, true},
        {"UDP", udp, true},
        {"the last byte of the TCP payload", spoilt(tcp, tcp.size() - 1), false},
        {"the TCP checksum", spoilt(tcp, 37), false},
        {"the source address", spoilt(tcp, 12), false},
        {"the IPv4 header checksum", spoilt(tcp, 10), false},
        {"a UDP payload byte", spoilt(udp, 30), false},
        {"UDP without a checksum", udp_without, true},
        {"a fragment's payload is not checked", spoilt(fragment, 40), true},
    };
    // Offset 40 is the first payload byte after two 20-byte headers. A fragment holds only part of
    // its segment, so the TCP sum can't be checked from it and only the IPv4 header counts.
    for (const auto &c : cases)
        EXPECT_EQ(ipv4_checksums_ok(c.packet.data(), (uint32_t)c.packet.size()), c.ok) << c.what;
}

users_t test_users()
{
    users_t users;
    users.list = {{"alice", "secret"}, {"bob", "two words"}};
    return users;
}

TEST(Login, ParseAndCheck)
{
    const users_t users = test_users();
    const uint32_t network = 0x0a080000u;
    // Hosts 1 to 253 of the /24 are taken, so .253 passes while .0, .254 and .255 do not. An
    // escaped quote must count as part of the id or password, not end it.
    struct { const char *doc; int rc; uint32_t ip; } cases[] = {
        {"{\n    \"user_id\": \"alice\",\n    \"password\": \"secret\",\n    \"network\": \"10.8.0.0\",\n"
         "    \"ip\": \"10.8.0.7\",\n    \"description\": \"board\"\n}", LOGIN_OK, 0x0a080007u},
        {R"({"user_id":"bob","password":"two words","ip":"10.8.0.253"})", LOGIN_OK, 0x0a0800fdu},
        {R"({"user_id":"al\"ice","password":"secret","ip":"10.8.0.7"})", LOGIN_UNKNOWN_USER, 0},
        {R"({"user_id":"alice","password":"secre","ip":"10.8.0.7"})", LOGIN_WRONG_PASSWORD, 0},
        {R"({"user_id":"alice","password":"secret\"","ip":"10.8.0.7"})", LOGIN_WRONG_PASSWORD, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.7x"})", LOGIN_BAD_IP, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.07"})", LOGIN_BAD_IP, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.7\u0000"})", LOGIN_BAD_IP, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.1.7"})", LOGIN_IP_OUTSIDE, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.0"})", LOGIN_IP_OUTSIDE, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.254"})", LOGIN_IP_OUTSIDE, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.255"})", LOGIN_IP_OUTSIDE, 0},
        {R"({"user_id":"alice","password":"secret"})", LOGIN_BAD_MEMBER, 0},
        {R"({"user_id":7,"password":"secret","ip":"10.8.0.7"})", LOGIN_BAD_MEMBER, 0},
        {R"({"user_id":"alice","password":"secret","ip":"10.8.0.7","description":null})", LOGIN_BAD_MEMBER, 0},
        {R"(["alice","secret"])", LOGIN_NOT_JSON, 0},
        // The unescaped quote of a client that does not escape its values.
        {"{\"user_id\": \"alice\", \"password\": \"se\"cret\", \"ip\": \"10.8.0.7\"}", LOGIN_NOT_JSON, 0},
        {"", LOGIN_NOT_JSON, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.doc);
        login_t login;
        uint32_t ip = 0;
        int rc = login_parse(reinterpret_cast<const uint8_t *>(tc.doc), static_cast<uint32_t>(strlen(tc.doc)), &login);
        if (rc == LOGIN_OK)
            rc = login_check(&login, &users, network, &ip);
        EXPECT_EQ(rc, tc.rc);
        EXPECT_EQ(ip, tc.ip);
    }
}

TEST(Users, FileFormat)
{
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/quib_users_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct { const char *text; int rc; int bad_line; std::vector<user_t> users; } cases[] = {
        {"# comment\n\nalice secret\n  bob\t two words  \r\n", USERS_OK, 0,
         {{"alice", "secret"}, {"bob", "two words"}}},
        {"alice secret\ncarol\n", USERS_SYNTAX, 2, {}},
        {"alice secret\nalice other\n", USERS_DUPLICATE, 2, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        FILE *f = fopen(path, "w");
        fputs(tc.text, f);
        fclose(f);
        users_t users;
        // Shows both outcomes: a good file must replace this entry, a bad one must leave it even
        // when valid lines came before the bad one.
        users.list = {{"old", "kept on failure"}};
        int bad_line = -1;
        EXPECT_EQ(users_load(path, &users, &bad_line), tc.rc);
        EXPECT_EQ(bad_line, tc.bad_line);
        const std::vector<user_t> &want = tc.rc == USERS_OK ? tc.users : std::vector<user_t>{{"old", "kept on failure"}};
        ASSERT_EQ(users.list.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(users.list[i].id, want[i].id);
            EXPECT_EQ(users.list[i].password, want[i].password);
        }
    }
    unlink(path);
    users_t users;
    int bad_line = -1;
    EXPECT_EQ(users_load(path, &users, &bad_line), USERS_OPEN);
}

TEST(Control, ParseLines)
{
    // Blanks around the line and a trailing carriage return are not part of the text. An echo
    // without payload gets the text "echo", while an error without text is CONTROL_MISSING.
    struct { const char *line; int rc; control_kind_t kind; const char *target; const char *text; } cases[] = {
        {"error 10.8.0.7 maintenance at noon\r", CONTROL_OK, CONTROL_ERROR, "10.8.0.7", "maintenance at noon"},
        {"  error all  bye ", CONTROL_OK, CONTROL_ERROR, "all", "bye"},
        {"echo 10.8.0.7 hello", CONTROL_OK, CONTROL_ECHO, "10.8.0.7", "hello"},
        {"echo 10.8.0.7", CONTROL_OK, CONTROL_ECHO, "10.8.0.7", "echo"},
        {"list", CONTROL_OK, CONTROL_LIST, nullptr, nullptr},
        {"error 10.8.0.7", CONTROL_MISSING, CONTROL_ERROR, "10.8.0.7", ""},
        {"echo", CONTROL_MISSING, CONTROL_ECHO, nullptr, nullptr},
        {"pause 10.8.0.7", CONTROL_OK, CONTROL_PAUSE, "10.8.0.7", nullptr},
        {"resume all ", CONTROL_OK, CONTROL_RESUME, "all", nullptr},
        {"pause", CONTROL_MISSING, CONTROL_PAUSE, nullptr, nullptr},
        {"kick 10.8.0.7", CONTROL_UNKNOWN, CONTROL_NONE, nullptr, nullptr},
        {"   ", CONTROL_EMPTY, CONTROL_NONE, nullptr, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        // A writable copy, since control_parse works in place. cmd points into it, so it has to
        // last until the checks below are done.
        std::string line = tc.line;
        control_cmd_t cmd;
        EXPECT_EQ(control_parse(&line[0], &cmd), tc.rc);
        if (tc.rc == CONTROL_OK) {
            EXPECT_EQ(cmd.kind, tc.kind);
            // EXPECT_STREQ takes two null pointers as equal but null and an empty string as
            // different, so list must leave target and text NULL.
            EXPECT_STREQ(cmd.target, tc.target);
            EXPECT_STREQ(cmd.text, tc.text);
        }
    }
}

}  // namespace
