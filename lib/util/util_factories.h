#pragma once
// The factories that the configuration bootstrap registers from units of
// their own: the engine's session modules (each defined with its module,
// with the module factory's signature, vekcppnet::module_create_func) and
// the HTTP transport.
#include <cstdint>
#include <string>

#include "vekmodule/vekmodule.h"

namespace vekcppnet {
class vekntp;
// The HTTP transport's factory ("ntp.http").
vekntp* vekntphttp_create(uint32_t io_threads);
}  // namespace vekcppnet

namespace kelvadorin {

// Performance-test client module, "mr0100c".
vekcppnet::vekmodule* mr0100c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);
// Performance-test server module, "mr0100s".
vekcppnet::vekmodule* mr0100s_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);
// HTTP download module, "mr0101c".
vekcppnet::vekmodule* mr0101c_create(vekcppnet::vekbtp* btp, const std::string& bsid,
                                     const std::string& text1, const std::string& note,
                                     const std::string& text2);

}  // namespace kelvadorin
