#include "backend/backend.h"
#include "backend/backend_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log_test_support.h"
#include "tun/tun_internal.h"

namespace {

typedef std::vector<uint8_t> bytes;

// A datagram socket pair standing for the TUN device, each packet a datagram;
// fds[1] is the client's end (utun_fd). Buffers of 8 MiB both ways, so that
// whatever a test sends at once is queued whole.
void device_pair(int fds[2])
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    int size = 8 << 20;
    for (int i = 0; i < 2; i++) {
        setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

bytes frame(uint8_t kind, const std::string &payload)
{
    bytes f(4);
    len_to_network_bytes((uint32_t)payload.size() + 1, f.data());
    f.push_back(kind);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// g_client with a real connection object: one end of a bufferevent pair, whose
// other end shows what the client queued. utun_fd is a datagram socket standing
// for the TUN device, so written packets can be read back one per read.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_config.log_level = 0;
        app_config.webadmin_log_buf_limit = 1 << 20;
        base = event_base_new();
        ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
        bufferevent_enable(pair[1], EV_READ);
        memset(&g_client, 0, sizeof(g_client));
        g_client.base = base;
        backend_default(&g_client);
        g_client.bev = pair[0];
        g_client.established = true;
        ASSERT_NO_FATAL_FAILURE(device_pair(tun_pipe));
        utun_fd = tun_pipe[1];
    }
    void TearDown() override
    {
        if (pair[0] && g_client.bev != pair[0])
            bufferevent_free(pair[0]);  // made for the client but never handed to it
        backend_default(&g_client);     // frees the client's connection and timer
        bufferevent_free(pair[1]);
        event_base_free(base);
        close(tun_pipe[0]);
        close(tun_pipe[1]);
        utun_fd = -1;
    }

    // What the client has queued on its connection so far.
    bytes sent()
    {
        event_base_loop(base, EVLOOP_NONBLOCK);
        struct evbuffer *in = bufferevent_get_input(pair[1]);
        bytes out(evbuffer_get_length(in));
        evbuffer_remove(in, out.data(), out.size());
        return out;
    }
    // Packets written into the "TUN device", one entry per write.
    std::vector<std::string> packets()
    {
        std::vector<std::string> out;
        char buf[FRAME_BUF_SIZE];
        ssize_t n;
        while ((n = recv(tun_pipe[0], buf, sizeof(buf), 0)) >= 0)
            out.emplace_back(buf, (size_t)n);
        return out;
    }
    // Compares without printing megabytes of payload on a failure.
    static std::string summary(const std::vector<std::string> &v)
    {
        std::string s;
        for (const std::string &p : v)
            s += "[" + std::to_string(p.size()) + ":" + p.substr(0, 12) + "]";
        return s;
    }
    void feed(const bytes &b) { put_data_from_network(&g_client.recv_buf, b.data(), (uint32_t)b.size()); }

    struct event_base *base = nullptr;
    struct bufferevent *pair[2] = {nullptr, nullptr};
    int tun_pipe[2] = {-1, -1};
};

TEST_F(BackendTest, OutgoingFrames)
{
    bytes batch(5, 0xee);
    for (size_t n : {84, 0, 3}) {
        batch.resize(batch.size() + 5 + n, 'p');
        utun_recv(batch.data() + batch.size() - 5 - n, (uint32_t)n);
    }
    backend_send_frames(&g_client, batch.data() + 5, batch.size() - 5);
    bytes want = cat({{0, 0, 0, 0x55, 0}, bytes(84, 'p'), {0, 0, 0, 1, 0}, {0, 0, 0, 4, 0, 'p', 'p', 'p'}});
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(batch[4], 0xee);  // nothing written before the first header

    feed({0, 0, 0, 4, 4, 'a', 'b', 'c'});
    EXPECT_EQ(sent(), (bytes{0, 0, 0, 4, 5, 'a', 'b', 'c'}));

    g_client.bev = nullptr;  // not connected: dropped without a message
    LogMark mark;
    backend_send_frames(&g_client, batch.data() + 5, batch.size() - 5);
    EXPECT_TRUE(mark.texts().empty());
    g_client.bev = pair[0];
    EXPECT_TRUE(sent().empty());
}

// While the attempt is pending nothing may go ahead of the login, which is
// sent as the connection is established: packets the device has then are
// read and dropped, as while waiting, and not counted.
TEST_F(BackendTest, PacketsWhileConnectingAreDroppedUncounted)
{
    utun_set_sink(backend_tun_sink(&g_client));
    g_client.established = false;
    uint64_t tx = tun.tx_packets;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(tun_pipe[0], "early", 5, 0), 5);
    tun_read_cb(tun_pipe[1], EV_READ, NULL);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(tun.tx_packets, tx);
    char byte;
    EXPECT_EQ(recv(tun_pipe[1], &byte, 1, 0), -1);  // read, not left in the device

    g_client.established = true;
    ASSERT_EQ(send(tun_pipe[0], "late", 4, 0), 4);
    tun_read_cb(tun_pipe[1], EV_READ, NULL);
    EXPECT_EQ(sent(), frame(FRAME_DATA, "late"));
    EXPECT_EQ(tun.tx_packets, tx + 1);
    utun_set_sink(tun_sink_t{});
}

// A stream of frames of every kind, cut into two chunks at every byte: the
// same packets, replies and buffer state must come out of every split.
TEST_F(BackendTest, EverySplitOfAStream)
{
    bytes stream = cat({frame(FRAME_DATA, "first packet"), bytes{0, 0, 0, 0}, frame(FRAME_ECHO_REQUEST, "ping!"),
                        frame(FRAME_LOGIN, "ignored"), frame(77, "unknown"), frame(FRAME_DATA, ""),
                        frame(FRAME_DATA, std::string(300, 'x'))});
    std::vector<std::string> want_packets = {"first packet", "", std::string(300, 'x')};
    bytes want_reply = frame(FRAME_ECHO_REPLY, "ping!");
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        for (size_t third = cut; third <= stream.size(); third += 97) {
            feed(bytes(stream.begin(), stream.begin() + cut));
            feed(bytes(stream.begin() + cut, stream.begin() + third));
            feed(bytes(stream.begin() + third, stream.end()));
            ASSERT_EQ(packets(), want_packets) << "cut at " << cut << ", " << third;
            ASSERT_EQ(sent(), want_reply) << "cut at " << cut;
            ASSERT_EQ(g_client.recv_buf.offset, 0u);
        }
    }
}

TEST_F(BackendTest, FrameDeliveredOnceWhenItsLastByteArrives)
{
    bytes f = frame(FRAME_DATA, "abcdef");
    feed(bytes(f.begin(), f.begin() + 2));  // inside the length field
    EXPECT_EQ(g_client.recv_buf.offset, 2u);
    feed(bytes(f.begin() + 2, f.end() - 1));
    EXPECT_TRUE(packets().empty());
    feed(bytes(f.end() - 1, f.end()));
    EXPECT_EQ(packets(), std::vector<std::string>{"abcdef"});
    EXPECT_EQ(g_client.recv_buf.offset, 0u);

    feed({0, 0, 0, 0});
    EXPECT_EQ(last_logged().text, "client_frame, len is too small = 0\n");
    EXPECT_EQ(last_logged().level, LOG_LEVEL_DEBUG);
}

// The data frame has proved the connection, so its end is retried after the
// first delay whatever the count was.
TEST_F(BackendTest, ErrorFrameDropsTheRestAndReconnects)
{
    g_client.reconnect_count = 5;
    feed(cat({frame(FRAME_DATA, "before"), frame(FRAME_ERROR, "denied"), frame(FRAME_DATA, "after"),
              frame(FRAME_ECHO_REQUEST, "x")}));
    EXPECT_EQ(packets(), std::vector<std::string>{"before"});
    EXPECT_EQ(g_client.bev, nullptr);  // connection released
    pair[0] = nullptr;
    ASSERT_NE(g_client.reconnect_timer, nullptr);
    EXPECT_EQ(g_client.reconnect_count, 1u);
    EXPECT_EQ(g_client.recv_buf.offset, 0u);
    EXPECT_TRUE(log_holds("Remote error: denied\n"));
    EXPECT_EQ(last_logged().text, "Reconnect #0 in 2 sec!\n");
}

// What the link's watch was told, in order.
std::vector<std::string> told;
void record_change(void *, bool up) { told.push_back(up ? "up" : "down"); }
void ignore_change(void *, bool) {}
void record_refusal(void *) { told.push_back(std::string("refused: ") + g_client.last_error); }

// A connection proves itself by its first frame that is not an error frame
// and is told up once; down follows when a proved connection ends, by an
// error frame or otherwise, and never for one that had not proved itself:
// an error frame on that one is told as a refusal, with its text.
TEST_F(BackendTest, ConnectionProvesItselfByAFrameOtherThanAnError)
{
    backend_default(&g_client);  // each case gets a connection of its own
    pair[0] = nullptr;
    const struct {
        const char *what;
        bytes stream;
        std::vector<std::string> while_connected;  // told before the end
        std::vector<std::string> at_end;
    } cases[] = {
        {"an echo request", frame(FRAME_ECHO_REQUEST, "x"), {"up"}, {"up", "down"}},
        {"data frames", cat({frame(FRAME_DATA, "a"), frame(FRAME_DATA, "b")}), {"up"}, {"up", "down"}},
        {"a frame of a kind unknown", frame(0x7e, "?"), {"up"}, {"up", "down"}},
        {"an error frame first: the login refused", frame(FRAME_ERROR, "denied"), {"refused: Remote error: denied"},
         {"refused: Remote error: denied"}},
        {"data, then an error frame", cat({frame(FRAME_DATA, "a"), frame(FRAME_ERROR, "bye")}), {"up", "down"},
         {"up", "down"}},
        {"nothing", {}, {}, {}},
    };
    backend_set_watch({record_change, nullptr, record_refusal});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct bufferevent *ends[2];
        ASSERT_EQ(bufferevent_pair_new(base, 0, ends), 0);
        g_client.bev = ends[0];
        g_client.established = true;
        told.clear();
        feed(c.stream);
        EXPECT_EQ(told, c.while_connected);
        backend_default(&g_client);
        EXPECT_EQ(told, c.at_end);
        EXPECT_FALSE(g_client.proved);
        bufferevent_free(ends[1]);
    }
    backend_set_watch({ignore_change, nullptr, nullptr});
    packets();  // the data frames went to the device
}

// A login refused with an error frame, or a connection lost before it proved
// itself, is a failed attempt: the delays grow along the table as if the
// connections had never been made. A connection that proves itself brings
// the count back, so that its end is retried after the first delay.
TEST_F(BackendTest, OnlyAProvedConnectionResetsTheSchedule)
{
    backend_default(&g_client);
    pair[0] = nullptr;
    backend_connect(&g_client);  // as at start-up: #0 in 2 s
    std::vector<int> delays;
    for (int attempt = 0; attempt < 9; attempt++) {
        struct bufferevent *ends[2];
        ASSERT_EQ(bufferevent_pair_new(base, 0, ends), 0);
        backend_default(&g_client);
        g_client.bev = ends[0];
        g_client.established = true;
        bool proves = attempt == 8;
        if (proves)
            feed(frame(FRAME_ECHO_REQUEST, "x"));
        if (proves || attempt % 2 == 0)
            feed(frame(FRAME_ERROR, "denied"));
        else
            backend_event_cb(ends[0], BEV_EVENT_EOF | BEV_EVENT_READING, &g_client);
        ASSERT_EQ(g_client.bev, nullptr);
        bufferevent_free(ends[1]);
        std::string line = last_logged().text;
        int count = -1, delay = -1;
        ASSERT_EQ(sscanf(line.c_str(), "Reconnect #%d in %d sec!", &count, &delay), 2) << line;
        EXPECT_EQ(count, proves ? 0 : attempt + 1) << line;
        EXPECT_EQ(backend_next_attempt_in(&g_client), delay);
        delays.push_back(delay);
    }
    EXPECT_EQ(delays, (std::vector<int>{2, 2, 5, 5, 5, 5, 10, 10, 2}));
    EXPECT_EQ(g_client.reconnect_count, 1u);
}

// The buffer holds at most 131071 bytes: a frame of exactly that size still
// comes through, in any chunking, and bytes behind it are kept.
TEST_F(BackendTest, LargestFrameAndBytesBehindIt)
{
    std::string payload(FRAME_BUF_SIZE - 1 - 5, 'L');
    bytes big = frame(FRAME_DATA, payload);
    ASSERT_EQ(big.size(), 131071u);
    bytes head(big.begin(), big.begin() + 131000);
    feed(head);
    EXPECT_EQ(g_client.recv_buf.offset, 131000u);
    bytes rest = cat({bytes(big.begin() + 131000, big.end()), frame(FRAME_DATA, "tail")});
    feed(rest);  // 71 bytes complete the frame, the next frame follows in the same chunk
    EXPECT_EQ(summary(packets()), summary({payload, "tail"}));
    EXPECT_EQ(g_client.recv_buf.offset, 0u);

    // Several full-size frames in one chunk larger than the buffer.
    bytes many = cat({big, big, frame(FRAME_DATA, "end")});
    feed(many);
    EXPECT_EQ(summary(packets()), summary({payload, payload, "end"}));
}

TEST_F(BackendTest, FrameThatCanNeverFitDropsTheConnection)
{
    // 4 + L = 131072, and the largest length, whose sum needs more than 32 bits.
    const struct {
        uint32_t declared;
        const char *logged;
    } cases[] = {{131068u, "131072"}, {0xFFFFFFFFu, "4294967299"}};
    for (const auto &c : cases) {
        uint32_t declared = c.declared;
        g_client.bev = pair[0];
        g_client.reconnect_count = 0;
        bytes f(4);
        len_to_network_bytes(declared, f.data());
        f.push_back(0);
        feed(f);
        EXPECT_EQ(g_client.bev, nullptr) << declared;
        pair[0] = nullptr;  // released by the client
        EXPECT_EQ(g_client.recv_buf.offset, 0u);
        EXPECT_EQ(g_client.reconnect_count, 1u);
        std::string want = std::string("buf->offset + len is too big ") + c.logged + "!!!\n";
        EXPECT_TRUE(log_holds(want)) << want;
        bufferevent_free(pair[1]);
        ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
        bufferevent_enable(pair[1], EV_READ);
    }
}

// 1000 packets of mixed sizes (700 KiB), written to a datagram socket standing for the
// TUN device, go through the read event's batches to a socket with a small
// send buffer, whose peer drains now and then: sends come back partial, the
// queue fills past its bound and reading pauses and resumes. The peer must
// see every frame whole and in order, and no batch may take more than the
// bound.
TEST(BackendBatchSend, FramesStayInOrderWhenTheSocketFills)
{
    signal(SIGPIPE, SIG_IGN);
    int tun_fds[2];
    ASSERT_NO_FATAL_FAILURE(device_pair(tun_fds));
    utun_fd = tun_fds[1];
    struct event_base *base = event_base_new();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    memset(&g_client, 0, sizeof(g_client));
    g_client.base = base;
    g_client.bev = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(g_client.bev, NULL, backend_write_cb, NULL, &g_client);
    bufferevent_setwatermark(g_client.bev, EV_WRITE, LINK_QUEUE_LOW, 0);
    bufferevent_enable(g_client.bev, EV_READ | EV_WRITE);
    g_client.established = true;
    utun_set_sink(backend_tun_sink(&g_client));
    tun.paused = false;
    tun.read_event = event_new(base, tun_fds[1], EV_READ | EV_PERSIST, tun_read_cb, &tun);
    event_add(tun.read_event, NULL);

    bytes want;
    app_config.log_level = 0;
    for (int i = 0; i < 1000; i++) {
        std::string payload(1 + (i * 37) % 1400, (char)('a' + i % 26));
        payload[0] = (char)i;
        ASSERT_EQ(send(tun_fds[0], payload.data(), payload.size(), 0), (ssize_t)payload.size());
        bytes f = frame(FRAME_DATA, payload);
        want.insert(want.end(), f.begin(), f.end());
    }
    // One batch with an empty queue: 64 packets (under 64 KiB here), of which
    // the socket takes a part and the queue the rest.
    tun_read_cb(tun_fds[1], EV_READ, NULL);
    size_t first_batch = 0;
    for (int i = 0; i < TUN_BATCH_PACKETS; i++)
        first_batch += 5 + 1 + (i * 37) % 1400;
    EXPECT_GT(evbuffer_get_length(bufferevent_get_output(g_client.bev)), 0u);
    EXPECT_LT(first_batch, (size_t)TUN_BATCH_BYTES);

    bytes got;
    char buf[65536];
    bool paused = false;
    for (int round = 0; round < 2000 && got.size() < want.size(); round++) {
        event_base_loop(base, EVLOOP_NONBLOCK);
        paused = paused || tun.paused;
        // Drained only every tenth round, so that the queue reaches its bound.
        if (round % 10 != 9)
            continue;
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(paused);
    event_free(tun.read_event);
    tun.read_event = NULL;
    tun.paused = false;
    bufferevent_free(g_client.bev);
    g_client.bev = NULL;
    close(sv[1]);
    event_base_free(base);
    close(tun_fds[0]);
    close(tun_fds[1]);
    utun_fd = -1;
}

// A batch stops at TUN_BATCH_PACKETS packets or at the first packet that
// reaches TUN_BATCH_BYTES, whichever comes first, and leaves the rest in the
// device for the next report.
TEST(BackendBatchSend, BatchBounds)
{
    struct Case { size_t packet; int sent; int first_batch; } cases[] = {
        {20, 100, TUN_BATCH_PACKETS},
        {1400, 100, (TUN_BATCH_BYTES + 1404) / 1405},
        {20, 10, 10},
    };
    app_config.log_level = 0;
    for (const Case &c : cases) {
        int tun_fds[2];
        ASSERT_NO_FATAL_FAILURE(device_pair(tun_fds));
        struct event_base *base = event_base_new();
        struct bufferevent *pair[2];
        ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
        memset(&g_client, 0, sizeof(g_client));
        g_client.base = base;
        g_client.bev = pair[0];
        // A pair has no socket: the direct send fails and every batch is queued.
        g_client.established = true;
        utun_set_sink(backend_tun_sink(&g_client));
        for (int i = 0; i < c.sent; i++) {
            std::string payload(c.packet, (char)i);
            ASSERT_EQ(send(tun_fds[0], payload.data(), payload.size(), 0), (ssize_t)payload.size());
        }
        tun_read_cb(tun_fds[1], EV_READ, NULL);
        struct evbuffer *out = bufferevent_get_output(pair[0]);
        EXPECT_EQ(evbuffer_get_length(out), (size_t)c.first_batch * (c.packet + 5)) << c.packet;
        // The next packet in the device is the first one not taken.
        char next = 0;
        if (c.sent > c.first_batch) {
            EXPECT_EQ(recv(tun_fds[1], &next, 1, MSG_TRUNC), (ssize_t)c.packet);
            EXPECT_EQ(next, (char)c.first_batch) << c.packet;
        } else {
            EXPECT_EQ(recv(tun_fds[1], &next, 1, 0), -1);  // read until empty
        }
        g_client.bev = NULL;
        bufferevent_free(pair[0]);
        bufferevent_free(pair[1]);
        event_base_free(base);
        close(tun_fds[0]);
        close(tun_fds[1]);
    }
}

// The link reads the socket itself, a bounded number of reads per wake-up: a
// stream far larger than those reads must come through whole, in order, with
// frames cut anywhere.
TEST(BackendDirectRead, LargeStreamArrivesWhole)
{
    signal(SIGPIPE, SIG_IGN);  // a broken stream drops the connection under our writes
    struct event_base *base = event_base_new();
    int sv[2], tun_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_NO_FATAL_FAILURE(device_pair(tun_fds));
    utun_fd = tun_fds[1];
    app_config.log_level = 0;
    memset(&g_client, 0, sizeof(g_client));
    g_client.base = base;
    backend_default(&g_client);
    g_client.bev = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
    backend_start_reading(&g_client);

    std::vector<std::string> want;
    bytes stream;
    for (int i = 0; i < 600; i++) {
        std::string payload(1 + (i * 131) % 1500, (char)('A' + i % 26));
        payload[0] = (char)i;
        want.push_back(payload);
        bytes f = frame(FRAME_DATA, payload);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<std::string> got;
    size_t written = 0;
    char buf[2048];
    for (int round = 0; round < 10000 && got.size() < want.size() && g_client.bev; round++) {
        if (written < stream.size()) {
            ssize_t n = write(sv[1], stream.data() + written, stream.size() - written);
            if (n > 0)
                written += (size_t)n;
        }
        event_base_loop(base, EVLOOP_NONBLOCK);
        ssize_t n;
        while ((n = recv(tun_fds[0], buf, sizeof(buf), 0)) >= 0)
            got.emplace_back(buf, (size_t)n);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    backend_default(&g_client);
    close(sv[1]);
    close(tun_fds[0]);
    close(tun_fds[1]);
    utun_fd = -1;
    event_base_free(base);
}

TEST(BackendSchedule, DelayTable)
{
    struct { uint32_t from, to; int delay; } table[] = {
        {0, 2, 2}, {3, 6, 5}, {7, 13, 10}, {14, 20, 30}, {21, 34, 60}, {35, 69, 180}, {70, 1000, 600},
    };
    for (const auto &row : table)
        for (uint32_t n = row.from; n <= row.to; n++)
            EXPECT_EQ(backend_reconnect_delay(n), row.delay) << n;
    EXPECT_EQ(backend_reconnect_delay(0xFFFFFFFFu), 600);
}

// A spread of 20 keeps every delay within 20 % of the table's, and its draws
// cover that whole range, not a corner of it; the ends are reached exactly.
// Without a spread the table's delay stands to the millisecond.
TEST(BackendSchedule, SpreadMovesEachDelayWithinItsShare)
{
    EXPECT_EQ(backend_spread_delay_ms(2, 20, 0), 1600u);
    EXPECT_EQ(backend_spread_delay_ms(2, 20, 0xFFFFFFFFu), 2400u);
    EXPECT_EQ(backend_spread_delay_ms(600, 50, 0xFFFFFFFFu), 900000u);
    EXPECT_EQ(backend_spread_delay_ms(5, 0, 0x12345678u), 5000u);
    for (int delay : {2, 600}) {
        SCOPED_TRACE(delay);
        const uint32_t low = delay * 800, high = delay * 1200;
        int bins[10] = {0};
        for (int i = 0; i < 1000; i++) {
            uint32_t ms = backend_spread_delay_ms(delay, 20, backend_random_draw());
            ASSERT_GE(ms, low);
            ASSERT_LE(ms, high);
            bins[std::min<uint32_t>(9, (ms - low) * 10 / (high - low))]++;
        }
        for (int n : bins)
            EXPECT_GE(n, 50);  // a tenth of the range each, 100 expected
    }
}

// The delay that the link arms and tells: with a spread, the "Reconnect"
// line's seconds and /status's figure are those of the timer, not the table.
TEST(BackendSchedule, SpreadDelayIsTheOneArmedAndTold)
{
    app_config.log_level = 0;
    app_config.server_reconnect_spread = 50;
    struct event_base *base = event_base_new();
    memset(&g_client, 0, sizeof(g_client));
    g_client.base = base;
    g_client.reconnect_count = 70;  // 600 s, moved by up to 300 s
    std::vector<long long> seen;
    for (int i = 0; i < 20; i++) {
        g_client.reconnect_count = 70;
        backend_connect(&g_client);
        long long ms = backend_next_attempt_in_ms(&g_client);
        int count = -1, secs = -1;
        ASSERT_EQ(sscanf(last_logged().text.c_str(), "Reconnect #%d in %d sec!", &count, &secs), 2);
        EXPECT_EQ(count, 70);
        EXPECT_LE(std::llabs(ms - secs * 1000LL), 520) << ms;  // rounded to the second, 20 ms of slack
        EXPECT_GE(ms, 299900);
        EXPECT_LE(ms, 900000);
        seen.push_back(ms / 1000);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_GT(seen.back() - seen.front(), 60) << "20 draws of 300..900 s all within a minute";
    app_config.server_reconnect_spread = 0;
    backend_default(&g_client);
    event_base_free(base);
}

TEST(BackendLogin, Document)
{
    memset(&app_config, 0, sizeof(app_config));
    char doc[10240];
    int n = backend_login_document(doc, sizeof(doc));
    const char empty[] = "{\n    \"user_id\": \"\",\n    \"password\": \"\",\n    \"network\": \"\",\n"
                         "    \"ip\": \"\",\n    \"description\": \"\"\n}";
    EXPECT_EQ(n, 97);
    EXPECT_EQ(std::string(doc, (size_t)n), empty);

    strcpy(app_config.server_user, "alice");
    strcpy(app_config.server_password, "pa\"ss\\word\n\x01");
    strcpy(app_config.device_network, "lab");
    strcpy(app_config.device_ip, "10.8.3.7");
    strcpy(app_config.device_description, "board \t#1");
    n = backend_login_document(doc, sizeof(doc));
    const char escaped[] = "{\n    \"user_id\": \"alice\",\n    \"password\": \"pa\\\"ss\\\\word\\n\\u0001\",\n"
                           "    \"network\": \"lab\",\n    \"ip\": \"10.8.3.7\",\n    \"description\": \"board \\t#1\"\n}";
    EXPECT_EQ(std::string(doc, (size_t)n), escaped);

    // The longest settings, every character escaped six-fold, still fit.
    memset(app_config.device_description, 1, sizeof(app_config.device_description) - 1);
    for (char *field : {app_config.server_user, app_config.server_password, app_config.device_network,
                        app_config.device_ip})
        memset(field, 2, 127);
    n = backend_login_document(doc, sizeof(doc));
    EXPECT_EQ(n, 97 + 6 * (4 * 127 + 1023));
    EXPECT_EQ(backend_login_document(doc, 200), -1);
}

}  // namespace
