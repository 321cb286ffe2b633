// "deflate" (raw deflate, single-call and scatterlist forms) and "zlib-deflate" (the zlib
// format, scatterlist form only) over zlib. zlib allocates from a workspace the context
// owns: a bump allocator hands it out, and the sizes are measured once at start-up by
// setting up both streams with a counting allocator at the parameters used here.
// zlib is built without its C library parts: its header must say so too (the host build's
// zlib target hands the definition on to its users already).
#ifndef Z_SOLO
#define Z_SOLO
#endif
#include <zlib.h>

#include <varnu/bug.h>
#include <varnu/crypto/acompress.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "internal.h"

namespace varnu {

namespace {

// Every stream is set up with these; the raw format uses a smaller window than it allows.
constexpr int DEFLATE_WINDOW_BITS = 15;
constexpr int DEFLATE_MEM_LEVEL = 8;
constexpr int DEFLATE_RAW_WINDOW_BITS = -11;
constexpr int DEFLATE_ZLIB_LEVEL = 3;

enum class deflate_format { raw, zlib };

struct deflate_context {
    z_stream comp_stream;
    z_stream decomp_stream;
};

// A workspace: zlib's allocations are carved from `mem` in order and never given back one by
// one; the whole workspace goes with the stream.
struct zlib_workspace {
    size_t size;
    size_t used;
    alignas(8) u8 mem[];
};

constexpr size_t zlib_piece(uInt items, uInt size) { return round_up(size_t(items) * size, size_t(8)); }

voidpf zlib_bump_alloc(voidpf opaque, uInt items, uInt size)
{
    auto* ws = static_cast<zlib_workspace*>(opaque);
    if (size && items > uInt(-1) / size)
        return Z_NULL;
    size_t n = zlib_piece(items, size);
    if (n > ws->size - ws->used)
        return Z_NULL;
    void* p = ws->mem + ws->used;
    ws->used += n;
    return p;
}

void zlib_bump_free(voidpf opaque, voidpf address) {}

// ---- the workspace sizes ----

size_t deflate_workspace_bytes;
size_t inflate_workspace_bytes;

voidpf zlib_count_alloc(voidpf opaque, uInt items, uInt size)
{
    *static_cast<size_t*>(opaque) += zlib_piece(items, size);
    return kvmalloc(size_t(items) * size, GFP_KERNEL);
}

void zlib_count_free(voidpf opaque, voidpf address) { kvfree(address); }

// What a stream set up at the parameters used here takes. Inflate allocates its window only
// when it first produces output: the largest window is added to what the set-up takes.
int zlib_measure_workspaces()
{
    z_stream stream = {};
    size_t total = 0;
    stream.zalloc = zlib_count_alloc;
    stream.zfree = zlib_count_free;
    stream.opaque = &total;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return -ENOMEM;
    (void)deflateEnd(&stream);
    deflate_workspace_bytes = total;

    total = 0;
    stream = {};
    stream.zalloc = zlib_count_alloc;
    stream.zfree = zlib_count_free;
    stream.opaque = &total;
    if (inflateInit2(&stream, DEFLATE_WINDOW_BITS) != Z_OK)
        return -ENOMEM;
    (void)inflateEnd(&stream);
    inflate_workspace_bytes = total + zlib_piece(1u << DEFLATE_WINDOW_BITS, 1);
    return 0;
}

}  // namespace

size_t zlib_deflate_workspacesize(int window_bits, int mem_level)
{
    WARN_ON(window_bits != DEFLATE_WINDOW_BITS || mem_level != DEFLATE_MEM_LEVEL);
    return deflate_workspace_bytes;
}

size_t zlib_inflate_workspacesize() { return inflate_workspace_bytes; }

namespace {

zlib_workspace* zlib_workspace_new(size_t size)
{
    auto* ws = static_cast<zlib_workspace*>(vzalloc(sizeof(zlib_workspace) + size));
    if (ws)
        ws->size = size;
    return ws;
}

void zlib_stream_attach(z_stream* stream, zlib_workspace* ws)
{
    stream->zalloc = zlib_bump_alloc;
    stream->zfree = zlib_bump_free;
    stream->opaque = ws;
}

int deflate_setup_compressor(deflate_context* ctx, deflate_format format)
{
    z_stream* stream = &ctx->comp_stream;
    zlib_workspace* ws = zlib_workspace_new(zlib_deflate_workspacesize(DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL));
    if (!ws)
        return -ENOMEM;
    zlib_stream_attach(stream, ws);
    bool raw = format == deflate_format::raw;
    int ret = deflateInit2(stream, raw ? Z_DEFAULT_COMPRESSION : DEFLATE_ZLIB_LEVEL, Z_DEFLATED,
                           raw ? DEFLATE_RAW_WINDOW_BITS : DEFLATE_WINDOW_BITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        vfree(ws);
        stream->opaque = nullptr;
        return -EINVAL;
    }
    return 0;
}

int deflate_setup_decompressor(deflate_context* ctx, deflate_format format)
{
    z_stream* stream = &ctx->decomp_stream;
    zlib_workspace* ws = zlib_workspace_new(zlib_inflate_workspacesize());
    if (!ws)
        return -ENOMEM;
    zlib_stream_attach(stream, ws);
    int ret = inflateInit2(stream, format == deflate_format::raw ? DEFLATE_RAW_WINDOW_BITS : DEFLATE_WINDOW_BITS);
    if (ret != Z_OK) {
        vfree(ws);
        stream->opaque = nullptr;
        return -EINVAL;
    }
    return 0;
}

int deflate_setup(deflate_context* ctx, deflate_format format)
{
    int err = deflate_setup_compressor(ctx, format);
    if (err)
        return err;
    err = deflate_setup_decompressor(ctx, format);
    if (err) {
        (void)deflateEnd(&ctx->comp_stream);
        vfree(ctx->comp_stream.opaque);
    }
    return err;
}

void deflate_teardown(deflate_context* ctx)
{
    (void)deflateEnd(&ctx->comp_stream);
    vfree(ctx->comp_stream.opaque);
    (void)inflateEnd(&ctx->decomp_stream);
    vfree(ctx->decomp_stream.opaque);
}

int deflate_run_compress(deflate_context* ctx, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    z_stream* stream = &ctx->comp_stream;
    if (deflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = const_cast<u8*>(src);
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    if (deflate(stream, Z_FINISH) != Z_STREAM_END)
        return -EINVAL;
    *dlen = unsigned(stream->total_out);
    return 0;
}

int deflate_run_decompress(deflate_context* ctx, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    z_stream* stream = &ctx->decomp_stream;
    if (inflateReset(stream) != Z_OK)
        return -EINVAL;
    stream->next_in = const_cast<u8*>(src);
    stream->avail_in = slen;
    stream->next_out = dst;
    stream->avail_out = *dlen;
    int ret = inflate(stream, Z_SYNC_FLUSH);
    // A stream whose last block ends with the input may leave the inflater waiting for more:
    // one zero byte lets it finish.
    bool stuffed = false;
    u8 zero_stuff = 0;
    if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
        stream->next_in = &zero_stuff;
        stream->avail_in = 1;
        stuffed = true;
        ret = inflate(stream, Z_FINISH);
    }
    // Bytes of the caller's input after the end of the stream are trailing data.
    if (ret != Z_STREAM_END || (!stuffed && stream->avail_in))
        return -EINVAL;
    *dlen = unsigned(stream->total_out);
    return 0;
}

// ---- the single-call form ----

inline deflate_context* deflate_ctx_of(crypto_tfm* tfm) { return static_cast<deflate_context*>(crypto_tfm_ctx(tfm)); }

int deflate_tfm_setup(crypto_tfm* tfm) { return deflate_setup(deflate_ctx_of(tfm), deflate_format::raw); }
void deflate_tfm_teardown(crypto_tfm* tfm) { deflate_teardown(deflate_ctx_of(tfm)); }

int deflate_compress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return deflate_run_compress(deflate_ctx_of(tfm), src, slen, dst, dlen);
}

int deflate_decompress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return deflate_run_decompress(deflate_ctx_of(tfm), src, slen, dst, dlen);
}

// ---- the scatterlist form ----

void* deflate_context_new(deflate_format format)
{
    auto* ctx = static_cast<deflate_context*>(kzalloc(sizeof(deflate_context), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR(-ENOMEM);
    int err = deflate_setup(ctx, format);
    if (err) {
        kzfree(ctx);
        return ERR_PTR(err);
    }
    return ctx;
}

void* deflate_raw_context_new(crypto_scomp* tfm) { return deflate_context_new(deflate_format::raw); }
void* zlib_deflate_context_new(crypto_scomp* tfm) { return deflate_context_new(deflate_format::zlib); }

void deflate_context_free(crypto_scomp* tfm, void* ctx)
{
    deflate_teardown(static_cast<deflate_context*>(ctx));
    kzfree(ctx);
}

int deflate_scomp_compress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return deflate_run_compress(static_cast<deflate_context*>(ctx), src, slen, dst, dlen);
}

int deflate_scomp_decompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return deflate_run_decompress(static_cast<deflate_context*>(ctx), src, slen, dst, dlen);
}

crypto_alg deflate_alg = {
    .flags = ALG_KIND_COMPRESS,
    .context_size = sizeof(deflate_context),
    .name = "deflate",
    .driver_name = "deflate-generic",
    .kind_ops = {.compress = {.compress = deflate_compress_call, .decompress = deflate_decompress_call}},
    .init = deflate_tfm_setup,
    .exit = deflate_tfm_teardown,
};

scomp_algorithm deflate_scomps[] = {
    {
        .alloc_context = deflate_raw_context_new,
        .free_context = deflate_context_free,
        .compress = deflate_scomp_compress,
        .decompress = deflate_scomp_decompress,
        .base = {.name = "deflate", .driver_name = "deflate-scomp"},
    },
    {
        .alloc_context = zlib_deflate_context_new,
        .free_context = deflate_context_free,
        .compress = deflate_scomp_compress,
        .decompress = deflate_scomp_decompress,
        .base = {.name = "zlib-deflate", .driver_name = "zlib-deflate-scomp"},
    },
};

}  // namespace

int deflate_start()
{
    int err = zlib_measure_workspaces();
    if (err)
        return err;
    return crypto_register_compressor_pair(&deflate_alg, deflate_scomps, 2);
}

void deflate_stop() { crypto_unregister_compressor_pair(&deflate_alg, deflate_scomps, 2); }

}  // namespace varnu
