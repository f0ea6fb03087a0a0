#pragma once
// Internal to the layer: the state behind the test seams (kvui_seam.h).
// User-interface thread only.
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/kvui_seam.h"

namespace kvui {
namespace seam {

struct script_state {
    bool active = false;
    failure_handler fail;
    std::deque<int> box_answers;
    std::vector<message_box> boxes;
    std::deque<std::pair<bool, std::string>> file_answers;  // (chosen, path)
    std::vector<file_dialog> files;
    std::deque<menu_chooser> menu_choosers;
    std::vector<std::vector<menu_entry>> menus;
    std::deque<std::function<void(CDialog&)>> modal_hooks;
    std::vector<std::string> opened;
    int beeps = 0;
};

script_state& state();
// Reports a failure to the script's handler (nothing outside a script).
void report(const std::string& what);

}  // namespace seam
}  // namespace kvui
