// Throughput of the TLS send and receive paths that the tunnels and the downloads use:
// 256 MiB through one loopback TLS connection per benchmark, the agent's Tls on one end,
// a plain OpenSSL server (a sink or a source) in a thread of its own on the other.
//
//   build/bench/gantrel_tls_bench [--benchmark_filter=...]
//
// bytes_per_second is taken over the wall time; "CPU" is the agent's thread and
// server_cpu the server thread.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "transport/Tls.h"

namespace {

using namespace gantrel::bench;

// One TLS connection served by a thread: a sink reads and drops everything until the
// client closes, a source writes until the client closes.
class Server {
  public:
    enum class Role { Sink, Source };

    explicit Server(Role role) {
        listener_ = listenOnLoopback(&port_);
        thread_ = std::thread([this, role] { serve(role); });
    }
    ~Server() {
        join();
        ::close(listener_);
    }

    std::string portText() const { return std::to_string(port_); }
    // Waits for the server to end (it ends with the connection); its thread's CPU seconds.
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
        if (role == Role::Sink) {
            while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
            }
        } else {
            while (SSL_write(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
            }
        }
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(context);
        ERR_clear_error();
        cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }

    int listener_ = -1;
    int port_ = 0;
    double cpu_ = 0;  // written by the thread before it ends
    std::thread thread_;
};

// The agent's end, set up as an HTTPS exchange or a tunnel has it: timed, 120 s waits.
std::unique_ptr<gantrel::Tls> connectTo(const Server& server) {
    auto tls = std::make_unique<gantrel::Tls>();
    tls->addTrustedCertificatePin("127.0.0.1", identity().fingerprint);
    if (!tls->connect(std::string("127.0.0.1"), server.portText()) || !tls->startTLS())
        die("client connection failed");
    tls->setBlocking(false, 120000);
    return tls;
}

// Runs one direction: the agent's side moves kVolume bytes per iteration with step(), the
// server thread serves the other side until the connection closes.
template <typename Step>
void run(benchmark::State& state, Server::Role role, Step step) {
    Server server(role);
    auto tls = connectTo(server);
    const int piece = static_cast<int>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(piece), 'c');
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        for (int64_t moved = 0; moved < kVolume;) {
            const int n = step(*tls, buffer.data(), piece);
            if (n <= 0) die("transfer failed");
            moved += n;
        }
    }
    const double clientCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    state.SetLabel(SSL_get_cipher(tls->ssl()));
    state.SetBytesProcessed(state.iterations() * kVolume);
    tls->close();
    const double serverCpu = server.join();
    const auto perIteration = [&](double seconds) {
        return benchmark::Counter(seconds / static_cast<double>(state.iterations()));
    };
    state.counters["client_cpu_s"] = perIteration(clientCpu);
    state.counters["server_cpu_s"] = perIteration(serverCpu);
}

// The tunnel's direction towards the appliance: sendAll of each piece the relay took in.
void BM_TlsSendAll(benchmark::State& state) {
    run(state, Server::Role::Sink,
        [](gantrel::Tls& tls, char* buffer, int piece) { return tls.sendAll(buffer, piece); });
}

// The tunnel's direction from the appliance: one receive of at most the relay's buffer.
void BM_TlsRecv(benchmark::State& state) {
    run(state, Server::Role::Source,
        [](gantrel::Tls& tls, char* buffer, int piece) { return tls.recv(buffer, piece); });
}

// A counted body: exact pieces of 1024 bytes.
void BM_TlsRecvAll(benchmark::State& state) {
    run(state, Server::Role::Source,
        [](gantrel::Tls& tls, char* buffer, int piece) { return tls.recvAll(buffer, piece); });
}

}  // namespace

// 7168: the relay's buffer; 1024: the body pieces of an HTTPS reply; 16384: a whole record.
BENCHMARK(BM_TlsSendAll)
    ->Arg(7168)
    ->Arg(16384)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsRecv)
    ->Arg(7168)
    ->Arg(16384)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsRecvAll)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
