/*
 * Carries out veksession's bookkeeping. The constructor gives defaults and then hands over to
 * reset. _init_buf replaces buffer storage while keeping the bytes held. set_send_body sizes the
 * send buffer by doubling, up to max_bufsize. Errors are kept as a code and text pair under
 * m_error_lock. save_dbglog writes one summary line into the current logger. Fields that reset
 * does not touch carry over to a session's next use: buffer storage and sizes, m_md, m_module,
 * pool_index and dbglog.
 */
#include "veksession/veksession.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "veksock/veksock.h"

namespace vekcppnet {

veksession::veksession()
    : nr(1),
      na(3),
      m_md(nullptr),
      m_errcode(0),
      send_phase(0),
      recv_phase(0),
      body_unpacked(0),
      recv_append(0),
      body_len_wanted(0),
      m_start_time(0),
      m_end_time(0),
      init_bufsize(0),
      max_bufsize(0),
      step(0),
      na_seq(0),
      psession(nullptr),
      child_count(0),
      rdbi(nullptr),
      ldbi(nullptr),
      m_async_count(0),
      pclosec(false),
      processing(false),
      child_lock(false),
      m_module(nullptr),
      m_sock(nullptr),
      pool_index(0),
      step_max_interval(0),
      circle_count(0),
      connect_timeout(8),
      send_timeout(32),
      recv_timeout(32) {
    for (auto& c : context) c.store(0);
    for (auto& f : async_flags) f.store(0);
    for (auto& f : start_state) f.store(0);
    // No storage exists yet, so reset skips the zeroing of bytes.
    reset();
}

// The module, the socket object and the peers belong to others.
veksession::~veksession() { dbglog.flush(); }

// The code and text are cleared under the lock, so a concurrent set_error sees either the old pair
// or the cleared one, never half of each.
void veksession::reset(bool zero_buffers) {
    nr = 1;
    na = 3;
    bsid.clear();
    module_bsid.clear();
    {
        std::lock_guard<std::mutex> g(m_error_lock);
        m_errcode.store(0);
        errstr.clear();
    }
    send_phase = 0;
    recv_phase = 0;
    body_unpacked = 0;
    recv_append = 0;
    body_len_wanted = 0;
    m_start_time = 0;
    m_end_time = 0;
    // The lengths are cleared whether or not the bytes are zeroed.
    for (session_buffer* b : {&send_buffer, &recv_buffer}) {
        if (b->data && zero_buffers) std::memset(b->data, 0, b->size);
        b->head_len = 0;
        b->body_len = 0;
    }
    step.store(0);
    na_seq.store(0);
    for (auto& c : context) c.store(0);
    children.clear();
    psession = nullptr;
    child_count.store(0);
    rdbi = nullptr;
    ldbi = nullptr;
    target.clear();
    // Clearing released_callback here means a session reset before its release never runs it.
    m_connect_callback = nullptr;
    m_close_callback = nullptr;
    m_finish_callback = nullptr;
    released_callback = nullptr;
    m_async_count.store(0);
    for (auto& f : async_flags) f.store(0);
    for (auto& f : start_state) f.store(0);
    pclosec = false;
    bs_note.clear();
    processing.store(false);
    child_lock.store(false);
    // m_sock is cleared, but m_md and m_module are kept.
    m_sock = nullptr;
    step_max_interval = 0;
    circle_count.store(0);
    connect_timeout = 8;
    send_timeout = 32;
    recv_timeout = 32;
}

// The copy takes head_len + body_len bytes, so size must be at least that. Bytes past the copied
// ones are left indeterminate. When allocation fails, the old storage and size stay as they were
// and -1 is returned.
int veksession::_init_buf(session_buffer& buf, uint32_t size, const char* func) {
    unsigned char* data = new (std::nothrow) unsigned char[size];
    if (!data) {
        VEK_LOG(func, "new(nothrow) u_char[%u] failed", size);
        return -1;
    }
    if (buf.data) {
        // The held bytes are copied before the old storage is freed.
        std::memcpy(data, buf.data, buf.head_len + buf.body_len);
        delete[] buf.data;
    }
    buf.size = size;
    buf.data = data;
    return 0;
}

int veksession::init_send_buf(uint32_t size) {
    return _init_buf(send_buffer, size, "vekcppnet::veksession::init_send_buf");
}

int veksession::init_recv_buf(uint32_t size) {
    return _init_buf(recv_buffer, size, "vekcppnet::veksession::init_recv_buf");
}

// bufsize is used only for the check against buflen.
int veksession::set_send_body(const unsigned char* body, uint32_t bufsize, uint32_t buflen) {
    const char* func = "vekcppnet::veksession::set_send_body";
    if (bufsize < buflen) {
        VEK_LOG(func, "invalid parameter[bufsize '%u' is less than buflen '%u']", bufsize, buflen);
        return -1;
    }
    session_buffer& sb = send_buffer;
    const uint64_t head = sb.head_len;
    // Computing in 64 bits keeps head + buflen from wrapping.
    const uint64_t want = head + buflen;
    if (want > sb.size) {
        // Doubling in 64 bits: a buffer without storage starts from one byte
        // so that the loop always ends at max_bufsize.
        uint64_t new_size = sb.size ? uint64_t(sb.size) * 2 : 1;
        while (new_size < want && new_size < max_bufsize) new_size *= 2;
        // The clamp can take the size below want. For example, head 100 and body 3000 double to
        // 4000, which a maximum of 2500 clamps to below 3100, and the next check refuses it.
        if (new_size > max_bufsize) new_size = max_bufsize;
        if (new_size < want) {
            VEK_LOG(func, "new_bufsize '%u' is less than required buflen '%u'",
                    static_cast<uint32_t>(new_size), buflen);
            return -1;
        }
        if (init_send_buf(static_cast<uint32_t>(new_size)) != 0) {
            VEK_LOG(func, "this->init_send_buf failed");
            return -1;
        }
    }
    // The body goes right after the head. A null body or zero length leaves the stored bytes as
    // they were.
    if (body && buflen) std::memcpy(sb.data + sb.head_len, body, buflen);
    sb.body_len = buflen;
    return 0;
}

// The test and the write happen under one lock, so two callers cannot both see a code of 0 and
// both record.
bool veksession::set_error(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> g(m_error_lock);
    if (m_errcode.load() != 0) return false;
    errstr = text;
    m_errcode.store(code);
    return true;
}

void veksession::force_error(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> g(m_error_lock);
    errstr = text;
    m_errcode.store(code);
}

std::string veksession::error_text() const {
    std::lock_guard<std::mutex> g(m_error_lock);
    return errstr;
}

const char* veksession::nr_text(int32_t code) {
    switch (code) {
        case 1: return "server";
        case 2: return "client";
        default: return "unknown";
    }
}

const char* veksession::na_text(int32_t code) {
    switch (code) {
        case 0: return "connect";
        case 1: return "send";
        case 2: return "receive";
        case 3: return "accept";
        case 4: return "close";
        case 6: return "module";
        default: return "unknown";
    }
}

std::string veksession::na_name() const { return na_text(na); }

std::string veksession::nr_name() const { return nr_text(nr); }

void veksession::add_child(veksession* child) { children.push_back(child); }

// compare_exchange_strong does not fail spuriously, so false means the slot held some other value.
// expected is a local copy, and the value it reads back is dropped.
bool veksession::test_set_async_flag(uint32_t kind, uint64_t expected, uint64_t desired) {
    if (kind >= async_kinds) return false;
    return async_flags[kind].compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

void veksession::save_dbglog() {
    if (!vekcppbase::vekdbglog::is_enabled()) return;
    vekcppbase::vekdbglog* lg = vekcppbase::vekdbglog::instance();
    if (lg->empty()) return;
    int32_t code;
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_error_lock);
        code = m_errcode.load();
        text = errstr;
    }
    // Send length is head + body, the same measure that recv_buflen uses for the receive side.
    const unsigned send_len = send_buffer.head_len + send_buffer.body_len;
    // With a socket object the line ends with both endpoints.
    char endpoints[640] = "";
    if (m_sock) {
        std::snprintf(endpoints, sizeof(endpoints),
                      ", local_ipaddr=%s, local_port=%d, remote_ipaddr=%s, remote_port=%d",
                      m_sock->local_ipaddr.c_str(), static_cast<int>(m_sock->local_port.load()),
                      m_sock->remote_ipaddr.c_str(), static_cast<int>(m_sock->remote_port.load()));
    }
    VEK_LOG("vekcppnet::veksession::save_dbglog",
            "session %p close with '%s', na='%s', bsid='%s', bs_note='%s', step=%u, "
            "async_count=%d, step_max_interval=%llu, na_seq=%llu, send_buflen=%u, "
            "recv_buflen=%u, errcode=%d, errstr='%s'%s",
            static_cast<void*>(this), nr_text(nr), na_text(na), bsid.c_str(), bs_note.c_str(),
            step.load(), m_async_count.load(), static_cast<unsigned long long>(step_max_interval),
            static_cast<unsigned long long>(na_seq.load()), send_len, recv_buflen(), code,
            text.c_str(), endpoints);
    // The flush writes the summary line together with the lines that were logged before it.
    lg->flush();
}

}  // namespace vekcppnet
