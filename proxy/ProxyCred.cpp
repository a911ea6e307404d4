/*
 * Remembers credentials per proxy, keyed by lower-cased host and port text, together with the last
 * remembered pair, all behind one mutex. remember stores a record's credentials after a success,
 * complete fills a record's empty texts from the entry for its own proxy, and credentialsForProxy
 * looks one entry up.
 */
#include "proxy/ProxyCred.h"

#include <algorithm>

#include "transport/Helper.h"

namespace gantrel {

ProxyCred::ProxyCred() = default;

std::shared_ptr<ProxyCred> ProxyCred::proxyCred() {
    // A function-local static is built once on first call, with initialisation safe across
    // threads, and shared for the process.
    static const std::shared_ptr<ProxyCred> shared = std::make_shared<ProxyCred>();
    return shared;
}

std::optional<std::string> ProxyCred::username() const {
    const std::scoped_lock guard(mutex_);
    return last_.username;
}

std::optional<std::string> ProxyCred::password() const {
    const std::scoped_lock guard(mutex_);
    return last_.password;
}

ProxyCred::ProxyKey ProxyCred::keyOf(const std::string& host, const std::string& port) {
    std::string name = host;
    // Only ASCII A to Z are lowered, and the port is kept as given, so "8080" and "08080" are
    // different keys.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return {std::move(name), port};
}

std::optional<ProxyCred::ProxyKey> ProxyCred::keyOf(const ProxyInfo& proxyInfo) {
    // A disabled record, or one missing its host or port, has no key.
    if (!proxyInfo.proxyEnable() || !proxyInfo.proxyServer() || !proxyInfo.proxyServerPort())
        return std::nullopt;
    return keyOf(*proxyInfo.proxyServer(), *proxyInfo.proxyServerPort());
}

void ProxyCred::remember(const ProxyInfo& proxyInfo) {
    const auto key = keyOf(proxyInfo);
    const std::scoped_lock guard(mutex_);
    // A record without a key resets last_ to absent texts and stores nothing per proxy.
    if (!key) {
        last_ = {};
        return;
    }
    last_ = {proxyInfo.username(), proxyInfo.password()};
    // A later success through the same proxy overwrites the earlier entry.
    byProxy_[*key] = last_;
}

void ProxyCred::complete(ProxyInfo& proxyInfo) const {
    if (!isEmpty(proxyInfo.username()) && !isEmpty(proxyInfo.password())) return;
    const auto key = keyOf(proxyInfo);
    if (!key) return;
    Credentials remembered{std::string(), std::string()};
    {
        // The lock is held only for the lookup; the record is written after it is released.
        const std::scoped_lock guard(mutex_);
        if (const auto found = byProxy_.find(*key); found != byProxy_.end())
            remembered = found->second;
    }
    proxyInfo.setUsername(remembered.username);
    proxyInfo.setPassword(remembered.password);
}

std::optional<ProxyCred::Credentials> ProxyCred::credentialsForProxy(
    const std::string& host, const std::string& port) const {
    const std::scoped_lock guard(mutex_);
    const auto found = byProxy_.find(keyOf(host, port));
    if (found == byProxy_.end()) return std::nullopt;
    return found->second;
}

}  // namespace gantrel
