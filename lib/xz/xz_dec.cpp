// The xz decoder over liblzma's stream decoder. The dictionary limit becomes liblzma's memory
// limit (the dictionary plus the decoder's own state), so a stream asking for a larger
// dictionary fails instead of allocating it; liblzma takes its memory from the kernel.
#include <varnu/xz.h>

#include <stdint.h>

#include <varnu/slab.h>

#define LZMA_MANUAL_HEADERS 1
#include <lzma.h>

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

}  // namespace

struct xz_dec {
    lzma_stream strm;
    u64 memlimit;
    bool ready;      // the stream decoder is initialised for a new stream
};

xz_dec* xz_dec_init(xz_mode, u32 dict_max)
{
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
