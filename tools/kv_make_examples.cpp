// Writes the example plans and their data files below a folder that stands
// for the repository root: kv_make_examples <root>.
#include <cstdio>

#include "tools/examples_gen.h"
#include "vekdbglog/vekdbglog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
        return 2;
    }
    vekcppbase::vekdbglog::m_enabled = true;
    const int rc = kvtools::write_examples(argv[1]);
    vekcppbase::vekdbglog* log = vekcppbase::vekdbglog::instance();
    for (const auto& line : log->m_lines) std::fprintf(stderr, "%s\n", line.c_str());
    log->m_lines.clear();
    return rc == 0 ? 0 : 1;
}
