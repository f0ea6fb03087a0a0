#include "mr0101c/mr0101c.h"

#include <new>

#include "vekbtp/vekbtp.h"
#include "vekdbglog/vekdbglog.h"
#include "veksession/veksession.h"

namespace kelvadorin {

mr0101c::mr0101c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
                 const std::string& note, const std::string& text2)
    : vekmodule(btp, bsid, text1, note, text2) {}

mr0101c::~mr0101c() = default;

vekcppnet::vekmodule* mr0101c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2) {
    return new (std::nothrow) mr0101c(btp, bsid, text1, note, text2);
}

int mr0101c::process(vekcppnet::veksession* session) {
    static const char* const fn = "kelvadorin::mr0101c::process";
    const uint32_t step = session->step.load();
    switch (step) {
        case 1:
            if (_send_download_request(session) != 0) {
                VEK_LOG(fn, "this->_send_download_request failed");
                return -1;
            }
            return 0;
        case 2:
            if (_recv_download_response(session) != 0) {
                VEK_LOG(fn, "this->_recv_download_response failed");
                return -1;
            }
            return 0;
        case 3:
            // The reply is in the receive buffer: starting nothing ends the session.
            return 0;
        default:
            VEK_LOG(fn, "unknown step '%u'", step);
            return -1;
    }
}

// The HTTP transport sends a GET for the session's target and never the send
// buffer's bytes: there is nothing to write into it.
int mr0101c::_send_download_request(vekcppnet::veksession* session) {
    static const char* const fn = "kelvadorin::mr0101c::_send_download_request";
    if (btp()->packaging_head(session, session->bsid) != 0) {
        VEK_LOG(fn, "this->btp()->packaging_head failed");
        return -1;
    }
    if (btp()->async_send_buf(session) != 0) {
        VEK_LOG(fn, "this->btp()->async_send_buf failed");
        return -1;
    }
    return 0;
}

int mr0101c::_recv_download_response(vekcppnet::veksession* session) {
    static const char* const fn = "kelvadorin::mr0101c::_recv_download_response";
    // An empty target makes the transport copy the body into the receive
    // buffer instead of writing it to a file named by the target.
    session->target.clear();
    if (btp()->async_recv_some(session, 1) != 0) {
        VEK_LOG(fn, "this->btp()->async_recv_some failed");
        return -1;
    }
    return 0;
}

void mr0101c::detach(vekcppnet::veksession*) {}

int mr0101c::reserved(void*, void*) { return 0; }

}  // namespace kelvadorin
