#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Tls.h"

namespace gantrel {
namespace {

// The subject hash under which a trust folder names the CA: "<hash>.0".
std::string hashName(const std::string& caFile) {
    FILE* in = std::fopen(caFile.c_str(), "r");
    if (!in) return "";
    X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!ca) return "";
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    return name;
}

bool connects(const test::FakeAppliance& appliance) {
    Tls tls;
    return tls.connect(std::string("127.0.0.1"), appliance.portText()) && tls.startTLS();
}

// The system's trust store is its file and its folder of hashed names, wherever the
// environment puts them; the shared contexts read each place anew when it changes.
TEST(TlsTrustStoreTest, TheStoresFileAndFolderAreBothTrusted) {
    test::FakeAppliance appliance;
    test::TempDir trust;
    {
        // Neither place holds the appliance's CA.
        test::ScopedEnv file("SSL_CERT_FILE", trust / "none.pem");
        test::ScopedEnv folder("SSL_CERT_DIR", trust / "empty");
        EXPECT_FALSE(connects(appliance));
    }
    {
        test::ScopedEnv file("SSL_CERT_FILE", appliance.caFile());
        test::ScopedEnv folder("SSL_CERT_DIR", trust / "empty");
        EXPECT_TRUE(connects(appliance));
    }
    {
        const std::string name = hashName(appliance.caFile());
        ASSERT_FALSE(name.empty());
        test::writeFile(trust / ("certs/" + name), test::readFile(appliance.caFile()));
        test::ScopedEnv file("SSL_CERT_FILE", trust / "none.pem");
        test::ScopedEnv folder("SSL_CERT_DIR", trust / "certs");
        EXPECT_TRUE(connects(appliance));
    }
    {
        // The file rewritten in place: read again, no longer trusted.
        test::ScopedEnv file("SSL_CERT_FILE", trust / "rewritten.pem");
        test::writeFile(trust / "rewritten.pem", test::readFile(appliance.caFile()));
        EXPECT_TRUE(connects(appliance));
        ::usleep(20000);  // a modification time of its own
        test::writeFile(trust / "rewritten.pem", "");
        EXPECT_FALSE(connects(appliance));
    }
}

}  // namespace
}  // namespace gantrel
