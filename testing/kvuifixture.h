#pragma once
// The window layer's test fixture: one QApplication for the test process
// (offscreen unless QT_QPA_PLATFORM says otherwise), and a scripted session
// per test whose seam failures fail the test. Every window still open at
// the end of a test is destroyed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/ui/kvui.h"
#include "platform/ui/kvui_seam.h"

namespace kvtesting {

class ui_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace kvtesting
