#pragma once
// The general dispatcher: its handlers check the session's error, drive the
// framing through the head and body of a received message and hand every
// completed step to the session's module.
#include <string>

#include "vekmd/vekmd.h"

namespace vekcppnet {

class vekmdgeneral : public vekmd {
public:
    // Binds the dispatcher's six handlers to the virtual operations below, so
    // a derived class's overrides are the ones called.
    vekmdgeneral();
    // Stops the dispatcher before the handlers' object goes away.
    ~vekmdgeneral() override;

    void onconnect(veksession* session) override;
    void onaccept(veksession* session) override;
    void onsend(veksession* session) override;
    void onrecv(veksession* session) override;
    // The final close: nothing to do.
    void onclose(veksession* session) override;
    void onmodule(veksession* session) override;
    std::string& name() override { return m_name; }

private:
    // Binds the module of the session's bsid and calls its process().
    void _run_module(veksession* session, const char* fn);
    // A failure found after the error check: the session's error becomes -1
    // unless an earlier one was recorded.
    static void _fail(veksession* session);
    // Logs the error check's line for a session that carries an error; true
    // when it does.
    static bool _has_error(veksession* session, const char* fn, const char* what);

    std::string m_name;
};

// The built-in dispatcher factory, with the signature of a dispatcher
// library's "vekmd_create"; null when memory is short.
vekmd* vekmdgeneral_create();

}  // namespace vekcppnet
