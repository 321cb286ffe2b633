// JFFS2 erase-block summaries that pass their checksums: the input becomes the first block's
// nodes and a summary node whose checksums and marker are made right (jffs2_fuzz_common.h), so
// that every entry the input describes reaches the summary processing of the mount.
#include "jffs2_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::JFFS2_FUZZ_ERASE + 2)
        return 0;
    bool mapped;
    std::vector<u8> image = fuzz::jffs2_fuzz_summary_medium(data, size, &mapped);
    fuzz::jffs2_fuzz_medium(image.data(), mapped);
    return 0;
}
