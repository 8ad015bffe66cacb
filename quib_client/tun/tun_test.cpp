#include "tun/tun.h"
#include "tun/tun_internal.h"

#include <errno.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "frame_format.h"
#include "log/log_test_support.h"
#include "tests/support/seccomp.h"
#include "tun/offload.h"

namespace {

// utun_fd is one end of a datagram socket pair standing for the device.
class TunDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
        utun_fd = fds[1];
        app_config.webadmin_log_buf_limit = 1 << 20;
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        utun_fd = -1;
    }
    int fds[2];
};

// 10.1.2.3 -> 10.1.2.254, 20 bytes: the smallest IPv4 header.
const uint8_t packet20[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 10, 1, 2, 3, 10, 1, 2, 254};

TEST_F(TunDumpTest, HexDumpAboveLevelFour)
{
    struct Case { uint32_t level; uint32_t len; const char *want; } cases[] = {
        {5, 20, "45 00 00 14 00 00 00 00 40 01 00 00 0a 01 02 03 \n0a 01 02 fe \n"},
        {6, 16, "45 00 00 14 00 00 00 00 40 01 00 00 0a 01 02 03 \n"},
        {5, 0, "\n"},
        {4, 20, ""},
        {3, 20, ""},
    };
    for (const Case &c : cases) {
        app_config.log_level = c.level;
        testing::internal::CaptureStdout();
        utun_send(packet20, c.len);
        std::string out = testing::internal::GetCapturedStdout();
        // Lines of the logger itself (TRACE at level 5+) carry a prefix; the dump does not.
        std::string dump;
        for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
            if (out[pos] != '[')
                dump += out.substr(pos, nl + 1 - pos);
        EXPECT_EQ(dump, c.want) << "level " << c.level << " len " << c.len;
        char got[64];
        EXPECT_EQ(recv(fds[0], got, sizeof(got), 0), (ssize_t)c.len);  // written once, whole
    }
}

TEST_F(TunDumpTest, AddressLines)
{
    app_config.log_level = 4;  // address lines reach the buffer, not stdout
    LogMark mark;
    testing::internal::CaptureStdout();
    utun_send(packet20, 20);
    uint8_t frame[5 + 20];
    memcpy(frame + 5, packet20, 20);
    utun_recv(frame, 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> want = {
        "to tun packet (20 bytes): 10.1.2.3 ----> 10.1.2.254\n",
        "          src: 50462986\n",
        "from tun packet (20 bytes): 10.1.2.3 ----> 10.1.2.254\n",
    };
    ASSERT_EQ(mark.texts(), want);
    EXPECT_EQ(mark.since()[0].level, LOG_LEVEL_TRACE);

    app_config.log_level = 3;
    mark = LogMark();
    utun_send(packet20, 20);
    EXPECT_TRUE(mark.texts().empty());
}

TEST_F(TunDumpTest, ShortPacketsNeverReadPastTheEnd)
{
    app_config.log_level = 4;
    // A heap copy of exactly len bytes lets ASan catch any read beyond it.
    for (uint32_t len : {0u, 12u, 15u, 16u, 19u}) {
        std::vector<uint8_t> copy(packet20, packet20 + len);
        uint8_t *exact = len ? copy.data() : nullptr;
        std::vector<uint8_t> frame(5 + len);
        memcpy(frame.data() + 5, packet20, len);
        LogMark mark;
        utun_send(exact ? exact : packet20, len);
        utun_recv(frame.data(), len);
        std::vector<std::string> lines = mark.texts();
        ASSERT_EQ(lines.size(), 3u) << len;
        std::string src = len >= 16 ? "10.1.2.3" : "?";
        EXPECT_EQ(lines[0], "to tun packet (" + std::to_string(len) + " bytes): " + src + " ----> ?\n");
        EXPECT_EQ(lines[1], len >= 16 ? "          src: 50462986\n" : "          src: 0\n");
        EXPECT_EQ(lines[2], "from tun packet (" + std::to_string(len) + " bytes): " + src + " ----> ?\n");
        char got[64];
        recv(fds[0], got, sizeof(got), 0);
    }
}

// A sink that records each batch it is handed and answers as told.
struct RecordingSink {
    bool ready;      // what can_take_more answers
    bool connected;  // what send_frames answers
    int asked;
    std::vector<std::string> batches;
};

bool recording_ready(void *arg)
{
    RecordingSink *sink = (RecordingSink *)arg;
    sink->asked++;
    return sink->ready;
}

bool recording_take(void *arg, const uint8_t *frames, size_t len)
{
    RecordingSink *sink = (RecordingSink *)arg;
    sink->batches.emplace_back((const char *)frames, len);
    return sink->connected;
}

uint32_t be_len(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}

bool dropping_ready(void *) { return true; }
bool dropping_take(void *, const uint8_t *, size_t) { return false; }

// The read event of a device whose packets are written to fds[0].
class TunReadTest : public TunDumpTest {
protected:
    void SetUp() override
    {
        TunDumpTest::SetUp();
        app_config.log_level = 0;
        base = event_base_new();
        tun.read_event = event_new(base, fds[1], EV_READ | EV_PERSIST, tun_read_cb, &tun);
        event_add(tun.read_event, NULL);
        tun.paused = false;
    }
    void TearDown() override
    {
        tun_sink_t none = {dropping_ready, dropping_take, NULL};
        utun_set_sink(none);
        event_free(tun.read_event);
        tun.read_event = NULL;
        tun.paused = false;
        event_base_free(base);
        TunDumpTest::TearDown();
    }
    void install(RecordingSink *sink)
    {
        tun_sink_t s = {recording_ready, recording_take, sink};
        utun_set_sink(s);
    }
    void write_packets(std::initializer_list<std::string> packets)
    {
        for (const std::string &p : packets)
            ASSERT_EQ(send(fds[0], p.data(), p.size(), 0), (ssize_t)p.size());
    }
    bool reading() { return event_pending(tun.read_event, EV_READ, NULL) != 0; }
    struct event_base *base = nullptr;
};

// One call per batch with the frames as they go on the wire; the counters
// move only for a batch a connection took.
TEST_F(TunReadTest, BatchGoesToTheSinkInOneCall)
{
    const std::string want = std::string("\0\0\0\x15\0", 5) + std::string(20, 'a') + std::string("\0\0\0\x04\0", 5) +
                             "bcd";
    for (bool connected : {true, false}) {
        RecordingSink sink = {true, connected, 0, {}};
        install(&sink);
        uint64_t packets = tun.tx_packets, bytes = tun.tx_bytes;
        write_packets({std::string(20, 'a'), "bcd"});
        tun_read_cb(fds[1], EV_READ, NULL);
        EXPECT_EQ(sink.asked, 1);
        EXPECT_EQ(sink.batches, std::vector<std::string>{want}) << connected;
        EXPECT_EQ(tun.tx_packets - packets, connected ? 2u : 0u);
        EXPECT_EQ(tun.tx_bytes - bytes, connected ? 23u : 0u);

        tun_read_cb(fds[1], EV_READ, NULL);  // the device is empty: nothing to hand over
        EXPECT_EQ(sink.batches.size(), 1u);
    }
}

// A sink that can take no more leaves the packets in the device until it
// resumes reading; the first batch after that carries them.
TEST_F(TunReadTest, FullSinkPausesReading)
{
    RecordingSink sink = {false, true, 0, {}};
    install(&sink);
    write_packets({"xyz"});
    LogMark mark;
    tun_read_cb(fds[1], EV_READ, NULL);
    EXPECT_TRUE(sink.batches.empty());
    EXPECT_TRUE(tun.paused);
    EXPECT_FALSE(reading());
    ASSERT_EQ(mark.texts(), std::vector<std::string>{"TUN reads paused: the backend link is full\n"});
    EXPECT_EQ(mark.since()[0].level, LOG_LEVEL_TRACE);

    sink.ready = true;
    mark = LogMark();
    utun_resume_reading();
    utun_resume_reading();  // not paused any more: nothing
    EXPECT_FALSE(tun.paused);
    EXPECT_TRUE(reading());
    EXPECT_EQ(mark.texts(), std::vector<std::string>{"TUN reads resumed\n"});
    event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_EQ(sink.batches, std::vector<std::string>{std::string("\0\0\0\x04\0xyz", 8)});
}

// With the offload every read begins with the kernel's header: a segment is
// cut into frames in the one batch and counted as the packets sent, a packet
// that cannot be cut is dropped and counted, and every write carries a
// header that asks nothing.
TEST_F(TunReadTest, OffloadCutsSegmentsIntoTheBatch)
{
    tun.offload = true;
    RecordingSink sink = {true, true, 0, {}};
    install(&sink);
    // An IPv4/TCP segment of 40 header bytes and 2500 of payload, in
    // packets of 1000.
    std::string segment(40 + 2500, '\0');
    const uint8_t headers[40] = {0x45, 0, 0x09, 0xec, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 8, 3, 7, 10, 8, 3, 254,
                                 0x9c, 0x40, 0x14, 0x51, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 1, 0};
    memcpy(&segment[0], headers, 40);
    for (size_t i = 40; i < segment.size(); i++)
        segment[i] = (char)('a' + i % 26);
    tun_vnet_hdr_t gso = {TUN_VNET_F_NEEDS_CSUM, TUN_VNET_GSO_TCPV4, 40, 1000, 20, 16};
    tun_vnet_hdr_t udp = gso;
    udp.gso_type = TUN_VNET_GSO_UDP;
    tun_vnet_hdr_t none = {};
    auto behind = [](const tun_vnet_hdr_t &h, const std::string &p) {
        return std::string((const char *)&h, sizeof(h)) + p;
    };
    write_packets({behind(gso, segment), behind(udp, segment), behind(none, "plain")});
    uint64_t packets = tun.tx_packets, bytes = tun.tx_bytes, dropped = tun.offload_dropped;
    app_config.log_level = 4;  // the address lines of each packet dumped
    LogMark mark;
    tun_read_cb(fds[1], EV_READ, NULL);
    tun.offload = false;
    // The dumps show the packets as they are sent.
    std::vector<std::string> dumps;
    for (const std::string &line : mark.texts())
        if (line.find("from tun packet") == 0)
            dumps.push_back(line);
    EXPECT_EQ(dumps, (std::vector<std::string>{"from tun packet (1040 bytes): 10.8.3.7 ----> 10.8.3.254\n",
                                               "from tun packet (1040 bytes): 10.8.3.7 ----> 10.8.3.254\n",
                                               "from tun packet (540 bytes): 10.8.3.7 ----> 10.8.3.254\n",
                                               "from tun packet (5 bytes): ? ----> ?\n"}));

    ASSERT_EQ(sink.batches.size(), 1u);
    const std::string &batch = sink.batches[0];
    std::vector<uint32_t> lengths;
    std::string payload;
    for (size_t at = 0; at + 5 <= batch.size();) {
        uint32_t frame_len = be_len(batch, at);
        ASSERT_EQ(batch[at + 4], FRAME_DATA);
        lengths.push_back(frame_len - 1);
        if (frame_len - 1 > 40)
            payload += batch.substr(at + 5 + 40, frame_len - 1 - 40);
        at += 4 + frame_len;
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{1040, 1040, 540, 5}));
    EXPECT_EQ(payload, segment.substr(40));
    EXPECT_EQ(batch.substr(batch.size() - 5), "plain");
    EXPECT_EQ(tun.tx_packets - packets, 4u);
    EXPECT_EQ(tun.tx_bytes - bytes, 1040u + 1040 + 540 + 5);
    EXPECT_EQ(tun.offload_dropped - dropped, 1u);

    tun.offload = true;
    utun_send(packet20, 20);
    tun.offload = false;
    char got[64];
    ASSERT_EQ(recv(fds[0], got, sizeof(got), 0), (ssize_t)(TUN_VNET_HDR_SIZE + 20));
    EXPECT_EQ(std::string(got, TUN_VNET_HDR_SIZE), std::string(TUN_VNET_HDR_SIZE, '\0'));
    EXPECT_EQ(memcmp(got + TUN_VNET_HDR_SIZE, packet20, 20), 0);
}

// From now on TUNSETOFFLOAD fails with EINVAL, as on a kernel without it.
bool refuse_offload(void)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return seccomp_refuse(__NR_ioctl, 1, (uint32_t)TUNSETOFFLOAD, EINVAL);
}

// The device with device.offload on, opened in a child of its own network
// namespace: with the kernel's offload, and with a kernel that refuses it
// (one WARNING, and the device attached again without the header).
TEST(TunOffloadDevice, TakenOrRefusedWithOneWarning)
{
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/net/tun: each case attaches a TUN device in a namespace of its own";
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipe_fds[0]);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(78);
            if (refused && !refuse_offload())
                _exit(77);
            app_config.device_offload = true;
            app_config.webadmin_log_buf_limit = 1 << 20;
            struct event_base *base = event_base_new();
            LogMark mark;
            char name[16] = "";
            int fd = utun_open(base, "", name);
            struct ifreq ifr;
            memset(&ifr, 0, sizeof(ifr));
            bool header = fd >= 0 && ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR);
            std::string report = std::string(fd >= 0 ? "open " : "not open ") + name +
                                 (tun.offload ? " offload" : " plain") + (header ? " header" : " no header");
            for (const logged_t &line : mark.since())
                if (line.level <= LOG_LEVEL_WARNING)
                    report += "\n" + std::to_string(line.level) + " " + line.text;
            if (write(pipe_fds[1], report.data(), report.size()) < 0)
                _exit(79);
            _exit(0);
        }
        close(pipe_fds[1]);
        std::string report;
        char chunk[512];
        for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0;)
            report.append(chunk, (size_t)n);
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "a seccomp filter does not reach this process's system calls (an emulator's are of "
                            "another architecture)";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        if (!refused)
            EXPECT_EQ(report, "open tun0 offload header");
        else
            EXPECT_EQ(report, "open tun0 plain no header\n" + std::to_string(LOG_LEVEL_WARNING) +
                                  " The kernel refuses TCP segmentation offload on TUN device 'tun0' (Invalid "
                                  "argument); it runs without.\n");
    }
}

}  // namespace
