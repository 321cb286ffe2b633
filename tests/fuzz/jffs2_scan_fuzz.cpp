// The JFFS2 medium scan, summaries and inode reading over untrusted flash contents: the input
// (after a leading byte that picks the scan's way of reading) fills a RAM flash of 8 erase
// blocks of 8 KiB from its start, 0xFF after it, and is built and read as a mount would.
#include "jffs2_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > fuzz::JFFS2_FUZZ_SIZE + 1)
        return 0;
    std::vector<u8> image(fuzz::JFFS2_FUZZ_SIZE, 0xff);
    memcpy(image.data(), data + 1, size - 1);
    fuzz::jffs2_fuzz_medium(image.data(), data[0] & 1);
    return 0;
}
