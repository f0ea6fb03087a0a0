/*
 * One QApplication for the whole test binary, made and deleted by a global gtest environment. Each
 * ui_test gets a scripted window-layer session whose reports become test failures.
 */
#include "testing/kvuifixture.h"

#include <QApplication>
#include <cstdlib>

namespace kvtesting {

namespace {

// The process's QApplication, made before the first test and ended after
// the last.
class qt_environment : public ::testing::Environment {
public:
    void SetUp() override {
        // Overwrite flag 0 keeps a platform that is already set.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Static because QApplication keeps its argc and argv for its lifetime.
        static int argc = 1;
        static char name[] = "kv_client_tests";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override {
        kvui::seam::destroy_all_windows();
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

::testing::Environment* const g_qt_environment = ::testing::AddGlobalTestEnvironment(new qt_environment);

}  // namespace

void ui_test::SetUp() {
    kvui::seam::begin_script([](const std::string& what) { ADD_FAILURE() << "window layer: " << what; });
}

void ui_test::TearDown() {
    kvui::seam::destroy_all_windows();
    kvui::seam::end_script();
}

}  // namespace kvtesting
