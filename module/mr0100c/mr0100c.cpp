#include "mr0100c/mr0100c.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vekbtp/vekbtp.h"
#include "vekdbglog/vekdbglog.h"
#include "vekfile/vekfile.h"
#include "vekmd/vekmd.h"
#include "vekntp/vekntp.h"
#include "veksession/veksession.h"
#include "vekutil/vekutil.h"

using vekcppbase::vekdbglog;
using vekcppbase::vekfile;
using vekcppbase::vekutil;
using vekcppnet::veksession;

// A failure line under this module's own class name and source file (the
// server module shares the walk but logs under its own names). The format
// stays a literal, checked by the logger's format attribute.
#define MR_LOG(op, ...)                                                          \
    do {                                                                         \
        if (vekdbglog::is_enabled())                                             \
            vekdbglog::instance()->log(m_src_file, _fn(op).c_str(), __LINE__, __VA_ARGS__); \
    } while (0)

namespace kelvadorin {

mr0100c::mr0100c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
                 const std::string& note, const std::string& text2)
    : mr0100c(btp, bsid, text1, note, text2, "kelvadorin::mr0100c", __FILE__) {}

mr0100c::mr0100c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
                 const std::string& note, const std::string& text2, const char* class_name,
                 const char* src_file)
    : vekmodule(btp, bsid, text1, note, text2), m_class_name(class_name), m_src_file(src_file) {}

mr0100c::~mr0100c() { delete[] m_vry_buf; }

vekcppnet::vekmodule* mr0100c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2) {
    return new (std::nothrow) mr0100c(btp, bsid, text1, note, text2);
}

void mr0100c::detach(veksession*) {}

int mr0100c::reserved(void*, void*) { return 0; }

std::string mr0100c::_fn(const char* op) const {
    std::string fn(m_class_name);
    fn += "::";
    fn += op;
    return fn;
}

uint64_t mr0100c::wait_ms(uint32_t seconds) {
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
    return ms > max_wait_ms ? max_wait_ms : ms;
}

int mr0100c::_get_jump_index(const std::vector<dataflow_item>& steps, const std::string& name,
                             uint32_t& index) {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].name == name) {
            index = static_cast<uint32_t>(i);
            return 0;
        }
    }
    return -1;
}

int mr0100c::process(veksession* session) {
    if (_test_flow(session) == 0) return 0;
    MR_LOG("process", "this->_test_flow failed");
    return -1;
}

int mr0100c::_test_flow(veksession* session) {
    const std::vector<dataflow_item>& steps = util_test_project::m_current_project.dataflow;
    const uint32_t n = static_cast<uint32_t>(steps.size());

    // 1. The receive step that the previous call completed has its last
    // chunk in the receive buffer now.
    if (m_last_index != -1) {
        const uint32_t last = static_cast<uint32_t>(m_last_index);
        m_last_index = -1;
        if (last < n && steps[last].action == action_receive && steps[last].recv_vrylen != 0 &&
            _test_flow_receive_verify(session, steps[last]) != 0) {
            MR_LOG("_test_flow", "this->_test_flow_receive_verify failed");
            return -1;
        }
    }

    // 2. The wait that the previous chunk left. The next call, made when the
    // wait is over, carries on from here.
    if (m_wait != 0) {
        const uint64_t ms = wait_ms(m_wait);
        m_wait = 0;
        if (_start_wait(session, ms) != 0) {
            MR_LOG("_test_flow", "this->_start_wait failed");
            return -1;
        }
        return 0;
    }

    // 3. End of the list.
    if (m_index >= n) return 0;

    // 4. Jumps. The step reached is dispatched below without a second look
    // at whether it is a jump.
    if (steps[m_index].action == action_jump) {
        if (m_jump_count == -1) {
            uint32_t target = 0;
            if (_get_jump_index(steps, steps[m_index].jump_action_name, target) != 0) {
                // The lookup has no reason of its own, and the dispatcher's
                // error for a failed call has no text: the session carries
                // this one, so its closing line and the run's summary say
                // what is wrong.
                const std::string reason = "jump_action_name '" + steps[m_index].jump_action_name +
                                           "' is not found with dataflow name '" +
                                           steps[m_index].name + "'";
                session->set_error(-1, reason);
                MR_LOG("_test_flow", "%s", reason.c_str());
                MR_LOG("_test_flow", "this->_get_jump_index failed");
                return -1;
            }
            // 32-bit arithmetic: a count of 0 gives -1 again, a jump without end.
            m_jump_count = static_cast<int32_t>(steps[m_index].jump_action_count - 1u);
            m_jump_index = target;
            m_index = target;
        } else if (m_jump_count == 0) {
            ++m_index;
            m_jump_count = -1;
            if (m_index >= n) return 0;
        } else {
            // Counted down in unsigned arithmetic: a count above 2^31 starts
            // below -1 and wraps over to the positive side instead of
            // overflowing, so every count N still jumps N times.
            m_jump_count = static_cast<int32_t>(static_cast<uint32_t>(m_jump_count) - 1u);
            m_index = m_jump_index;
        }
    }

    // 5. Dispatch.
    const dataflow_item& step = steps[m_index];
    switch (step.action) {
        case action_send:
            if (_test_flow_send(session, step) != 0) {
                MR_LOG("_test_flow", "this->_test_flow_send failed");
                return -1;
            }
            break;
        case action_receive:
            if (_test_flow_receive(session, step) != 0) {
                MR_LOG("_test_flow", "this->_test_flow_receive failed");
                return -1;
            }
            break;
        case action_close:
            break;
        default:
            MR_LOG("_test_flow", "invalid action '%d' with dataflow index '%u'", step.action,
                   m_index);
            return -1;
    }

    // 6. The same step goes on at the next call while it has bytes left.
    if ((step.action == action_send && m_send_remain != 0) ||
        (step.action == action_receive && m_recv_remain != 0))
        return 0;
    m_last_index = static_cast<int32_t>(m_index);
    ++m_index;
    return 0;
}

int mr0100c::_test_flow_send(veksession* session, const dataflow_item& step) {
    vekcppnet::session_buffer& sb = session->send_buffer;
    const uint32_t room = sb.data && sb.size > sb.head_len ? sb.size - sb.head_len : 0;
    unsigned char* body = sb.data ? sb.data + sb.head_len : nullptr;

    if (m_send_remain == 0) {
        if (step.send_file.empty()) {
            m_send_remain = step.send_len;
            // Made once per run of the step; every chunk sends them again.
            // Only the bytes the chunks can send are made: a chunk never
            // sends more than the step's length.
            const uint32_t used =
                step.send_len < chunk_size ? static_cast<uint32_t>(step.send_len) : chunk_size;
            if (vekutil::gen_random(body, room, used) != 0) {
                MR_LOG("_test_flow_send", "vekutil::gen_random failed");
                return -1;
            }
        } else {
            uint64_t filelen = 0;
            if (vekfile::get_length(step.send_file, filelen) != 0) {
                MR_LOG("_test_flow_send", "vekfile::get_length failed");
                return -1;
            }
            if (step.send_len > filelen) {
                MR_LOG("_test_flow_send",
                       "send_len '%lu' is greater than send_file len '%lu' with dataflow name '%s'",
                       static_cast<unsigned long>(step.send_len),
                       static_cast<unsigned long>(filelen), step.name.c_str());
                return -1;
            }
            m_send_remain = step.send_len;
            m_send_offset = 0;
        }
    }

    const uint32_t c =
        m_send_remain < chunk_size ? static_cast<uint32_t>(m_send_remain) : chunk_size;
    // The chunk is read straight into the buffer: a buffer configured smaller
    // than a chunk is refused rather than overrun.
    if (c > room) {
        MR_LOG("_test_flow_send", "send buffer room '%u' is less than chunk '%u' with dataflow name '%s'",
               room, c, step.name.c_str());
        return -1;
    }
    if (!step.send_file.empty()) {
        if (vekfile::read(step.send_file, body, m_send_offset, c) != 0) {
            MR_LOG("_test_flow_send", "vekfile::read failed");
            return -1;
        }
        m_send_offset += c;
    }
    m_send_remain -= c;
    sb.body_len = c;

    if (btp()->packaging_head(session, session->bsid) != 0) {
        MR_LOG("_test_flow_send", "this->btp()->packaging_head failed");
        return -1;
    }
    if (btp()->async_send_buf(session) != 0) {
        MR_LOG("_test_flow_send", "this->btp()->async_send_buf failed");
        return -1;
    }
    m_wait = step.wtime;
    return 0;
}

int mr0100c::_test_flow_receive(veksession* session, const dataflow_item& step) {
    if (m_recv_remain == 0) m_recv_remain = step.recv_len;
    const uint32_t c =
        m_recv_remain < chunk_size ? static_cast<uint32_t>(m_recv_remain) : chunk_size;
    m_recv_remain -= c;

    if (m_recv_remain == 0 && step.recv_mode != recv_fixed) {
        if (btp()->async_recv_some(session, c) != 0) {
            MR_LOG("_test_flow_receive", "this->btp()->async_recv_some failed");
            return -1;
        }
    } else {
        session->body_len_wanted = c;
        if (btp()->async_recv_body(session) != 0) {
            MR_LOG("_test_flow_receive", "this->btp()->async_recv_body failed");
            return -1;
        }
    }
    m_wait = step.wtime;
    return 0;
}

int mr0100c::_test_flow_receive_verify(veksession* session, const dataflow_item& step) {
    if (step.recv_vrylen == 0) return 0;

    uint64_t filelen = 0;
    if (vekfile::get_length(step.recv_vryfile, filelen) != 0) {
        MR_LOG("_test_flow_receive_verify", "vekfile::get_length failed");
        return -1;
    }
    // Compared without a sum, so offsets near the 64-bit limit cannot wrap.
    if (step.recv_vryoff > filelen || step.recv_vrylen > filelen - step.recv_vryoff) {
        MR_LOG("_test_flow_receive_verify",
               "recv_vrylen '%lu' plus recv_vryoff '%lu' is greater than filelen '%lu' with "
               "dataflow name '%s'",
               static_cast<unsigned long>(step.recv_vrylen),
               static_cast<unsigned long>(step.recv_vryoff), static_cast<unsigned long>(filelen),
               step.name.c_str());
        return -1;
    }
    // Only what the step's last chunk delivered is compared: the rest of the
    // buffer holds nothing of this step.
    const vekcppnet::session_buffer& rb = session->recv_buffer;
    if (step.recv_vrylen > rb.body_len || !rb.data) {
        MR_LOG("_test_flow_receive_verify",
               "recv_vrylen '%lu' is greater than received len '%u' with dataflow name '%s'",
               static_cast<unsigned long>(step.recv_vrylen), rb.body_len, step.name.c_str());
        return -1;
    }
    // From here the length fits the receive buffer, so 32 bits hold it.
    const uint32_t len = static_cast<uint32_t>(step.recv_vrylen);
    if (len > m_vry_bufsize) {
        delete[] m_vry_buf;
        m_vry_bufsize = 0;
        m_vry_buf = new (std::nothrow) unsigned char[len];
        if (!m_vry_buf) {
            MR_LOG("_test_flow_receive_verify", "new(nothrow) u_char[%lu] failed",
                   static_cast<unsigned long>(step.recv_vrylen));
            return -1;
        }
        m_vry_bufsize = len;
    }
    if (vekfile::read(step.recv_vryfile, m_vry_buf, step.recv_vryoff, len) != 0) {
        MR_LOG("_test_flow_receive_verify", "vekfile::read failed");
        return -1;
    }
    if (std::memcmp(m_vry_buf, rb.data + rb.head_len, len) != 0) {
        MR_LOG("_test_flow_receive_verify",
               "It's not equal for recevied and verify file with len '%lu' and dataflow name '%s'",
               static_cast<unsigned long>(step.recv_vrylen), step.name.c_str());
        return -1;
    }
    return 0;
}

int mr0100c::_start_wait(veksession* session, uint64_t ms) {
    boost::asio::ip::tcp::socket* sock = vekcppnet::vekntp::_tcp_socket(session);
    vekcppnet::vekmd* md = session->md();
    if (!sock || !md) {
        MR_LOG("_start_wait", "invalid parameter[session has no connection or dispatcher]");
        return -1;
    }
    boost::asio::steady_timer* raw = new (std::nothrow) boost::asio::steady_timer(sock->get_executor());
    if (!raw) {
        MR_LOG("_start_wait", "new(nothrow) boost::asio::steady_timer failed");
        return -1;
    }
    // The handler owns the timer: a handler dropped by a stopped I/O context
    // frees it too.
    std::shared_ptr<boost::asio::steady_timer> timer(raw);
    timer->expires_after(std::chrono::milliseconds(ms));
    // The wait is a pending operation of the session like a send or a
    // receive: one count now, one module event when it is over.
    session->m_async_count.fetch_add(1);
    timer->async_wait([timer, session, md](const boost::system::error_code& ec) {
        if (ec) session->set_error(ec.value(), ec.message());
        md->post(session, veksession::na_module);
    });
    return 0;
}

}  // namespace kelvadorin
