#pragma once
// The interface that a session module implements. The dispatcher makes one
// instance per session from the registration of the session's business-service
// id, calls process() for every completed step of the session and detaches and
// deletes the instance when the session ends.
#include <string>

namespace vekcppnet {

class vekbtp;
class veksession;

class vekmodule {
public:
    // The factory's arguments, kept for the module's life. Defined here, so a
    // module library needs nothing of the framework at link time.
    vekmodule(vekbtp* btp, const std::string& bsid, const std::string& text1,
              const std::string& note, const std::string& text2)
        : m_btp(btp), m_bsid(bsid), m_text1(text1), m_note(note), m_text2(text2) {}
    virtual ~vekmodule() = default;
    vekmodule(const vekmodule&) = delete;
    vekmodule& operator=(const vekmodule&) = delete;

    // The reaction to one completed step of the session: 0, or -1 on failure.
    // Runs on the worker that holds the session, never for two events of one
    // session at once.
    virtual int process(veksession* session) = 0;
    // Called just before the dispatcher deletes the instance or replaces it.
    virtual void detach(veksession* session) = 0;
    // Nothing calls it.
    virtual int reserved(void* arg1, void* arg2) = 0;

    // The service's framing; the module starts its receives and sends through it.
    vekbtp* btp() const { return m_btp; }
    const std::string& bsid() const { return m_bsid; }
    const std::string& note() const { return m_note; }

protected:
    vekbtp* m_btp;  // not owned
    std::string m_bsid;
    std::string m_text1;
    std::string m_note;
    std::string m_text2;
};

// Module factory: (framing, bsid, text, note, text), allocated without
// throwing, null on failure; the caller owns the result. A module library
// exports one under the entry name "vekmodule_create".
typedef vekmodule* (*module_create_func)(vekbtp* btp, const std::string& bsid,
                                         const std::string& text1, const std::string& note,
                                         const std::string& text2);

}  // namespace vekcppnet
