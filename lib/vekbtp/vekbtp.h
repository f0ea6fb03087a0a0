#pragma once
// The framing interface: how a message is laid out on the wire as a head
// and a body. One instance serves every session of a service; all
// per-message state lives in the session, so the framing takes no lock.
#include <cstdint>
#include <map>
#include <string>

namespace vekcppbase {
class vekdbi;
}

namespace vekcppnet {

class vekntp;
class veksession;

class vekbtp {
public:
    explicit vekbtp(vekntp* ntp);
    virtual ~vekbtp();
    vekbtp(const vekbtp&) = delete;
    vekbtp& operator=(const vekbtp&) = delete;

    virtual int init(vekcppbase::vekdbi* rdbi, vekcppbase::vekdbi* ldbi) = 0;
    // Of every pair, the first form takes a time-out in seconds, the second
    // uses the transport's default receive or send time-out.
    virtual int async_recv_head(veksession* session, uint32_t timeout) = 0;
    virtual int async_recv_head(veksession* session) = 0;
    virtual int async_recv_body(veksession* session, uint32_t timeout) = 0;
    virtual int async_recv_body(veksession* session) = 0;
    virtual int async_recv_some(veksession* session, uint32_t minlen, uint32_t timeout) = 0;
    virtual int async_recv_some(veksession* session, uint32_t minlen) = 0;
    virtual int unpackaging_head(veksession* session) = 0;
    virtual int unpackaging_body(veksession* session) = 0;
    virtual int unpackaging_reserved(void* arg) = 0;
    virtual int packaging_head(veksession* session, const std::string& bsid) = 0;
    virtual int packaging_body(veksession* session, const unsigned char* body, uint32_t body_size,
                               uint32_t body_len) = 0;
    virtual int packaging_reserved(veksession* session, void* arg1, uint32_t arg2, uint32_t arg3,
                                   void* arg4, uint32_t arg5) = 0;
    virtual int async_send_head(veksession* session, uint32_t timeout) = 0;
    virtual int async_send_head(veksession* session) = 0;
    virtual int async_send_body(veksession* session, uint32_t timeout) = 0;
    virtual int async_send_body(veksession* session) = 0;
    virtual int async_send_buf(veksession* session, uint32_t timeout) = 0;
    virtual int async_send_buf(veksession* session) = 0;

    vekntp* ntp() const { return m_ntp; }

    vekntp* m_ntp;  // not owned
    // Copied in by the service registry after init; read-only afterwards.
    std::map<std::string, std::string> m_settings;
    // The implementation's name ("vekbtpnone"); fixed at construction.
    std::string name;
};

}  // namespace vekcppnet
