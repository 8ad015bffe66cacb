#include "admin/auth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// An encoder of its own, written apart from the decoder under test.
std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        unsigned long group = (unsigned long)(unsigned char)bytes[i] << 16;
        if (left > 1)
            group |= (unsigned long)(unsigned char)bytes[i + 1] << 8;
        if (left > 2)
            group |= (unsigned char)bytes[i + 2];
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += left > 1 ? alphabet[group >> 6 & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// decoded: nullptr where the text must be refused.
TEST(AuthTest, Base64Decode)
{
    const struct {
        const char *in;
        const char *decoded;
        size_t decoded_len;
    } cases[] = {
        {"", "", 0},
        {"YQ==", "a", 1},
        {"YWI=", "ab", 2},
        {"YWJj", "abc", 3},
        {"YWRtaW46cDpx", "admin:p:q", 9},
        {"+/+/", "\xfb\xff\xbf", 3},
        {"AAAA", "\0\0\0", 3},
        {"YQ=", nullptr, 0},        // not a multiple of four
        {"YQ", nullptr, 0},         // padding left out
        {"YWJjZ", nullptr, 0},
        {"Y===", nullptr, 0},       // three pads carry no byte
        {"====", nullptr, 0},
        {"YQ=a", nullptr, 0},       // '=' before the end
        {"YQ==YWJj", nullptr, 0},   // padding in a group that is not the last
        {"YR==", nullptr, 0},       // bits past the last byte
        {"YWJ=", nullptr, 0},
        {"YW I", nullptr, 0},       // blanks, line ends
        {"YWI=\n", nullptr, 0},
        {"YW-_", nullptr, 0},       // the URL alphabet is another encoding
        {"YW\xc3\xa9", nullptr, 0}, // not ASCII
        {"YW.=", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.in + "'");
        unsigned char out[16];
        memset(out, 0xee, sizeof(out));
        int n = base64_decode(out, sizeof(out), c.in, strlen(c.in));
        if (!c.decoded) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, (int)c.decoded_len);
        EXPECT_EQ(memcmp(out, c.decoded, c.decoded_len), 0);
        EXPECT_EQ(out[n], 0xee) << "a byte written past the result";
    }
}

// Every byte value at every place in a group, and every length of a last
// group, decode to what was encoded; a buffer one byte short is refused
// untouched past its end.
TEST(AuthTest, Base64RoundTrip)
{
    for (size_t len = 0; len <= 7; len++) {
        for (int b = 0; b < 256; b++) {
            std::string bytes;
            for (size_t i = 0; i < len; i++)
                bytes += (char)(b + 37 * (int)i);
            std::string text = base64(bytes);
            unsigned char out[8];
            int n = base64_decode(out, len, text.data(), text.size());
            ASSERT_EQ(n, (int)len) << text;
            EXPECT_EQ(std::string((const char *)out, len), bytes) << text;
            if (len > 0) {
                unsigned char small[8];
                memset(small, 0xee, sizeof(small));
                EXPECT_EQ(base64_decode(small, len - 1, text.data(), text.size()), -1) << text;
                EXPECT_EQ(small[len - 1], 0xee) << text;
            }
        }
    }
}

TEST(AuthTest, SameSecret)
{
    // given is padded with zeros past given_len, as the contract asks.
    const struct {
        const char *given;
        size_t given_len;
        const char *want;
        bool same;
    } cases[] = {
        {"secret", 6, "secret", true},
        {"", 0, "", true},
        {"Secret", 6, "secret", false},  // first byte
        {"secreT", 6, "secret", false},  // last byte
        {"secre", 5, "secret", false},   // a prefix
        {"secrets", 7, "secret", false}, // longer
        {"", 0, "secret", false},
        {"x", 1, "", false},
        {"secret", 5, "secret", false},  // the length counts, not just the bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.want);
        unsigned char given[32] = {0};
        memcpy(given, c.given, strlen(c.given));
        EXPECT_EQ(same_secret(given, c.given_len, c.want, strlen(c.want)), c.same);
    }
}

std::string basic(const std::string &credentials)
{
    return "Basic " + base64(credentials);
}

TEST(AuthTest, CheckBasicAuth)
{
    const char *user = "admin", *password = "pa:ss word";
    const std::string right = "admin:pa:ss word";
    const struct {
        const char *what;
        std::string header;
        int rc;
    } cases[] = {
        {"right", basic(right), AUTH_OK},
        {"scheme in small letters", "basic " + base64(right), AUTH_OK},
        {"scheme in capitals, two spaces", "BASIC  " + base64(right), AUTH_OK},
        {"empty", "", AUTH_BAD_SCHEME},
        {"another scheme", "Bearer " + base64(right), AUTH_BAD_SCHEME},
        {"scheme run on", "Basicx " + base64(right), AUTH_BAD_SCHEME},
        {"scheme, no space", "Basic" + base64(right), AUTH_BAD_SCHEME},
        {"tab after the scheme", "Basic\t" + base64(right), AUTH_BAD_SCHEME},
        {"scheme alone", "Basic", AUTH_NO_COLON},
        {"no colon", basic("adminpa"), AUTH_NO_COLON},
        {"no padding", "Basic " + base64(right).substr(0, base64(right).size() - 1), AUTH_BAD_BASE64},
        {"bad character", "Basic YWRt!W46", AUTH_BAD_BASE64},
        {"trailing blank", basic(right) + " ", AUTH_BAD_BASE64},
        {"wrong password", basic("admin:pa:ss wore"), AUTH_WRONG},
        {"password's prefix", basic("admin:pa:ss wor"), AUTH_WRONG},
        {"password and more", basic("admin:pa:ss words"), AUTH_WRONG},
        {"password up to its colon", basic("admin:pa"), AUTH_WRONG},
        {"empty password", basic("admin:"), AUTH_WRONG},
        {"wrong user, right password", basic("admim:pa:ss word"), AUTH_WRONG},
        {"user's prefix", basic("admi:pa:ss word"), AUTH_WRONG},
        {"empty user", basic(":pa:ss word"), AUTH_WRONG},
        {"user in another case", basic("Admin:pa:ss word"), AUTH_WRONG},
        {"a NUL after the user", basic(std::string("admin\0:pa:ss word", 17)), AUTH_WRONG},
        {"a NUL after the password", basic(right + std::string(1, '\0')), AUTH_WRONG},
        {"both swapped", basic("pa:ss word:admin"), AUTH_WRONG},
        {"256 bytes", basic(right + std::string(256 - right.size(), 'x')), AUTH_WRONG},
        {"257 bytes, too long to be right", basic(right + std::string(257 - right.size(), 'x')), AUTH_BAD_BASE64},
    };
    EXPECT_EQ(check_basic_auth(nullptr, user, password), AUTH_MISSING);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.header);
        EXPECT_EQ(check_basic_auth(c.header.c_str(), user, password), c.rc);
    }
}

// The longest user and password the settings allow, against credentials that
// put the password near the end of what is decoded: the comparison reads as
// far as the setting is long from there (ASan would tell a read past the
// buffer).
TEST(AuthTest, LongestSettings)
{
    const std::string user(63, 'u'), password(127, 'p');
    const struct {
        const char *what;
        std::string credentials;
        int rc;
    } cases[] = {
        {"right", user + ":" + password, AUTH_OK},
        {"last byte wrong", user + ":" + std::string(126, 'p') + "q", AUTH_WRONG},
        {"password at the end of 256 bytes", std::string(250, 'u') + ":" + std::string(5, 'p'), AUTH_WRONG},
        {"empty password at the end", std::string(255, 'u') + ":", AUTH_WRONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_basic_auth(basic(c.credentials).c_str(), user.c_str(), password.c_str()), c.rc);
    }
}

}  // namespace
