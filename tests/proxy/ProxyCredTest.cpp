#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "proxy/ProxyCred.h"

namespace gantrel {
namespace {

using Text = std::optional<std::string>;

std::shared_ptr<ProxyInfo> record(const std::string& host, const std::string& port, Text username,
                                  Text password) {
    auto info = ProxyInfo::proxyInfo();
    info->setProxyEnable(true);
    info->setProxyServer(host);
    info->setProxyServerPort(port);
    info->setUsername(std::move(username));
    info->setPassword(std::move(password));
    return info;
}

TEST(ProxyCred, StartsWithEmptyTextsAndIsOneInstance) {
    ProxyCred fresh;
    EXPECT_EQ(fresh.username(), "");
    EXPECT_EQ(fresh.password(), "");
    EXPECT_EQ(ProxyCred::proxyCred(), ProxyCred::proxyCred());
}

TEST(ProxyCred, CredentialsGoOnlyToTheProxyTheyWorkedWith) {
    ProxyCred memory;
    memory.remember(*record("Proxy-A.lan", "3128", "alice", "a-secret"));

    const struct {
        const char* name;
        std::shared_ptr<ProxyInfo> info;
        Text username, password;
    } cases[] = {
        {"same proxy, empty user name", record("proxy-a.lan", "3128", "", "typed"), "alice",
         "a-secret"},
        {"same proxy, empty password", record("PROXY-A.LAN", "3128", "bob", ""), "alice",
         "a-secret"},
        {"same host, other port", record("proxy-a.lan", "8080", "", ""), "", ""},
        {"other proxy", record("proxy-b.lan", "3128", "", "x"), "", ""},
        {"nothing empty: kept", record("proxy-a.lan", "3128", "carol", "c"), "carol", "c"},
        {"absent is not empty", record("proxy-a.lan", "3128", std::nullopt, std::nullopt),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        memory.complete(*c.info);
        EXPECT_EQ(c.info->username(), c.username) << c.name;
        EXPECT_EQ(c.info->password(), c.password) << c.name;
    }

    auto direct = ProxyInfo::proxyInfo();
    direct->setUsername(std::string());
    direct->setPassword(std::string());
    memory.complete(*direct);
    EXPECT_EQ(direct->username(), "") << "a record without a proxy takes nobody's credentials";
}

TEST(ProxyCred, LastSuccessPerProxyWinsAndDirectForgetsNothing) {
    ProxyCred memory;
    memory.remember(*record("a.lan", "1", "alice", "1"));
    memory.remember(*record("b.lan", "2", "bob", "2"));
    memory.remember(*record("a.lan", "1", "alice", "new"));
    EXPECT_EQ(memory.username(), "alice");
    EXPECT_EQ(memory.password(), "new");

    memory.remember(*ProxyInfo::proxyInfo());  // a direct connection succeeded
    EXPECT_EQ(memory.username(), std::nullopt);
    EXPECT_EQ(memory.password(), std::nullopt);
    ASSERT_TRUE(memory.credentialsForProxy("b.lan", "2"));
    EXPECT_EQ(memory.credentialsForProxy("b.lan", "2")->username, "bob");
    EXPECT_EQ(memory.credentialsForProxy("A.lan", "1")->password, "new");

    memory.remember(*record("b.lan", "2", std::nullopt, std::nullopt));  // worked without any
    auto next = record("b.lan", "2", "", "");
    memory.complete(*next);
    EXPECT_EQ(next->username(), std::nullopt);
    EXPECT_FALSE(memory.credentialsForProxy("c.lan", "3"));
}

TEST(ProxyCred, ConcurrentWritersAndReadersSeeWholeValues) {
    ProxyCred memory;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&memory, t] {
            const std::string name = "user" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                memory.remember(*record("p.lan", "1", name, name + "-password"));
                auto info = record("p.lan", "1", "", "");
                memory.complete(*info);
                ASSERT_TRUE(info->username() && info->password());
                EXPECT_EQ(*info->username() + "-password", *info->password());
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace gantrel
