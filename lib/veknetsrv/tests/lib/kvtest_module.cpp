// A module library for the registry's loading test: exports the module
// factory under its entry name. Its module marks the session (context slot 1)
// so the test can tell that this library's code ran, and arms nothing.
#include <new>

#include "veksession/veksession.h"
#include "vekmodule/vekmodule.h"

namespace {

class library_module : public vekcppnet::vekmodule {
public:
    using vekmodule::vekmodule;
    int process(vekcppnet::veksession* session) override {
        session->context[1].store(0x6b76);
        return 0;
    }
    void detach(vekcppnet::veksession*) override {}
    int reserved(void*, void*) override { return 0; }
};

}  // namespace

extern "C" vekcppnet::vekmodule* vekmodule_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                                  const std::string& text1,
                                                  const std::string& note,
                                                  const std::string& text2) {
    return new (std::nothrow) library_module(btp, bsid, text1, note, text2);
}
