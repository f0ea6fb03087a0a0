#pragma once
// The version block that the build embeds in every executable (see
// kv_version_block.cpp.in) and that the file-version calls read back.
#include <cstdint>

#define KV_VERSION_SECTION ".kvversion"

namespace kvwin {

struct kv_version_block {
    char magic[8];          // "KVVERS1\0"
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
};

}  // namespace kvwin
