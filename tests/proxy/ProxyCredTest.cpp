/*
 * Tests for ProxyCred, which holds proxy credentials. remember stores a record's user name and
 * password under its proxy host and port, and the host is matched without regard to case. complete
 * then fills a later record's empty fields from the entry for the same proxy. username and
 * password report the pair remembered last, and a direct record clears that pair to absent while
 * the per-proxy entries stay. Records come from the proxyRecord helper, which takes host, port,
 * user name and password in that order.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "proxy/ProxyCred.h"
#include "tests/support/ProxyRecord.h"

namespace gantrel {
namespace {

using Text = std::optional<std::string>;

using test::proxyRecord;

// A fresh instance reports empty strings, not absent values, and proxyCred() hands back the same
// object on every call.
TEST(ProxyCred, StartsWithEmptyTextsAndIsOneInstance) {
    ProxyCred fresh;
    EXPECT_EQ(fresh.username(), "");
    EXPECT_EQ(fresh.password(), "");
    EXPECT_EQ(ProxyCred::proxyCred(), ProxyCred::proxyCred());
}

TEST(ProxyCred, CredentialsGoOnlyToTheProxyTheyWorkedWith) {
    ProxyCred memory;
    // The host is stored in mixed case, so the cases below that use other casings check that the
    // lookup ignores case.
    memory.remember(*proxyRecord("Proxy-A.lan", "3128", "alice", "a-secret"));

    // If either field is empty, both are replaced from the matching proxy, so "typed" and "bob"
    // are overwritten. Another port or another host takes nothing. A record with no empty field
    // keeps its own values, and absent (nullopt) fields are not treated as empty.
    const struct {
        const char* name;
        std::shared_ptr<ProxyInfo> info;
        Text username, password;
    } cases[] = {
        {"same proxy, empty user name", proxyRecord("proxy-a.lan", "3128", "", "typed"), "alice",
         "a-secret"},
        {"same proxy, empty password", proxyRecord("PROXY-A.LAN", "3128", "bob", ""), "alice",
         "a-secret"},
        {"same host, other port", proxyRecord("proxy-a.lan", "8080", "", ""), "", ""},
        {"other proxy", proxyRecord("proxy-b.lan", "3128", "", "x"), "", ""},
        {"nothing empty: kept", proxyRecord("proxy-a.lan", "3128", "carol", "c"), "carol", "c"},
        {"absent is not empty", proxyRecord("proxy-a.lan", "3128", std::nullopt, std::nullopt),
         std::nullopt, std::nullopt},
    };
    // complete changes the record in place through the shared pointer, so the checks read that
    // same record afterwards.
    for (const auto& c : cases) {
        memory.complete(*c.info);
        EXPECT_EQ(c.info->username(), c.username) << c.name;
        EXPECT_EQ(c.info->password(), c.password) << c.name;
    }

    // A record with no proxy server set stands for a direct connection; its empty fields stay
    // empty even though an entry exists.
    auto direct = ProxyInfo::proxyInfo();
    direct->setUsername(std::string());
    direct->setPassword(std::string());
    memory.complete(*direct);
    EXPECT_EQ(direct->username(), "") << "a record without a proxy takes nobody's credentials";
}

TEST(ProxyCred, LastSuccessPerProxyWinsAndDirectForgetsNothing) {
    ProxyCred memory;
    memory.remember(*proxyRecord("a.lan", "1", "alice", "1"));
    memory.remember(*proxyRecord("b.lan", "2", "bob", "2"));
    // This replaces a.lan's earlier entry, and it is also the most recent remember across all
    // proxies.
    memory.remember(*proxyRecord("a.lan", "1", "alice", "new"));
    EXPECT_EQ(memory.username(), "alice");
    EXPECT_EQ(memory.password(), "new");

    memory.remember(*ProxyInfo::proxyInfo());  // a direct connection succeeded
    // After the direct record the global pair is absent rather than empty, but the per-proxy
    // entries below survive.
    EXPECT_EQ(memory.username(), std::nullopt);
    EXPECT_EQ(memory.password(), std::nullopt);
    ASSERT_TRUE(memory.credentialsForProxy("b.lan", "2"));
    EXPECT_EQ(memory.credentialsForProxy("b.lan", "2")->username, "bob");
    // "A.lan" finds the entry stored as "a.lan", and its password is the replaced "new".
    EXPECT_EQ(memory.credentialsForProxy("A.lan", "1")->password, "new");

    memory.remember(*proxyRecord("b.lan", "2", std::nullopt, std::nullopt));  // worked without any
    // The absent pair remembered just above replaced bob's entry, so completion yields absent
    // rather than "bob".
    auto next = proxyRecord("b.lan", "2", "", "");
    memory.complete(*next);
    EXPECT_EQ(next->username(), std::nullopt);
    // A proxy that was never remembered yields a false result.
    EXPECT_FALSE(memory.credentialsForProxy("c.lan", "3"));
}

TEST(ProxyCred, ConcurrentWritersAndReadersSeeWholeValues) {
    ProxyCred memory;
    std::vector<std::thread> threads;
    // Four threads each remember their own pair for one shared proxy and then complete a fresh
    // record, 500 times each.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&memory, t] {
            const std::string name = "user" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                memory.remember(*proxyRecord("p.lan", "1", name, name + "-password"));
                auto info = proxyRecord("p.lan", "1", "", "");
                memory.complete(*info);
                // An ASSERT inside the lambda returns only from the lambda, which ends that
                // thread's loop.
                ASSERT_TRUE(info->username() && info->password());
                // Each stored password is its user name plus "-password", so a user from one
                // thread paired with a password from another fails here.
                EXPECT_EQ(*info->username() + "-password", *info->password());
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace gantrel
