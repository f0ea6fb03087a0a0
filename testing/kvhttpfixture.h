#pragma once
// A loopback HTTP server for tests, on Boost.Beast: it listens on 127.0.0.1
// with a port the kernel picks, counts the requests it has read and keeps
// the last one as it arrived, and answers each by its mode.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/kvnetfixtures.h"

namespace kvtesting {

// The reply of a server in normal mode.
struct http_reply {
    unsigned status = 200;
    std::string body = "hello";
    // Without a length field the server closes its sending side after the
    // body, which ends the reply.
    bool with_length = true;
};

// One request as the server read it.
struct http_request {
    std::string head;    // the raw bytes up to and including the empty line
    std::string method;  // "GET"
    std::string target;  // "/a/b.txt"
    unsigned version = 0;  // 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;  // in wire order
    std::size_t extra = 0;  // bytes that had arrived after the head when it was read
};

class http_server : public loopback_server {
public:
    enum mode {
        normal,            // answers every request with the reply
        silent,            // reads requests, never answers
        oversized_body,    // a reply whose body is one byte beyond the parser's limit
        oversized_header,  // a reply whose header is beyond the parser's limit
    };
    // The in-memory body limit of the client's reply parser, and the
    // header limit.
    static const uint64_t body_limit = 8388608;
    static const uint64_t header_limit = 8192;

    explicit http_server(mode m = normal, http_reply reply = http_reply());
    ~http_server() override;

    // Requests read so far (any thread).
    uint64_t requests() const { return m_requests.load(); }
    // The last request read (empty fields before the first).
    http_request last_request();

protected:
    void on_accept(const conn_ptr& c) override;

private:
    // Reads one request head on c (keeping what follows it in pending), then answers.
    void _read_request(const conn_ptr& c, std::shared_ptr<std::string> pending);
    void _answer(const conn_ptr& c, std::shared_ptr<std::string> pending);

    const mode m_mode;
    const http_reply m_reply;
    std::atomic<uint64_t> m_requests{0};
    http_request m_last;  // under m_lock
};

// Answers every connection at once, without waiting for a request: a reply
// header announcing content_length body bytes, then sent of them as fast as
// the peer takes them; then it goes silent (reads until the peer closes,
// never writes or closes again), so a reader of the reply waits for good.
class stalled_reply_server : public loopback_server {
public:
    stalled_reply_server(uint64_t content_length, uint64_t sent);
    ~stalled_reply_server() override;

protected:
    void on_accept(const conn_ptr& c) override;

private:
    const std::string m_head;
    const uint64_t m_sent;
};

}  // namespace kvtesting
