// The connection's life on real sockets: options on connect, attempts that
// fail, and what each event of the connection does.
#include "backend/backend.h"
#include "backend/backend_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/helpers.h"
#include "log/log_test_support.h"

#ifndef TCP_USER_TIMEOUT
#define TCP_USER_TIMEOUT 18
#endif

namespace {

typedef std::vector<std::string> lines;

// A bound loopback TCP socket, listening (with that backlog) or not;
// address() is where it is bound.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening, int backlog = 4, uint32_t address = INADDR_LOOPBACK, uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        memset(&addr_, 0, sizeof(addr_));
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(address);
        addr_.sin_port = htons(port);
        socklen_t len = sizeof(addr_);
        if (bind(fd_, (struct sockaddr *)&addr_, len) != 0 || getsockname(fd_, (struct sockaddr *)&addr_, &len) != 0 ||
            (listening && listen(fd_, backlog) != 0))
            ADD_FAILURE() << "loopback socket: " << strerror(errno);
    }
    ~LoopbackSocket() { close(fd_); }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    int fd() const { return fd_; }
    uint16_t port() const { return ntohs(addr_.sin_port); }
    const struct sockaddr_in &address() const { return addr_; }

private:
    int fd_;
    struct sockaddr_in addr_;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        app_config.log_level = 0;
        strcpy(app_config.server_host, "127.0.0.1");
        app_config.keepalive_idle = 7;
        app_config.keepalive_interval = 3;
        app_config.keepalive_count = 4;
        base = event_base_new();
        memset(&g_client, 0, sizeof(g_client));
        g_client.base = base;
        backend_default(&g_client);
    }
    void TearDown() override
    {
        backend_default(&g_client);
        event_base_free(base);
    }
    // Runs the loop until done() holds, for two seconds at most.
    template <typename Done> bool run_until(Done done)
    {
        for (int round = 0; round < 200 && !done(); round++) {
            struct timeval tick = {0, 10000};
            event_base_loopexit(base, &tick);
            event_base_dispatch(base);
        }
        return done();
    }
    // What the attempt left behind once it failed: no connection, the next
    // attempt pending after the schedule's first delay.
    void expect_waiting(const std::string &last_error)
    {
        EXPECT_EQ(g_client.bev, nullptr);
        EXPECT_EQ(backend_state(&g_client), LINK_WAITING);
        ASSERT_NE(g_client.reconnect_timer, nullptr);
        EXPECT_TRUE(event_pending(g_client.reconnect_timer, EV_TIMEOUT, NULL));
        EXPECT_EQ(backend_next_attempt_in(&g_client), 2);
        EXPECT_EQ(std::string(g_client.last_error), last_error);
    }

    LogBufLimit limit{1 << 20};
    struct event_base *base = nullptr;
};

// In the order they are set, with the values the settings above give
// (the user time-out is the silence limit, 7 + 3 * 4 s, in milliseconds).
const struct {
    int level, option;
    const char *names;  // level and option as logged
    int value;
} socket_options[] = {
    {SOL_SOCKET, SO_KEEPALIVE, "SOL_SOCKET SO_KEEPALIVE", 1},
    {IPPROTO_IP, IP_MTU_DISCOVER, "IPPROTO_IP IP_MTU_DISCOVER", IP_PMTUDISC_DONT},
    {IPPROTO_TCP, TCP_KEEPIDLE, "IPPROTO_TCP TCP_KEEPIDLE", 7},
    {IPPROTO_TCP, TCP_KEEPINTVL, "IPPROTO_TCP TCP_KEEPINTVL", 3},
    {IPPROTO_TCP, TCP_KEEPCNT, "IPPROTO_TCP TCP_KEEPCNT", 4},
    {IPPROTO_TCP, TCP_NODELAY, "IPPROTO_TCP TCP_NODELAY", 1},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, "IPPROTO_TCP TCP_USER_TIMEOUT", 19000},
};

std::string option_line(int fd, const char *names, int value)
{
    return "set socket fd '" + std::to_string(fd) + "' " + names + " " + std::to_string(value) + "\n";
}

// A connection to a loopback listener: every option is set, logged in
// order, and reads back from the socket; then the login goes out. The socket
// is close-on-exec: a program the client starts must not hold it open.
TEST_F(LinkTest, ConnectSetsTheSocketOptionsInOrder)
{
    LoopbackSocket listener(true);
    app_config.server_port = listener.port();
    LogMark mark;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return g_client.established || !g_client.bev; }));
    ASSERT_EQ(backend_state(&g_client), LINK_CONNECTED);
    int fd = bufferevent_getfd(g_client.bev);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    lines want = {"Connecting to 127.0.0.1:" + std::to_string(listener.port()) + "!\n",
                  "backend_event_cb BEV_EVENT_CONNECTED\n"};
    for (const auto &o : socket_options) {
        want.push_back(option_line(fd, o.names, o.value));
        int got = -1;
        socklen_t len = sizeof(got);
        ASSERT_EQ(getsockopt(fd, o.level, o.option, &got, &len), 0) << o.names;
        EXPECT_EQ(got != 0, o.value != 0) << o.names;  // SO_KEEPALIVE and TCP_NODELAY read back as any non-zero
        if (o.option != SO_KEEPALIVE && o.option != TCP_NODELAY) {
            EXPECT_EQ(got, o.value) << o.names;
        }
    }
    want.push_back("Connected!\n");
    want.push_back("Send login to server\n");
    EXPECT_EQ(mark.texts(), want);
    EXPECT_EQ(g_client.reconnect_count, 0u);
}

// A backend that says nothing after the login has not refused it: the
// connection counts as proved LINK_PROOF_SECS after it was made, and its
// end is told as down.
TEST_F(LinkTest, SilentConnectionProvesItselfAfterItsTime)
{
    static std::vector<std::string> told;
    told.clear();
    backend_set_watch({[](void *, bool up) { told.push_back(up ? "up" : "down"); }, nullptr, nullptr});
    LoopbackSocket listener(true);
    app_config.server_port = listener.port();
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return g_client.established || !g_client.bev; }));
    uint64_t connected_ms = boot_clock_millis();
    EXPECT_TRUE(told.empty());
    for (int round = 0; round < 400 && told.empty(); round++) {
        struct timeval tick = {0, 10000};
        event_base_loopexit(base, &tick);
        event_base_dispatch(base);
    }
    uint64_t took = boot_clock_millis() - connected_ms;
    EXPECT_EQ(told, std::vector<std::string>{"up"});
    EXPECT_GE(took + 20, LINK_PROOF_SECS * 1000u);  // the clock reads hundredths
    EXPECT_LE(took, LINK_PROOF_SECS * 1000u + 500);
    EXPECT_TRUE(g_client.proved);
    backend_default(&g_client);
    EXPECT_EQ(told, (std::vector<std::string>{"up", "down"}));
    backend_set_watch({[](void *, bool) {}, nullptr, nullptr});
}

// An option the socket refuses costs an ERROR line before its DEBUG line
// and nothing else: a stream socket of another family takes only the
// SOL_SOCKET one.
TEST_F(LinkTest, RefusedOptionsAreLoggedAndPassedOver)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    g_client.bev = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
    LogMark mark;
    backend_connected(&g_client);
    lines want;
    for (const auto &o : socket_options) {
        if (o.level != SOL_SOCKET)
            want.push_back(std::string("Can't set ") + (strchr(o.names, ' ') + 1) + " option\n");
        want.push_back(option_line(sv[0], o.names, o.value));
    }
    want.push_back("Connected!\n");
    want.push_back("Send login to server\n");
    EXPECT_EQ(mark.texts(), want);
    EXPECT_EQ(mark.at(LOG_LEVEL_ERROR).size(), 6u);
    EXPECT_EQ(backend_state(&g_client), LINK_CONNECTED);
    close(sv[1]);
}

// TCP to a broadcast address fails in the connect call itself, refused by
// the local stack. libevent 2.0 runs the error event inside that call,
// which keeps the system's reason and has gone on to the next attempt by
// the time the call returns; 2.1 leaves the event out, and the bare failure
// is what is known. Either way one attempt is left pending, counted once.
TEST_F(LinkTest, ConnectCallThatFailsSchedulesOneAttempt)
{
    const bool event_in_call = event_get_version_number() < 0x02010000;
    strcpy(app_config.server_host, "255.255.255.255");
    app_config.server_port = 5000;
    LogMark mark;
    backend_connect_timer_cb(-1, 0, &g_client);
    lines want = {"Connecting to 255.255.255.255:5000!\n"};
    if (event_in_call)
        want.insert(want.end(), {"backend_event_cb BEV_EVENT_ERROR\n", "backend_error: Network is unreachable\n",
                                 "Reconnect #0 in 2 sec!\n"});
    want.push_back("Can't connect\n");
    if (!event_in_call)
        want.push_back("Reconnect #0 in 2 sec!\n");
    EXPECT_EQ(mark.texts(), want);
    EXPECT_EQ(g_client.reconnect_count, 1u);
    expect_waiting(event_in_call ? "backend_error: Network is unreachable" : "Can't connect");
}

// A peer that refuses the connection is heard of in the loop, with the
// system's reason.
TEST_F(LinkTest, RefusedAttemptSchedulesTheNext)
{
    LoopbackSocket closed(false);
    app_config.server_port = closed.port();
    LogMark mark;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return !g_client.bev; }));
    lines want = {"Connecting to 127.0.0.1:" + std::to_string(closed.port()) + "!\n",
                  "backend_event_cb BEV_EVENT_ERROR\n", "backend_error: Connection refused\n",
                  "Reconnect #0 in 2 sec!\n"};
    EXPECT_EQ(mark.texts(), want);
    EXPECT_EQ(g_client.reconnect_count, 1u);
    expect_waiting("backend_error: Connection refused");
}

// The first of end of stream, error and time-out in that order decides, and
// any of them ends the connection; a time-out names itself only while
// connecting. Connected alone starts the session, anything else is logged.
TEST_F(LinkTest, EventFlagsInOrderOfPrecedence)
{
    app_config.server_port = 5000;
    const short all = BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT | BEV_EVENT_CONNECTED;
    const struct {
        short what;
        bool established;
        lines want;  // the first lines logged
        bool dropped;
    } cases[] = {
        // The end of the stream has no errno of its own: whatever errno holds
        // is no reason.
        {all | BEV_EVENT_READING, true,
         {"backend_event_cb BEV_EVENT_EOF\n", "backend_error: Connection closed by the backend\n"}, true},
        {all & ~BEV_EVENT_EOF, true,
         {"backend_event_cb BEV_EVENT_ERROR\n", "backend_error: Connection reset by peer\n"}, true},
        {BEV_EVENT_TIMEOUT | BEV_EVENT_CONNECTED, false,
         {"backend_event_cb BEV_EVENT_TIMEOUT\n", "Connecting to 127.0.0.1:5000 timed out after 19 s\n",
          "backend_error: Connection timed out\n"},
         true},
        {BEV_EVENT_TIMEOUT | BEV_EVENT_WRITING, true,
         {"backend_event_cb BEV_EVENT_TIMEOUT\n", "backend_error: Connection timed out\n"}, true},
        {BEV_EVENT_CONNECTED | BEV_EVENT_READING, false, {"backend_event_cb BEV_EVENT_CONNECTED\n"}, false},
        {BEV_EVENT_READING | BEV_EVENT_WRITING, true, {"backend_event_cb 3\n"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        backend_default(&g_client);
        g_client.reconnect_count = 0;
        g_client.bev = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
        g_client.established = c.established;
        LogMark mark;
        errno = ECONNRESET;
        backend_event_cb(g_client.bev, c.what, &g_client);
        lines got = mark.texts();
        got.resize(std::min(got.size(), c.want.size()));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(g_client.bev == nullptr, c.dropped);
        if (c.dropped) {
            std::string last = c.want.back();
            expect_waiting(last.substr(0, last.size() - 1));
        } else {
            EXPECT_EQ(backend_state(&g_client), LINK_CONNECTED);
        }
        close(sv[1]);
    }
}

// The end of a connection as the link reads it from the socket: a backend
// that closes ends the stream, one that resets is an error, and either drops
// the connection into the next attempt.
TEST_F(LinkTest, ReadingFindsTheConnectionsEnd)
{
    const struct {
        const char *what;
        bool reset;
        const char *error;
    } cases[] = {
        {"closed", false, "backend_error: Connection closed by the backend"},
        {"reset", true, "backend_error: Connection reset by peer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackSocket listener(true);
        app_config.server_port = listener.port();
        backend_default(&g_client);
        g_client.reconnect_count = 0;
        backend_connect_timer_cb(-1, 0, &g_client);
        ASSERT_TRUE(run_until([] { return g_client.established || !g_client.bev; }));
        ASSERT_EQ(backend_state(&g_client), LINK_CONNECTED);
        int peer = accept(listener.fd(), NULL, NULL);
        ASSERT_GE(peer, 0);
        // The login is read first: a close with unread data resets.
        char login[4096];
        while (recv(peer, login, sizeof(login), MSG_DONTWAIT) > 0) {
        }
        if (c.reset) {
            struct linger at_once = {1, 0};
            ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &at_once, sizeof(at_once)), 0);
        }
        LogMark mark;
        close(peer);
        ASSERT_TRUE(run_until([] { return !g_client.bev; }));
        lines got = mark.texts();
        EXPECT_NE(std::find(got.begin(), got.end(), std::string(c.error) + "\n"), got.end());
        expect_waiting(c.error);
    }
}

// A listener whose accept queue is full drops the SYNs of new connections,
// so an attempt on it stays unanswered. A frame queued on the connecting link
// in every turn of the loop, as steady traffic from the device does, must not
// hold off the attempt's time-out (idle + interval * count = 1 s here).
TEST_F(LinkTest, UnansweredAttemptTimesOutUnderSteadyTraffic)
{
    LoopbackSocket listener(true, 0);
    int fillers[2];
    for (int &f : fillers) {
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (const struct sockaddr *)&listener.address(), sizeof(listener.address()));
    }
    usleep(100000);  // the first is queued, the second's SYN dropped
    app_config.server_port = listener.port();
    app_config.keepalive_idle = 1;
    app_config.keepalive_interval = 0;
    app_config.keepalive_count = 0;

    static struct event *traffic;  // re-added by itself, every turn
    traffic = event_new(
        base, -1, 0,
        [](evutil_socket_t, short, void *) {
            if (!g_client.bev)
                return;
            static const uint8_t frame[] = {0, 0, 0, 5, FRAME_DATA, 0x45, 0, 0, 20};
            backend_send_frames(&g_client, frame, sizeof(frame));
            struct timeval now = {0, 0};
            event_add(traffic, &now);
        },
        NULL);
    LogMark mark;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_EQ(backend_state(&g_client), LINK_CONNECTING);
    struct timeval now = {0, 0};
    event_add(traffic, &now);
    uint64_t began = boot_clock_millis();
    for (int round = 0; round < 300 && g_client.bev; round++) {
        struct timeval tick = {0, 10000};
        event_base_loopexit(base, &tick);
        event_base_dispatch(base);
    }
    uint64_t took = boot_clock_millis() - began;
    event_free(traffic);
    for (int f : fillers)
        close(f);

    lines want = {"Connecting to 127.0.0.1:" + std::to_string(app_config.server_port) + "!\n",
                  "backend_event_cb BEV_EVENT_TIMEOUT\n",
                  "Connecting to 127.0.0.1:" + std::to_string(app_config.server_port) + " timed out after 1 s\n",
                  "backend_error: Connection timed out\n", "Reconnect #0 in 2 sec!\n"};
    EXPECT_EQ(mark.texts(), want);
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 1800u);
    expect_waiting("backend_error: Connection timed out");
}

// Two servers, the first refusing: the round goes on to the second at once,
// without a delay, and that is the server in use. Once the connection there
// has proved itself and dropped, the next round starts with it; a round in
// which every server refuses is one failed attempt.
TEST_F(LinkTest, RoundOfServersGoesOnToTheNext)
{
    LoopbackSocket second(true, 4, INADDR_LOOPBACK + 1);  // 127.0.0.2; nobody on 127.0.0.1 at its port
    app_config.server_port = second.port();
    strcpy(app_config.server_host, "127.0.0.1, 127.0.0.2");
    const std::string port = std::to_string(second.port());
    LogMark mark;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return g_client.established; }));
    lines want = {"Connecting to 127.0.0.1:" + port + "!\n", "backend_event_cb BEV_EVENT_ERROR\n",
                  "backend_error: Connection refused\n", "Connecting to 127.0.0.2:" + port + "!\n",
                  "backend_event_cb BEV_EVENT_CONNECTED\n"};
    lines got = mark.texts();
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string &l) { return l.find("set socket") == 0; }),
              got.end());
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want);
    EXPECT_STREQ(backend_server_name(&g_client), "127.0.0.2");
    char address[IPV4_TEXT_MAX] = "";
    EXPECT_TRUE(backend_server_address(&g_client, address));
    EXPECT_STREQ(address, "127.0.0.2");
    EXPECT_EQ(g_client.reconnect_count, 0u);

    backend_note_proof(&g_client);
    backend_error(&g_client, "Connection reset by peer");
    EXPECT_EQ(last_logged().text, "Reconnect #0 in 2 sec!\n");
    EXPECT_FALSE(backend_server_address(&g_client, address));
    LogMark again;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return g_client.established; }));
    EXPECT_EQ(again.texts().at(0), "Connecting to 127.0.0.2:" + port + "!\n");

    // Both refuse: one failed attempt for the round, and the next round
    // starts again with the name this one started with.
    backend_default(&g_client);
    LoopbackSocket closed(false);
    app_config.server_port = closed.port();
    strcpy(app_config.server_host, "127.0.0.2 127.0.0.1");
    g_client.server_index = 0;
    g_client.reconnect_count = 4;
    LogMark round;
    backend_connect_timer_cb(-1, 0, &g_client);
    ASSERT_TRUE(run_until([] { return g_client.reconnect_timer != nullptr; }));
    std::vector<std::string> info = round.at(LOG_LEVEL_INFO);
    const std::string closed_port = std::to_string(closed.port());
    EXPECT_EQ(info, (lines{"Connecting to 127.0.0.2:" + closed_port + "!\n", "Connecting to 127.0.0.1:" + closed_port + "!\n",
                           "Reconnect #4 in 5 sec!\n"}));
    EXPECT_EQ(g_client.server_index, 0u);
    EXPECT_EQ(std::string(g_client.last_error), "backend_error: Connection refused");
}

}  // namespace
