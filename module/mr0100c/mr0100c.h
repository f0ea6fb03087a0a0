#pragma once
// The performance-test module: one instance per session replays the steps of
// the current test plan on the session's connection, one move per completed
// event: verify the receive step just completed, wait, resolve jumps, then
// start the next chunk of a send or receive (or nothing, which ends the
// session). The server module (mr0100s) walks the same way from the accepted
// side and differs only in the names of its log lines.
#include <cstdint>
#include <string>
#include <vector>

#include "util/util_test_project.h"
#include "vekmodule/vekmodule.h"

namespace vekcppnet {
class veksession;
}

namespace kelvadorin {

class mr0100c : public vekcppnet::vekmodule {
public:
    // Sends and receives move in chunks of at most this many bytes, so every
    // chunk fits the session's 65535-byte buffers without growing them.
    static const uint32_t chunk_size = 64000;
    // The longest wait in milliseconds: waits are capped at the 32-bit range.
    static const uint64_t max_wait_ms = 0xFFFFFFFFull;

    mr0100c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
            const std::string& note, const std::string& text2);
    ~mr0100c() override;

    // One move of the walk; 0 (with or without an operation started), or -1.
    int process(vekcppnet::veksession* session) override;
    void detach(vekcppnet::veksession* session) override;
    int reserved(void* arg1, void* arg2) override;

    // Position of the first step named name; -1 when there is none.
    static int _get_jump_index(const std::vector<dataflow_item>& steps, const std::string& name,
                               uint32_t& index);
    // A wait of seconds in milliseconds, computed in 64 bits and capped at
    // max_wait_ms.
    static uint64_t wait_ms(uint32_t seconds);

    // The walk's state; the one session the instance serves touches it, on
    // the worker that holds the session (no lock needed).
    unsigned char* m_vry_buf = nullptr;  // owned (array): reference slice of a verification
    uint32_t m_vry_bufsize = 0;          // bytes m_vry_buf can hold; only grows
    uint32_t m_wait = 0;                 // seconds to wait at the start of the next call
    uint64_t m_send_remain = 0;          // bytes of the send step not yet handed on; 0: none
    uint64_t m_send_offset = 0;          // send-file offset of the next chunk
    uint64_t m_recv_remain = 0;          // bytes of the receive step not yet asked for; 0: none
    int32_t m_jump_count = -1;           // jumps still to take; -1: no jump in progress
    uint32_t m_index = 0;                // step to work on
    uint32_t m_jump_index = 0;           // step the jump in progress returns to
    int32_t m_last_index = -1;           // step the previous call completed, or -1

protected:
    // For the server module: its class name ("kelvadorin::mr0100s") and
    // source file name its log lines.
    mr0100c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
            const std::string& note, const std::string& text2, const char* class_name,
            const char* src_file);

    int _test_flow(vekcppnet::veksession* session);
    int _test_flow_send(vekcppnet::veksession* session, const dataflow_item& step);
    int _test_flow_receive(vekcppnet::veksession* session, const dataflow_item& step);
    int _test_flow_receive_verify(vekcppnet::veksession* session, const dataflow_item& step);
    // Arms the wait: a timer on the session's own I/O context whose expiry
    // queues a module event, so the walk goes on in the next call. The wait
    // holds no worker, and a service stop (which stops the I/O contexts)
    // ends it at once: the session is then dropped with the others in flight.
    int _start_wait(vekcppnet::veksession* session, uint64_t ms);

    // "kelvadorin::mr0100c::" + op, the function name of a log line.
    std::string _fn(const char* op) const;

    const char* m_class_name;
    const char* m_src_file;
};

// The module factory registered for "mr0100c"; null when memory is short.
vekcppnet::vekmodule* mr0100c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);

}  // namespace kelvadorin
