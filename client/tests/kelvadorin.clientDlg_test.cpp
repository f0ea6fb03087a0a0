// The main dialog's window, controls and plan editing, driven through the
// window layer's seams as an operator drives them.
#include "client/kelvadorin.clientDlg.h"

#include <string>

#include "client/resource.h"
#include "client/tests/main_dialog_fixture.h"

namespace {

namespace seam = kvui::seam;
using kvclienttest::main_dialog_test;

TEST_F(main_dialog_test, opens_with_the_applications_caption) {
    ASSERT_TRUE(open());
    EXPECT_EQ(seam::text(*m_dlg), std::string("Kelvadorin客户端 - 网络自动化及性能测试，v") + kvclienttest::k_version);
}

}  // namespace
