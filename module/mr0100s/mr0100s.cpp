/*
 * Builds the server module as the client module's walk under another name: the constructor hands
 * the base its own class name and source file, so its log lines name mr0100s.
 */
#include "mr0100s/mr0100s.h"

#include <new>

namespace kelvadorin {

mr0100s::mr0100s(vekcppnet::vekbtp* btp, const std::string& bsid, const std::string& text1,
                 const std::string& note, const std::string& text2)
    : mr0100c(btp, bsid, text1, note, text2, "kelvadorin::mr0100s", __FILE__) {}

mr0100s::~mr0100s() = default;

vekcppnet::vekmodule* mr0100s_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2) {
    // The nothrow new yields null instead of throwing when allocation fails.
    return new (std::nothrow) mr0100s(btp, bsid, text1, note, text2);
}

}  // namespace kelvadorin
