#pragma once
// The HTTP download module: on one client session of the HTTP service it asks
// for the session's request target, has the reply body put into the
// session's receive buffer and lets the session end, so that the session's
// callbacks read the body. It keeps no state of its own: the session's step
// counter steers it.
#include <string>

#include "vekmodule/vekmodule.h"

namespace vekcppnet {
class vekbtp;
class veksession;
}  // namespace vekcppnet

namespace kelvadorin {

class mr0101c : public vekcppnet::vekmodule {
public:
    mr0101c(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
            const std::string& note, const std::string& text2);
    ~mr0101c() override;

    // Step 1 (connected): send the request; step 2 (sent): receive the reply
    // into the receive buffer; step 3 (received): nothing, the session ends.
    int process(vekcppnet::veksession* session) override;
    void detach(vekcppnet::veksession* session) override;
    int reserved(void* arg1, void* arg2) override;

protected:
    int _send_download_request(vekcppnet::veksession* session);
    int _recv_download_response(vekcppnet::veksession* session);
};

// The module factory ("mr0101c"), with the signature of a module library's
// "vekmodule_create"; null when memory is short. The dispatcher owns the result.
vekcppnet::vekmodule* mr0101c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);

}  // namespace kelvadorin
