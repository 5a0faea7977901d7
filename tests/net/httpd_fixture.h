// Helpers of the embedded-server tests: a server running on its own thread
// for the life of a scope, and a raw client that sends exact bytes and reads
// one response (by Content-Length or chunks) or everything until close.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/httpd.h"
#include "net_fixture.h"
#include "runtime/core/thread.h"

namespace httpdfix {

class Running {
 public:
  Running(const morvek_httpd_config_t &cfg, morvek_httpd_handler_fn fn, void *user) {
    s_ = morvek_httpd_new(&cfg, fn, user);
    if (!s_) return;
    listen_rc_ = morvek_httpd_listen(s_);
    if (listen_rc_ == 0) started_ = morvek_thread_create(&tid_, 0, run, s_) == 0;
  }
  ~Running() {
    stop();
    morvek_httpd_free(s_);
  }
  // Stops and joins; the time it took in ms.
  int64_t stop() {
    int64_t t0 = netfix::now_ms();
    if (started_) {
      morvek_httpd_stop(s_);
      morvek_thread_join(tid_, nullptr);
      started_ = false;
    }
    return netfix::now_ms() - t0;
  }
  int port() const { return (int)morvek_httpd_port(s_); }
  int listen_rc() const { return listen_rc_; }
  bool ok() const { return started_; }

 private:
  static void *run(void *arg) {
    morvek_httpd_run(static_cast<morvek_httpd_t *>(arg));
    return nullptr;
  }
  morvek_httpd_t *s_ = nullptr;
  morvek_thread_t tid_{};
  int listen_rc_ = -1;
  bool started_ = false;
};

// A client connection with a receive time-out.
class Client {
 public:
  explicit Client(int port, int timeout_ms = 10000) : fd_(netfix::tcp_connect(port)) {
    if (fd_ >= 0) netfix::set_rcvtimeo(fd_, timeout_ms);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string &data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size(); }
  // Everything until the server closes (or the time-out).
  std::string until_close() {
    std::string out = buffered_;
    buffered_.clear();
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    return out;
  }
  // One response: head and body; empty when the connection ended first.
  // `head_only` for the reply to a HEAD request.
  std::string response(bool head_only = false) {
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return "";
    std::string head = buffered_.substr(0, end + 4);
    size_t pos = end + 4;
    std::string lower;
    for (char c : head) lower += (char)tolower((unsigned char)c);
    if (!head_only && lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buffered_.find("\r\n", pos)) == std::string::npos)
          if (!more()) return "";
        size_t len = strtoul(buffered_.substr(pos, eol - pos).c_str(), nullptr, 16);
        while (buffered_.size() < eol + 2 + len + 2)
          if (!more()) return "";
        pos = eol + 2 + len + 2;
        if (len == 0) break;
      }
    } else if (!head_only) {
      size_t cl = lower.find("content-length: ");
      size_t len = cl == std::string::npos ? 0 : strtoul(lower.c_str() + cl + 16, nullptr, 10);
      while (buffered_.size() < pos + len)
        if (!more()) return "";
      pos += len;
    }
    std::string out = buffered_.substr(0, pos);
    buffered_.erase(0, pos);
    return out;
  }
  // True when the server has closed: a read sees the end at once.
  bool closed_by_peer() {
    if (!buffered_.empty()) return false;
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  bool more() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, (size_t)n);
    return true;
  }
  int fd_;
  std::string buffered_;
};

// The body of a chunked message, de-chunked; "!" when malformed or unended.
inline std::string dechunk(const std::string &msg) {
  size_t pos = msg.find("\r\n\r\n");
  if (pos == std::string::npos) return "!";
  pos += 4;
  std::string body;
  for (;;) {
    size_t eol = msg.find("\r\n", pos);
    if (eol == std::string::npos) return "!";
    size_t len = strtoul(msg.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (len == 0) return msg.compare(eol, 4, "\r\n\r\n") == 0 ? body : "!";
    if (msg.size() < eol + 2 + len + 2) return "!";
    body += msg.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
}

}  // namespace httpdfix
