#pragma once
// The performance-test server module: replays the current test plan on a
// connection that a load-test server accepted. It walks, chunks, waits,
// jumps and verifies exactly as the client module does; its first call comes
// with the accept instead of the connect, and its log lines carry its own
// names.
#include <string>

#include "mr0100c/mr0100c.h"

namespace kelvadorin {

class mr0100s : public mr0100c {
public:
    mr0100s(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
            const std::string& note, const std::string& text2);
    ~mr0100s() override;
};

// The module factory registered for "mr0100s"; null when memory is short.
vekcppnet::vekmodule* mr0100s_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);

}  // namespace kelvadorin
