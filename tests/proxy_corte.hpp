// tests/proxy_corte.hpp: a TCP proxy between a client and the test server that
// counts the statements clients send (COM_QUERY, COM_STMT_EXECUTE) and, when
// armed, breaks every client connection right after forwarding the n-th one:
// the server still runs (and commits) that statement, the client only sees its
// connection lost, as when a network or server fault strikes mid-statement.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_db {

class ProxyCorte {
 public:
  explicit ProxyCorte(int server_port) : server_port_(server_port) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 64);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Aceptar(); });
  }
  ~ProxyCorte() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }
  // Statements forwarded so far, by every connection.
  int sentencias() const { return sentencias_.load(); }
  // Breaks the connection that sends the n-th statement from now, right after
  // forwarding it.
  void CortarTrasSentencia(int n) { corte_ = sentencias_.load() + n; }
  // True until the armed cut has happened.
  bool armado() const { return corte_ != 0; }
  void Desarmar() { corte_ = 0; }
  // Passes only the first `bytes` bytes of the answer to the next statement,
  // then breaks that client's connection: a result stream cut part-way.
  void CortarRespuestaTras(long bytes) { corteRespuesta_ = bytes; }
  // Bytes sent to clients so far.
  long bytesRespuesta() const { return bytesRespuesta_.load(); }
  // Bytes the clients sent (statements and their parameters).
  long bytesPeticion() const { return bytesPeticion_.load(); }

 private:
  void Aceptar() {
    while (!stop_) {
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(server_port_));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(s);
        continue;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, c, s] { Bombear(c, s); });
    }
  }

  // Copies both ways; parses the client's packets to count commands.
  void Bombear(int cliente, int servidor) {
    std::vector<unsigned char> cabecera;  // bytes of a packet header being read
    size_t resto = 0;                     // payload bytes left of the current packet
    bool primerByte = false;              // the next payload byte is a command byte
    bool comando = false;                 // the current packet starts a command
    bool cortar = false;
    long pasar = -1;  // answer bytes still let through before a cut; -1: no cut
    char buf[65536];
    pollfd fds[2] = {{cliente, POLLIN, 0}, {servidor, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 2, 200) <= 0) continue;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(servidor, buf, sizeof buf);
        if (n <= 0) break;
        if (pasar >= 0) n = std::min<ssize_t>(n, pasar);
        // Counted before the client can read them: a test reads the count
        // as soon as its statement returns.
        bytesRespuesta_ += n;
        if (write(cliente, buf, n) != n) break;
        if (pasar >= 0 && (pasar -= n) == 0) break;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(cliente, buf, sizeof buf);
        if (n <= 0) break;
        bytesPeticion_ += n;
        for (ssize_t i = 0; i < n; ++i) {
          unsigned char b = static_cast<unsigned char>(buf[i]);
          if (resto == 0) {
            cabecera.push_back(b);
            if (cabecera.size() == 4) {
              resto = cabecera[0] | (cabecera[1] << 8) | (cabecera[2] << 16);
              comando = cabecera[3] == 0;
              primerByte = true;
              cabecera.clear();
            }
            continue;
          }
          if (primerByte && comando && (b == 0x03 || b == 0x17)) {
            int k = ++sentencias_;
            if (long b = corteRespuesta_.exchange(0); b > 0) pasar = b;
            if (corte_ != 0 && k >= corte_) {
              corte_ = 0;
              cortar = true;
            }
          }
          primerByte = false;
          --resto;
        }
        if (write(servidor, buf, n) != n) break;
        if (cortar) break;
      }
    }
    // The client loses its connection at once; the server side stays open a
    // moment so the statement just forwarded runs to its end.
    close(cliente);
    if (cortar) {
      auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      pollfd f{servidor, POLLIN, 0};
      while (std::chrono::steady_clock::now() < hasta && poll(&f, 1, 100) >= 0) {
        if (f.revents & POLLIN) break;  // the answer came: the statement finished
      }
    }
    close(servidor);
  }

  int server_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sentencias_{0};
  std::atomic<int> corte_{0};
  std::atomic<long> corteRespuesta_{0};
  std::atomic<long> bytesRespuesta_{0};
  std::atomic<long> bytesPeticion_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace testing_db
