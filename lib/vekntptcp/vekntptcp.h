#pragma once
// The transport of plain TCP services: raw bytes, one connection per
// session, no framing of its own.
#include "vekntp/vekntp.h"

namespace vekcppnet {

class vekntptcp : public vekntp {
public:
    explicit vekntptcp(uint32_t io_threads);
    ~vekntptcp() override;

    using vekntp::async_connect;
    using vekntp::async_recv;
    using vekntp::async_recv_some;
    using vekntp::async_send;

    veksession* async_connect(const std::string& bsid, const std::string& target,
                              const std::string& host, uint16_t port, uint64_t context,
                              veksession* psession, bool pclosec, bool spare,
                              session_callback connect_callback, session_callback finish_callback,
                              session_callback close_callback, uint32_t timeout) override;
    int async_send(veksession* session, const unsigned char* buf, uint32_t bufsize,
                   uint32_t buflen, uint32_t timeout) override;
    int async_recv(veksession* session, unsigned char* buf, uint32_t bufsize, uint32_t recvlen,
                   uint32_t timeout) override;
    int async_recv_some(veksession* session, unsigned char* buf, uint32_t bufsize,
                        uint32_t minlen, uint32_t timeout) override;

protected:
    veksession* _get_session(int32_t nr) override;
    void _received(veksession* session, const op_timer& timer, uint64_t flag, uint32_t length,
                   std::size_t bytes, const boost::system::error_code& ec);

private:
    // Receive steps shared by the exact and the at-least form, up to the
    // start of the read.
    int _prepare_recv(veksession* session, const char* op, uint32_t timeout, op_timer& timer,
                      uint64_t& flag);
    // The asynchronous rest of a receive that done bytes have already
    // reached: into room bytes at to, until condition holds.
    template <class Condition>
    int _read_rest(veksession* session, const op_timer& timer, uint64_t flag, uint32_t timeout,
                   uint32_t length, const char* op, unsigned char* to, std::size_t room,
                   std::size_t done, Condition condition);
};

// The built-in transport factory (a transport library's "vekntp_create").
vekntp* vekntptcp_create(uint32_t io_threads);

}  // namespace vekcppnet
