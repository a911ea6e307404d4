#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// A CA and a server certificate signed by it, made with the openssl tool once per test
// program and list of names.
struct ApplianceCertificate {
    std::string caFile;           // trust this to verify the server (PEM)
    std::string certificateFile;  // the server's certificate (PEM)
    std::string keyFile;
    std::string fingerprint;  // SHA-256 of the server certificate: 64 lowercase hex digits
};

// names: the certificate's subject alternative names (an IP address or a DNS name each).
const ApplianceCertificate& applianceCertificate(const std::vector<std::string>& names = {
                                                     "localhost", "127.0.0.1"});

// The fake appliance (tests/appliance/fake_appliance.py) as a child process on a free port
// of 127.0.0.1. It answers from the route table the test sets (JSON, see
// tests/appliance/appliance/routing.py: JsonRoutes and Reply.from_json) and from the route
// modules in tests/appliance/routes/, and records every request it receives.
//
//   FakeAppliance appliance;
//   appliance.addRoute({{"method", "GET"}, {"path", "/x"},
//                       {"reply", {{"status", 200}, {"body", "hello"}}}});
//   ... connect to appliance.host():appliance.portText(), trusting appliance.caFile() ...
//   auto seen = appliance.requests();  // [{"method", "path", "headers", "body", "sni", ...}]
class FakeAppliance {
  public:
    struct Options {
        bool tls = true;  // false: plain TCP (a server that does not speak TLS)
        std::vector<std::string> names = {"localhost", "127.0.0.1"};  // certificate names
        std::vector<std::string> modules;  // further route modules (Python files)
        std::string host = "127.0.0.1";    // the address it listens on ("::1" for IPv6)
    };

    FakeAppliance();
    explicit FakeAppliance(Options options);
    ~FakeAppliance();
    FakeAppliance(const FakeAppliance&) = delete;
    FakeAppliance& operator=(const FakeAppliance&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    const ApplianceCertificate& certificate() const { return *certificate_; }
    const std::string& caFile() const { return certificate_->caFile; }
    const std::string& fingerprint() const { return certificate_->fingerprint; }

    // Replaces the route table: a JSON array of {"method", "path" | "prefix", "reply" |
    // "replies"}. Takes effect with the next request.
    void setRoutes(const nlohmann::json& routes);
    void addRoute(const nlohmann::json& route);
    // One route whose reply is given in its JSON form.
    void route(const std::string& method, const std::string& path, const nlohmann::json& reply);

    // Every request recorded so far, oldest first: "method", "path", "version", "headers"
    // ([[name, value]] as sent), "body" (text), "bodyBase64", "head" (request line and
    // header block as sent), "tls", "sni" (the TLS server name or null), "seq", "time".
    std::vector<nlohmann::json> requests() const;
    // Those of them whose text member `key` is `value` ("path", "/cgi-bin/epcs"; "ws",
    // "frame").
    std::vector<nlohmann::json> requests(const std::string& key, const std::string& value) const;
    // Waits until at least count requests are recorded (or the time is up) and answers them.
    std::vector<nlohmann::json> waitForRequests(
        size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // What the server wrote to its standard error (route faults), for failure messages.
    std::string output() const;
    const std::string& directory() const { return dir_.path(); }

  private:
    TempDir dir_;
    const ApplianceCertificate* certificate_ = nullptr;
    nlohmann::json routes_ = nlohmann::json::array();
    std::unique_ptr<Process> process_;
    int port_ = 0;
    std::string host_;
};

}  // namespace gantrel::test
