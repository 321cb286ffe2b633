// liblzma's CRC-32 tables, which the xz decoder builds before its first stream instead of
// storing them: liblzma's own CRC-32 (its eight-byte step over them) agrees with the kernel's
// for each byte value at each position of a step, so every entry of every table is read once.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>

#include <varnu/crc32.h>
#include <varnu/xz.h>

#define LZMA_MANUAL_HEADERS 1
#include <lzma.h>

namespace {

using namespace varnu;

TEST(XzCrc, LiblzmasCrc32AgreesWithTheKernelsForEveryTableEntry)
{
    xz_dec* d = xz_dec_init(XZ_DYNALLOC, 1 << 20);
    ASSERT_NE(d, nullptr);
    xz_dec_end(d);
    // Eight-byte aligned, so that liblzma's step starts at the first byte.
    alignas(8) u8 buf[24];
    for (size_t len : {size_t(24), size_t(1)})
        for (size_t at = 0; at < (len == 1 ? 1 : 8); at++)
            for (unsigned v = 0; v < 256; v++) {
                std::fill(buf, buf + sizeof(buf), 0);
                buf[at] = u8(v);
                ASSERT_EQ(lzma_crc32(buf, len, 0), ~crc32_le(~0u, buf, len)) << len << "@" << at << " = " << v;
            }
}

}  // namespace
