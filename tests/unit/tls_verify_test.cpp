// The server checks of c.ssl below the script layer: name rules, pins,
// failure texts, loading anchors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tls_verify.h"
#include "tests/unit/test_util.h"

namespace {

bool dns(const char *presented, const char *ref) { return tls_dns_match(presented, strlen(presented), ref); }

TEST(TlsDnsMatch, ExactNamesIgnoreCaseAndOneTrailingDot)
{
    EXPECT_TRUE(dns("collector.example", "collector.example"));
    EXPECT_TRUE(dns("Collector.Example", "cOLLECTOR.example"));
    EXPECT_TRUE(dns("collector.example.", "collector.example"));
    EXPECT_TRUE(dns("collector.example", "collector.example."));
    EXPECT_FALSE(dns("collector.example", "collector.example.."));
    EXPECT_FALSE(dns("collector.example", "collector.exampl"));
    EXPECT_FALSE(dns("collector.example", "xcollector.example"));
    EXPECT_FALSE(dns("", ""));
    EXPECT_FALSE(dns("collector.example", ""));
    EXPECT_FALSE(tls_dns_match("collector.example\0x", 19, "collector.example"));
}

TEST(TlsDnsMatch, AWildcardIsTheWholeLeftmostLabelAndStandsForExactlyOne)
{
    EXPECT_TRUE(dns("*.example.test", "a.example.test"));
    EXPECT_TRUE(dns("*.example.test", "A-B.EXAMPLE.test"));
    EXPECT_FALSE(dns("*.example.test", "a.b.example.test"));
    EXPECT_FALSE(dns("*.example.test", "example.test"));
    EXPECT_FALSE(dns("*.example.test", ".example.test"));
    EXPECT_FALSE(dns("*.test", "example.test"));           // not over a single label
    EXPECT_FALSE(dns("*.*.example.test", "a.b.example.test"));
    EXPECT_FALSE(dns("f*.example.test", "foo.example.test")); // partial labels are not honoured
    EXPECT_FALSE(dns("a.*.example.test", "a.b.example.test"));
    EXPECT_FALSE(dns("*", "localhost"));
    EXPECT_FALSE(dns("*.example.test", "*.example.test"));    // a reference is never a pattern
    EXPECT_FALSE(dns("a.example.test", "*.example.test"));
}

TEST(TlsPinParse, HexOrPaddedBase64Of32Bytes)
{
    uint8_t pin[kTlsPinSize];
    std::string hex(64, 'a');
    hex[0] = 'F';
    ASSERT_TRUE(tls_pin_parse(hex.data(), hex.size(), pin));
    EXPECT_EQ(pin[0], 0xFA);
    EXPECT_EQ(pin[31], 0xAA);
    std::string b64 = std::string(42, 'A') + "E=";
    ASSERT_TRUE(tls_pin_parse(b64.data(), b64.size(), pin));
    EXPECT_EQ(pin[31], 0x01);
    for (const char *bad : {"", "ab", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                            "gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
        EXPECT_FALSE(tls_pin_parse(bad, strlen(bad), pin)) << bad;
}

TEST(TlsVerifyReasons, EveryFlagNamesItsReason)
{
    TlsVerify v;
    tls_verify_init(&v);
    char out[kTlsTextMax];
    tls_verify_reasons(&v, MBEDTLS_X509_BADCERT_CN_MISMATCH, out, sizeof out);
    EXPECT_STREQ(out, "name mismatch (no server name to check)");
    snprintf(v.untrusted, sizeof v.untrusted, "CN=X");
    tls_verify_reasons(&v, MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_BAD_MD, out, sizeof out);
    EXPECT_STREQ(out, "unknown issuer (CN=X), unacceptable signature or key");
    tls_verify_reasons(&v, MBEDTLS_X509_BADCRL_EXPIRED, out, sizeof out);
    EXPECT_STREQ(out, "certificate refused (flags 0x20)");
    // A small buffer cuts, never overflows.
    char tiny[8];
    tls_verify_reasons(&v, MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_EXPIRED, tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 7u);
    tls_verify_free(&v);
}

TEST(TlsAnchorsLoad, RefusesWhatHoldsNoCertificateAndLeavesTheChainEmpty)
{
    ScratchDir dir;
    dir.put("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    dir.put("empty.pem", "");
    char msg[256];
    for (const char *name : {"key.pem", "empty.pem", "missing.pem"}) {
        mbedtls_x509_crt chain;
        mbedtls_x509_crt_init(&chain);
        EXPECT_EQ(tls_anchors_load(&chain, (dir / name).c_str(), msg, sizeof msg), -1) << name;
        EXPECT_EQ(chain.version, 0) << name;
        EXPECT_NE(msg[0], 0) << name;
        mbedtls_x509_crt_free(&chain);
    }
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(tls_anchors_load(&chain, dir.path.c_str(), msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg).rfind("no certificate in CA path (errcode (-", 0), 0u) << msg;
    mbedtls_x509_crt_free(&chain);
}

}  // namespace
