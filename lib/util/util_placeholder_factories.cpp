// PLACEHOLDER, to be dropped: stand-in factories so the engine links while
// the modules and the HTTP transport are built elsewhere. Each stand-in
// disappears by itself once the real unit's header is in the tree.
#include "util/util_factories.h"
#include "vekntptcp/vekntptcp.h"

namespace kelvadorin {
#if !__has_include("mr0100c/mr0100c.h")
vekcppnet::vekmodule* mr0100c_create(vekcppnet::vekbtp*, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {
    return nullptr;
}
#endif
#if !__has_include("mr0100s/mr0100s.h")
vekcppnet::vekmodule* mr0100s_create(vekcppnet::vekbtp*, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {
    return nullptr;
}
#endif
#if !__has_include("mr0101c/mr0101c.h")
vekcppnet::vekmodule* mr0101c_create(vekcppnet::vekbtp*, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {
    return nullptr;
}
#endif
}  // namespace kelvadorin

namespace vekcppnet {
#if !__has_include("vekntphttp/vekntphttp.h")
vekntp* vekntphttp_create(uint32_t io_threads) { return vekntptcp_create(io_threads); }
#endif
}  // namespace vekcppnet
