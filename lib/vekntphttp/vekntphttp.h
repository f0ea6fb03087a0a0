#pragma once
// The HTTP transport: sessions, listeners, connects and time-outs as the TCP
// transport has them, but a send writes one GET request for the session's
// target and a receive reads one whole reply, whose body goes into the
// caller's buffer (target empty) or into the file the target names.
#include "vekntp/vekntp.h"

namespace vekcppnet {

class vekntphttp : public vekntp {
public:
    explicit vekntphttp(uint32_t io_threads);
    ~vekntphttp() override;

    using vekntp::async_connect;
    using vekntp::async_recv;
    using vekntp::async_recv_some;
    using vekntp::async_send;

    // Connects as the TCP transport does and prepares the request: GET,
    // HTTP/1.1, "Host" (host as given, no port) and "User-Agent".
    veksession* async_connect(const std::string& bsid, const std::string& target,
                              const std::string& host, uint16_t port, uint64_t context,
                              veksession* psession, bool pclosec, bool spare,
                              session_callback connect_callback, session_callback finish_callback,
                              session_callback close_callback, uint32_t timeout) override;
    // Writes the prepared request for the session's target; buf and buflen
    // are checked (and name the length in the time-out text) but not sent.
    int async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                   uint32_t buflen, uint32_t timeout) override;
    // Both read one whole reply; recvlen and minlen only enter the checks and
    // the time-out text.
    int async_recv(veksession* session, unsigned char* buf, uint32_t bufsize, uint32_t recvlen,
                   uint32_t timeout) override;
    int async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                        uint32_t minlen, uint32_t timeout) override;

    // The User-Agent of every request.
    static const char* const user_agent;

protected:
    veksession* _get_session(int32_t nr) override;
    // The reply is complete (or failed): its body, or for a file reply the
    // bytes read past it, goes into buf when it fits; then the upcall.
    void _received(veksession* session, const op_timer& timer, uint64_t flag, uint32_t length,
                   unsigned char* buf, uint32_t bufsize, bool to_file,
                   const boost::system::error_code& ec);

private:
    // The receive of both forms, after their own argument checks.
    int _recv(veksession* session, unsigned char* buf, uint32_t bufsize, uint32_t length,
              uint32_t timeout, const char* op);
    // Opens the body file named by target for writing, as a path below the
    // working directory: the leading '/' dropped, ".." steps refused, a link
    // at the final component not followed, only regular files. The file
    // keeps its content until the receive truncates it. The descriptor, or
    // -1 with errno set.
    static int _open_body_file(const std::string& target);
};

// The built-in transport factory (a transport library's "vekntp_create").
vekntp* vekntphttp_create(uint32_t io_threads);

}  // namespace vekcppnet
