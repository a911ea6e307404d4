// Throughput of a bookmark tunnel end to end: a local TCP client connects to the tunnel's
// loopback listener, the relay opens its TLS connection to a loopback TLS server and sends
// the tunnel request, then 256 MiB go through in one direction per benchmark:
//
//   upload:   client --TCP--> listener/relay --TLS--> sink (reads and drops)
//   download: client <--TCP-- listener/relay <--TLS-- source (writes after the request)
//
//   build/bench/gantrel_tunnel_bench [--benchmark_filter=...]
//
// bytes_per_second is taken over the wall time from the first byte to the last (the
// tunnel's pause after its request is set to 0). client_cpu_s and server_cpu_s are the
// two peers' threads; relay_cpu_s is the rest of the process: the accept loop and the
// relay, which is what the agent spends.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bookmarks/BookmarkTask.h"
#include "platform/Timing.h"
#include "transport/TcpLocal.h"

namespace {

using namespace gantrel::bench;

// The appliance's end: one TLS connection; reads the tunnel request's head, then sinks
// everything (Sink) or writes kVolume bytes and closes (Source).
class Appliance {
  public:
    enum class Role { Sink, Source };

    explicit Appliance(Role role) : listener_(listenOnLoopback(&port_)) {
        thread_ = std::thread([this, role] { serve(role); });
    }
    ~Appliance() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string portText() const { return std::to_string(port_); }
    int64_t received() const { return received_.load(); }
    double join() {
        if (thread_.joinable()) thread_.join();
        return cpu_;
    }

  private:
    void serve(Role role) {
        const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate(context, identity().certificate) != 1 ||
            SSL_CTX_use_PrivateKey(context, identity().key) != 1)
            die("cannot make the server context");
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) die("server handshake failed");
        std::vector<char> buffer(16384, 's');
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (SSL_read(ssl, &c, 1) != 1) die("no tunnel request");
            head.push_back(c);
        }
        if (role == Role::Sink) {
            int n;
            while ((n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                received_.fetch_add(n);
        } else {
            for (int64_t sent = 0; sent < kVolume;) {
                const int n = SSL_write(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) die("source write failed");
                sent += n;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(context);
        ERR_clear_error();
        cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }

    int port_ = 0;
    int listener_ = -1;
    std::atomic<int64_t> received_ = 0;
    double cpu_ = 0;
    std::thread thread_;
};

class BenchTask : public gantrel::BookmarkTask {
  public:
    std::optional<std::string> tunnelNotifyString(
        const std::shared_ptr<gantrel::TcpLocal>&) override {
        return std::string(
            "CONNECT 10.1.2.3:3389 HTTP/1.0\r\nProxy-Authorization: session\r\n"
            "X-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: RDP5-ACTIVEX\r\n\r\n");
    }
};

// The agent's kept trust: the bench appliance's certificate pinned for 127.0.0.1.
void trustBenchAppliance() {
    static bool done = false;
    if (done) return;
    done = true;
    trustApplianceCertificate(identity().fingerprint);
    using gantrel::platform::timing::Wait;
    gantrel::platform::timing::set(Wait::TunnelOpenPause, std::chrono::milliseconds(0));
    // The accept loop ends soon after each run's relay (it never counts in the figures).
    gantrel::platform::timing::set(Wait::BookmarkListenerWait, std::chrono::milliseconds(50));
    gantrel::platform::timing::set(Wait::BookmarkIdleEnd, std::chrono::milliseconds(100));
}

int connectTo(int port) {
    const int fd = connectToLoopback(port);
    if (fd < 0) die("cannot reach the listener");
    return fd;
}

void run(benchmark::State& state, Appliance::Role role) {
    trustBenchAppliance();
    for (auto _ : state) {
        Appliance appliance(role);
        auto task = std::make_shared<BenchTask>();
        task->setServer("127.0.0.1");
        task->setPort(appliance.portText());
        auto listener = gantrel::TcpLocal::tcpLocal();
        if (!listener->startListen("127.0.0.1", static_cast<uint16_t>(freeLoopbackPort()), 100))
            die("no listener");
        std::thread loop([task, listener] { task->nativeAppConnectionHandler(listener); });

        const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double clientStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto wallStart = std::chrono::steady_clock::now();
        const int fd = connectTo(std::stoi(*listener->endpoint()->port()));
        std::vector<char> buffer(65536, 'c');
        if (role == Appliance::Role::Sink) {
            for (int64_t sent = 0; sent < kVolume;) {
                const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
                if (n <= 0) die("client send failed");
                sent += n;
            }
            while (appliance.received() < kVolume) std::this_thread::yield();
        } else {
            for (int64_t got = 0; got < kVolume;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) die("client receive failed");
                got += n;
            }
        }
        const auto wall = std::chrono::steady_clock::now() - wallStart;
        const double clientCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - clientStart;
        ::close(fd);
        const double serverCpu = appliance.join();
        // The relay has ended once the count is back to 0.
        while (task->nativeAppMessageExchangeHandlerCount() != 0) std::this_thread::yield();
        const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        state.SetIterationTime(std::chrono::duration<double>(wall).count());
        state.counters["client_cpu_s"] = clientCpu;
        state.counters["server_cpu_s"] = serverCpu;
        state.counters["relay_cpu_s"] = processCpu - clientCpu - serverCpu;
        loop.join();
    }
    state.SetBytesProcessed(state.iterations() * kVolume);
}

void BM_TunnelUpload(benchmark::State& state) {
    run(state, Appliance::Role::Sink);
}

void BM_TunnelDownload(benchmark::State& state) {
    run(state, Appliance::Role::Source);
}

}  // namespace

BENCHMARK(BM_TunnelUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
