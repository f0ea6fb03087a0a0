#pragma once
// The factories of the engine's session modules, as the configuration
// bootstrap registers them; each is defined with its module. The signature
// is the module factory's (vekcppnet::module_create_func).
#include <string>

#include "vekmodule/vekmodule.h"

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
