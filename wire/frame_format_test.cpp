/*
 * Checks the header writer against bytes written out by hand before reading the length back, so a
 * byte order wrong in both directions still fails.
 */
#include "frame_format.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(FrameFormat, HeaderIsLengthOfKindAndPayloadThenKind)
{
    struct {
        uint8_t kind;
        uint32_t payload_len;
        // For payload 1400 the length is 1401, 0x0579, hence 0, 0, 0x05, 0x79.
        uint8_t bytes[FRAME_HEADER_SIZE];
    } cases[] = {
        {FRAME_ECHO_REQUEST, 0, {0, 0, 0, 1, 4}},
        {FRAME_DATA, 1400, {0, 0, 0x05, 0x79, 0}},
        {FRAME_ERROR, 0x00ffffffu, {0x01, 0, 0, 0, 6}},  // the carry crosses every byte
        {FRAME_LOGIN, 0xa1b2c3d3u, {0xa1, 0xb2, 0xc3, 0xd4, 1}},
    };
    for (const auto &c : cases) {
        // At an odd address, between guard bytes that must stay as they are.
        uint8_t area[1 + FRAME_HEADER_SIZE + 1];
        // No expected header contains 0xee, so a header byte left unwritten fails too.
        memset(area, 0xee, sizeof(area));
        frame_header_write(area + 1, c.kind, c.payload_len);
        EXPECT_EQ(memcmp(area + 1, c.bytes, FRAME_HEADER_SIZE), 0) << "payload_len " << c.payload_len;
        EXPECT_EQ(area[0], 0xee);
        EXPECT_EQ(area[1 + FRAME_HEADER_SIZE], 0xee);
        EXPECT_EQ(len_from_network_bytes(area + 1), c.payload_len + 1);
    }
}

TEST(FrameFormat, LengthAtAnyAddress)
{
    uint8_t raw[9] = {0xff, 0x00, 0x00, 0x01, 0x02, 0xff};
    EXPECT_EQ(len_from_network_bytes(raw + 1), 258u);
    // Overwrites raw[3] to raw[6], including the 0x01 and 0x02 read above, so that check must come
    // first.
    len_to_network_bytes(0xA1B2C3D4u, raw + 3);
    EXPECT_EQ(raw[3], 0xA1);
    EXPECT_EQ(raw[6], 0xD4);
    EXPECT_EQ(len_from_network_bytes(raw + 3), 0xA1B2C3D4u);
}
