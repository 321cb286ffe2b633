// The xz decoder over liblzma's stream decoder. The dictionary limit becomes liblzma's memory
// limit (the dictionary plus the decoder's own state), so a stream asking for a larger
// dictionary fails instead of allocating it; liblzma takes its memory from the kernel.
#include <varnu/xz.h>

#include <stdint.h>

#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/crc32.h>
#include <varnu/init.h>
#include <varnu/slab.h>

#define LZMA_MANUAL_HEADERS 1
#include <lzma.h>

// liblzma's CRC-32 tables, which xz_dec builds (below).
extern "C" uint32_t lzma_crc32_table[8][256];
uint32_t lzma_crc32_table[8][256];

namespace varnu {

namespace {

// The decoder's state besides the dictionary: the range decoder's probabilities, the block
// and index decoders and a branch filter's window, with room to spare.
constexpr u64 XZ_STATE_BYTES = 128 * 1024;

void* xz_alloc(void*, size_t nmemb, size_t size)
{
    if (size && nmemb > size_t(-1) / size)
        return nullptr;
    return kvmalloc(nmemb * size, GFP_KERNEL);
}

void xz_free(void*, void* p)
{
    kvfree(p);
}

constexpr lzma_allocator kernel_allocator = {xz_alloc, xz_free, nullptr};

// liblzma's CRC-32 tables (its eight-byte step), which its own sources would store in the image
// (8 KiB): built here, in .bss, before the first decoder is set up (at boot, and again by
// xz_dec_init while not ready). Table k, entry i is the CRC of byte i followed by k zero bytes,
// held in little-endian byte order: liblzma's big-endian step works on the byte-swapped
// register, and its little-endian one on the register itself.
bool crc32_table_ready;

__attribute__((noinline, cold)) void build_crc32_table()
{
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ ((crc & 1) ? CRC32_POLY_LE : 0);
        lzma_crc32_table[0][i] = cpu_to_le32(crc);
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++) {
            u32 prev = le32_to_cpu(lzma_crc32_table[k - 1][i]);
            lzma_crc32_table[k][i] = cpu_to_le32((prev >> 8) ^ le32_to_cpu(lzma_crc32_table[0][prev & 0xff]));
        }
    barrier();
    WRITE_ONCE(crc32_table_ready, true);
}

void crc32_table_prepare()
{
    if (!READ_ONCE(crc32_table_ready))
        build_crc32_table();
}

__init_text int xz_crc32_table_init()
{
    crc32_table_prepare();
    return 0;
}
core_initcall(xz_crc32_table_init);

}  // namespace

struct xz_dec {
    lzma_stream strm;
    u64 memlimit;
    bool ready;      // the stream decoder is initialised for a new stream
};

xz_dec* xz_dec_init(xz_mode, u32 dict_max)
{
    crc32_table_prepare();
    auto* s = static_cast<xz_dec*>(kzalloc(sizeof(xz_dec), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->strm = LZMA_STREAM_INIT;
    s->strm.allocator = &kernel_allocator;
    s->memlimit = u64(dict_max) + XZ_STATE_BYTES;
    if (lzma_stream_decoder(&s->strm, s->memlimit, 0) != LZMA_OK) {
        lzma_end(&s->strm);
        kfree(s);
        return nullptr;
    }
    s->ready = true;
    return s;
}

void xz_dec_reset(xz_dec* s)
{
    // Initialising the stream decoder again keeps the memory it already has.
    s->ready = lzma_stream_decoder(&s->strm, s->memlimit, 0) == LZMA_OK;
}

xz_ret xz_dec_run(xz_dec* s, xz_buf* b)
{
    if (!s->ready)
        return XZ_MEM_ERROR;
    s->strm.next_in = b->in + b->in_pos;
    s->strm.avail_in = b->in_size - b->in_pos;
    s->strm.next_out = b->out + b->out_pos;
    s->strm.avail_out = b->out_size - b->out_pos;
    lzma_ret ret = lzma_code(&s->strm, LZMA_RUN);
    b->in_pos = size_t(s->strm.next_in - b->in);
    b->out_pos = size_t(s->strm.next_out - b->out);
    switch (ret) {
    case LZMA_OK:
        return XZ_OK;
    case LZMA_STREAM_END:
        return XZ_STREAM_END;
    case LZMA_MEM_ERROR:
        return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR:
        return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR:
        return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR:
        return XZ_OPTIONS_ERROR;
    case LZMA_BUF_ERROR:
        return XZ_BUF_ERROR;
    default:
        return XZ_DATA_ERROR;
    }
}

void xz_dec_end(xz_dec* s)
{
    if (!s)
        return;
    lzma_end(&s->strm);
    kfree(s);
}

}  // namespace varnu
