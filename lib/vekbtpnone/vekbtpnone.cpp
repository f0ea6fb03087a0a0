/*
 * Implements the pass-through framing, where a message has no head and its body starts at the head
 * offset of the session's buffers. Each send or receive form without a time-out fills in the
 * transport's default and calls the timed form. The head forms call the body forms, so receiving
 * or sending a head moves the body. The timed forms set the session's phase to 2, work out the
 * buffer offset and the room left, and hand the operation to the transport. Every level that sees
 * a failure logs one line and returns -1, and init, the head hooks, the unpack hooks and the
 * reserved hooks do nothing but return 0.
 */
#include "vekbtpnone/vekbtpnone.h"

#include <new>

#include "vekdbglog/vekdbglog.h"
#include "vekntp/vekntp.h"
#include "veksession/veksession.h"

namespace vekcppnet {

// The name is fixed here and checked by the factory test.
vekbtpnone::vekbtpnone(vekntp* ntp) : vekbtp(ntp) { name = "vekbtpnone"; }

vekbtpnone::~vekbtpnone() = default;

// With nothrow new, a failed allocation gives null instead of throwing, so callers must check the
// result.
vekbtp* vekbtpnone_create(vekntp* ntp) { return new (std::nothrow) vekbtpnone(ntp); }

int vekbtpnone::init(vekcppbase::vekdbi*, vekcppbase::vekdbi*) { return 0; }

// The head is empty: receiving it is receiving the body.
int vekbtpnone::async_recv_head(veksession* session, uint32_t timeout) {
    if (async_recv_body(session, timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_head", "this->async_recv_body failed");
    return -1;
}

int vekbtpnone::async_recv_head(veksession* session) {
    if (async_recv_head(session, ntp()->m_recv_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_head", "this->async_recv_head failed");
    return -1;
}

int vekbtpnone::async_recv_body(veksession* session, uint32_t timeout) {
    // The phase is set before the transport is called and is not reset if the call fails.
    session->recv_phase = 2;
    session_buffer& rb = session->recv_buffer;
    // With the append flag the new bytes follow the body already held.
    const uint32_t offset = rb.head_len + (session->recv_append == 1 ? rb.body_len : 0);
    // The room given is size - offset; for example, with a head of 6 and 20 bytes held under
    // append, the transport gets size - 26 and refuses when body_len_wanted exceeds that.
    if (ntp()->async_recv(session, rb.data + offset, rb.size - offset, session->body_len_wanted,
                          timeout) == 0)
        return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_body", "this->ntp()->async_recv failed");
    return -1;
}

int vekbtpnone::async_recv_body(veksession* session) {
    if (async_recv_body(session, ntp()->m_recv_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_body", "this->async_recv_body failed");
    return -1;
}

int vekbtpnone::async_recv_some(veksession* session, uint32_t minlen, uint32_t timeout) {
    session->recv_phase = 2;
    session_buffer& rb = session->recv_buffer;
    // This always lands right after the head, ignoring recv_append and any body already held; the
    // transport checks minlen against size - head_len.
    if (ntp()->async_recv_some(session, rb.data + rb.head_len, rb.size - rb.head_len, minlen,
                               timeout) == 0)
        return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_some", "this->ntp()->async_recv_some failed");
    return -1;
}

int vekbtpnone::async_recv_some(veksession* session, uint32_t minlen) {
    if (async_recv_some(session, minlen, ntp()->m_recv_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_recv_some", "this->async_recv_some failed");
    return -1;
}

int vekbtpnone::unpackaging_head(veksession*) { return 0; }

int vekbtpnone::unpackaging_body(veksession*) { return 0; }

int vekbtpnone::unpackaging_reserved(void*) { return 0; }

int vekbtpnone::packaging_head(veksession*, const std::string&) { return 0; }

int vekbtpnone::packaging_body(veksession* session, const unsigned char* body, uint32_t body_size,
                               uint32_t body_len) {
    const char* func = "vekcppnet::vekbtpnone::packaging_body";
    // A null body is accepted only with zero length, so an empty message needs no source buffer.
    if (!body && body_len) {
        VEK_LOG(func, "invalid parameter[body is NULL and body_len is '%u']", body_len);
        return -1;
    }
    // body_size is the caller's buffer size and must cover the body_len bytes copied; for example,
    // 99 against 100 is refused.
    if (body_size < body_len) {
        VEK_LOG(func, "invalid parameter[body_size '%u' is less than body_len '%u']", body_size,
                body_len);
        return -1;
    }
    // The head is cleared before the copy so the body starts at offset 0; it stays cleared even
    // when set_send_body then refuses.
    session->send_buffer.head_len = 0;
    if (session->set_send_body(body, body_size, body_len) != 0) {
        VEK_LOG(func, "session->set_send_body failed");
        return -1;
    }
    return 0;
}

int vekbtpnone::packaging_reserved(veksession*, void*, uint32_t, uint32_t, void*, uint32_t) {
    return 0;
}

// The head is empty: sending it is sending the body.
int vekbtpnone::async_send_head(veksession* session, uint32_t timeout) {
    if (async_send_body(session, timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_send_head", "this->async_send_body failed");
    return -1;
}

int vekbtpnone::async_send_head(veksession* session) {
    if (async_send_head(session, ntp()->m_send_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_send_head", "this->async_send_head failed");
    return -1;
}

int vekbtpnone::_send_body(veksession* session, uint32_t timeout, const char* func) {
    session->send_phase = 2;
    session_buffer& sb = session->send_buffer;
    // Sends body_len bytes from just past the head and offers size - head_len as room; for
    // example, a head of 10 with a body of size - 5 is refused by the transport.
    if (ntp()->async_send(session, sb.data + sb.head_len, sb.size - sb.head_len, sb.body_len,
                          timeout) == 0)
        return 0;
    VEK_LOG(func, "this->ntp()->async_send failed");
    return -1;
}

int vekbtpnone::async_send_body(veksession* session, uint32_t timeout) {
    // The func tag lets the transport-failure line name which public entry point was used.
    return _send_body(session, timeout, "vekcppnet::vekbtpnone::async_send_body");
}

int vekbtpnone::async_send_body(veksession* session) {
    if (async_send_body(session, ntp()->m_send_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_send_body", "this->async_send_body failed");
    return -1;
}

int vekbtpnone::async_send_buf(veksession* session, uint32_t timeout) {
    return _send_body(session, timeout, "vekcppnet::vekbtpnone::async_send_buf");
}

int vekbtpnone::async_send_buf(veksession* session) {
    if (async_send_buf(session, ntp()->m_send_timeout) == 0) return 0;
    VEK_LOG("vekcppnet::vekbtpnone::async_send_buf", "this->async_send_buf failed");
    return -1;
}

}  // namespace vekcppnet
