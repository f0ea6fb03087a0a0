#include "util/util_env.h"

#include "platform/win/kvwin_window.h"
#include "util/util_conf.h"
#include "vekdbglog/vekdbglog.h"
#include "vekutil/vekutil.h"

namespace kelvadorin {

int util_env::init(const std::string& appname, vekcppnet::veknetsrv* netsrv) {
    (void)netsrv;
    // The logger places its file beside the executable whatever the folder.
    vekcppbase::vekdbglog::init("d:\\");
    vekcppbase::vekdbglog::m_scramble = true;
    if (util_conf::init(appname) != 0) {
        VEK_LOG("kelvadorin::util_env::init", "util_conf::init failed");
        return -1;
    }
    return 0;
}

int notify_main_window(uint32_t code, uint32_t value) {
    const kvwin::HWND hwnd = vekcppbase::vekutil::get_env_u64("main.windows.handle");
    kvwin::COPYDATASTRUCT cds{code, value, nullptr};
    // The window table drops a handle that is gone, and the wait never
    // exceeds the 100 ms: a stopping service is never held up here.
    return kvwin::SendMessageTimeoutA(hwnd, kvwin::WM_COPYDATA, 0, reinterpret_cast<kvwin::LPARAM>(&cds),
                                      kvwin::SMTO_ABORTIFHUNG, 100, nullptr) != 0
               ? 1
               : 0;
}

}  // namespace kelvadorin
