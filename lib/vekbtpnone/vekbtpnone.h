#pragma once
// The pass-through framing: no head on the wire, no bytes added; a message
// is its body alone.
#include "vekbtp/vekbtp.h"

namespace vekcppnet {

class vekbtpnone : public vekbtp {
public:
    explicit vekbtpnone(vekntp* ntp);
    ~vekbtpnone() override;

    int init(vekcppbase::vekdbi* rdbi, vekcppbase::vekdbi* ldbi) override;
    int async_recv_head(veksession* session, uint32_t timeout) override;
    int async_recv_head(veksession* session) override;
    int async_recv_body(veksession* session, uint32_t timeout) override;
    int async_recv_body(veksession* session) override;
    int async_recv_some(veksession* session, uint32_t minlen, uint32_t timeout) override;
    int async_recv_some(veksession* session, uint32_t minlen) override;
    int unpackaging_head(veksession* session) override;
    int unpackaging_body(veksession* session) override;
    int unpackaging_reserved(void* arg) override;
    int packaging_head(veksession* session, const std::string& bsid) override;
    int packaging_body(veksession* session, const unsigned char* body, uint32_t body_size,
                       uint32_t body_len) override;
    int packaging_reserved(veksession* session, void* arg1, uint32_t arg2, uint32_t arg3,
                           void* arg4, uint32_t arg5) override;
    int async_send_head(veksession* session, uint32_t timeout) override;
    int async_send_head(veksession* session) override;
    int async_send_body(veksession* session, uint32_t timeout) override;
    int async_send_body(veksession* session) override;
    int async_send_buf(veksession* session, uint32_t timeout) override;
    int async_send_buf(veksession* session) override;

private:
    // Sends the send buffer's body (what async_send_body and async_send_buf do).
    int _send_body(veksession* session, uint32_t timeout, const char* func);
};

// The built-in framing factory (a framing library's "vekbtp_create").
vekbtp* vekbtpnone_create(vekntp* ntp);

}  // namespace vekcppnet
