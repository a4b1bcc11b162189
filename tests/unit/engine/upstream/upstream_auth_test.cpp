// Credentials for an upstream proxy: the Basic text, and the NTLM negotiate
// and authenticate messages built from the upstream's challenge, including
// challenges that are not what they claim to be.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "engine/upstream/upstream_auth.h"
#include "engine/upstream/upstream_ntlm.h"
#include "features/access/ntlm_talk.h"

namespace {

// Takes a heap string into a std::string ("(null)" for NULL).
std::string take(char* text) {
    if (text == NULL) return "(null)";
    std::string copy = text;
    free(text);
    return copy;
}

std::string base64(const std::string& bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    to64frombits(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return reinterpret_cast<const char*>(out.data());
}

std::string unbase64(const std::string& text) {
    std::string out(4096, '\0');
    long length = from64tobits(&out[0], text.c_str(), out.size());
    return length < 0 ? std::string() : out.substr(0, static_cast<size_t>(length));
}

void put16(std::string* message, size_t at, unsigned value) {
    (*message)[at] = static_cast<char>(value & 0xff);
    (*message)[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string* message, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) (*message)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t get32(const std::string& message, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = value << 8 | static_cast<unsigned char>(message[at + i]);
    return value;
}

// A challenge message naming `domain` (UTF-16LE) after its fixed part.
std::string challenge(const std::string& domain = "CORP") {
    std::string message(48, '\0');
    memcpy(&message[0], "NTLMSSP", 8);
    put32(&message, 8, 2);
    std::string unicode;
    for (char c : domain) unicode += std::string(1, c) + '\0';
    put16(&message, 12, static_cast<unsigned>(unicode.size()));
    put16(&message, 14, static_cast<unsigned>(unicode.size()));
    put32(&message, 16, 48);
    put32(&message, 20, 0x00008201);  // unicode, NTLM, negotiate OEM
    memcpy(&message[24], "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    return message + unicode;
}

TEST(UpstreamCredentials, Basic) {
    EXPECT_EQ("Basic " + base64("alice:s3cret"), take(basic_credentials("alice", "s3cret")));
    EXPECT_EQ("Basic " + base64("alice:"), take(basic_credentials("alice", NULL)));
    EXPECT_EQ("Basic " + base64(":pw"), take(basic_credentials(NULL, "pw")));
    EXPECT_EQ("Basic Og==", take(basic_credentials(NULL, NULL)));
}

TEST(UpstreamNtlm, NegotiateMessage) {
    std::string text = take(ntlm_negotiate_credentials("alice", "CORP"));
    ASSERT_EQ(0u, text.rfind("NTLM ", 0)) << text;
    EXPECT_EQ(1, ntlm_get_msg_type(text.c_str()));
    std::string message = unbase64(text.substr(5));
    // The fixed part and the variable buffer behind it, no more.
    ASSERT_GT(message.size(), 32u);
    EXPECT_EQ(std::string("NTLMSSP\0", 8), message.substr(0, 8));
    EXPECT_NE(std::string::npos, message.find("CORP"));
    EXPECT_EQ("(null)", take(ntlm_negotiate_credentials(NULL, "CORP")));
    EXPECT_EQ(1, ntlm_get_msg_type(take(ntlm_negotiate_credentials("alice", NULL)).c_str()));
}

TEST(UpstreamNtlm, AuthenticateMessageAnswersTheChallenge) {
    std::string text = take(ntlm_authenticate_credentials(base64(challenge()).c_str(), "alice", "s3cret"));
    ASSERT_EQ(0u, text.rfind("NTLM ", 0)) << text;
    EXPECT_EQ(3, ntlm_get_msg_type(text.c_str()));
    std::string message = unbase64(text.substr(5));
    ASSERT_GE(message.size(), 64u);
    // The user field points inside the message and names the user.
    uint32_t user_length = get32(message, 36) & 0xffff;
    uint32_t user_offset = get32(message, 40);
    ASSERT_LE(user_offset + user_length, message.size());
    std::string user = message.substr(user_offset, user_length);
    EXPECT_TRUE(user == "alice" || user == std::string("a\0l\0i\0c\0e\0", 10)) << user;
    // 24-byte LM and NT responses.
    EXPECT_EQ(24u, get32(message, 12) & 0xffff);
    EXPECT_EQ(24u, get32(message, 20) & 0xffff);
}

TEST(UpstreamNtlm, FlawedChallengesGiveNoAnswer) {
    std::string wrong_type = challenge();
    put32(&wrong_type, 8, 3);
    std::string wrong_signature = challenge();
    wrong_signature[0] = 'X';
    std::string domain_outside = challenge();
    put32(&domain_outside, 16, 4000);
    std::string domain_overflowing = challenge();
    put32(&domain_overflowing, 16, 0xfffffff0u);
    const std::vector<std::string> texts = {
        "",
        "not base64 !!",
        base64(challenge().substr(0, 40)),
        base64(wrong_type),
        base64(wrong_signature),
        base64(domain_outside),
        base64(domain_overflowing),
        base64(challenge() + std::string(2000, 'x')),  // more than the message structure holds
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ("(null)", take(ntlm_authenticate_credentials(text.c_str(), "alice", "s3cret")));
    }
    std::string good = base64(challenge());
    EXPECT_EQ("(null)", take(ntlm_authenticate_credentials(good.c_str(), NULL, "s3cret")));
    EXPECT_EQ("(null)", take(ntlm_authenticate_credentials(good.c_str(), "alice", NULL)));
}

TEST(UpstreamNtlm, ThreadsBuildMessagesSideBySide) {
    const std::string good = base64(challenge());
    const std::string expected = take(ntlm_authenticate_credentials(good.c_str(), "alice", "s3cret"));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                if (take(ntlm_authenticate_credentials(good.c_str(), "alice", "s3cret")) != expected) mismatches[t]++;
                if (ntlm_get_msg_type(take(ntlm_negotiate_credentials("bob", "CORP")).c_str()) != 1) mismatches[t]++;
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(0, count);
}

}  // namespace
