/*
 * A placeholder test that only sets up the ui_test fixture.
 */
#include "testing/kvuifixture.h"

namespace {

class core : public kvtesting::ui_test {};

TEST_F(core, placeholder) { SUCCEED(); }

}  // namespace
