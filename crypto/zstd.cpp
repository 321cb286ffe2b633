// "zstd" at level 3, as a single-call compressor and a scatterlist compressor, over zstd's
// static-context interface: both contexts live in workspaces the context owns, sized by
// zstd's own estimates, so that compression and decompression allocate nothing.
#define ZSTD_STATIC_LINKING_ONLY
#define ZSTD_DISABLE_DEPRECATE_WARNINGS
#include <zstd.h>

#include <varnu/crypto/acompress.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "internal.h"

namespace varnu {

namespace {

// Puts one pair of zstd contexts behind two crypto interfaces. Setup builds the compressor and
// then the decompressor in a zstd_context, the run helpers do the work for both interfaces, and
// teardown frees the workspaces. The single-call form keeps its zstd_context in the transform's
// context area, while the scatterlist form allocates one in zstd_context_new and gets it back as
// an argument. A run works in the state of its context, so two calls in the same direction must
// not use one context at once.
constexpr int ZSTD_DEF_LEVEL = 3;

struct zstd_context {
    ZSTD_CCtx* cctx;
    ZSTD_DCtx* dctx;
    void* cwksp;
    void* dwksp;
};
// Four pointers of 4 bytes make 16; with 8-byte pointers the struct would take 32.
IMAGE_LAYOUT_ASSERT(sizeof(zstd_context) == 16);

// No source size and no dictionary: the same parameters for every call.
ZSTD_parameters zstd_params() { return ZSTD_getParams(ZSTD_DEF_LEVEL, 0, 0); }

int zstd_setup_compressor(zstd_context* ctx)
{
    // The size must come from the same parameters that zstd_run_compress passes: a static context
    // cannot grow, so raising the level only there could leave the workspace too small and make
    // compression fail.
    size_t size = ZSTD_estimateCCtxSize_usingCParams(zstd_params().cParams);
    ctx->cwksp = vzalloc(size);
    if (!ctx->cwksp)
        return -ENOMEM;
    // The context is laid out inside the workspace, so freeing cwksp also ends cctx. Null comes
    // back when the workspace is too small or misaligned.
    ctx->cctx = ZSTD_initStaticCCtx(ctx->cwksp, size);
    if (!ctx->cctx) {
        vfree(ctx->cwksp);
        ctx->cwksp = nullptr;
        return -EINVAL;
    }
    return 0;
}

int zstd_setup_decompressor(zstd_context* ctx)
{
    size_t size = ZSTD_estimateDCtxSize();
    ctx->dwksp = vzalloc(size);
    if (!ctx->dwksp)
        return -ENOMEM;
    ctx->dctx = ZSTD_initStaticDCtx(ctx->dwksp, size);
    if (!ctx->dctx) {
        vfree(ctx->dwksp);
        ctx->dwksp = nullptr;
        return -EINVAL;
    }
    return 0;
}

// Copes with a half-built context, since vfree ignores null; clearing the pointers lets it run
// twice.
void zstd_teardown(zstd_context* ctx)
{
    vfree(ctx->cwksp);
    ctx->cwksp = nullptr;
    ctx->cctx = nullptr;
    vfree(ctx->dwksp);
    ctx->dwksp = nullptr;
    ctx->dctx = nullptr;
}

int zstd_setup(zstd_context* ctx)
{
    int err = zstd_setup_compressor(ctx);
    if (err)
        return err;
    err = zstd_setup_decompressor(ctx);
    if (err)
        zstd_teardown(ctx);
    return err;
}

// On entry *dlen is the room in dst, on success the bytes written: 4096 going in becomes 1000 for
// a 1000-byte result. A zstd error, a full dst included, gives -EINVAL and leaves *dlen as it was.
int zstd_run_compress(zstd_context* ctx, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    size_t out = ZSTD_compress_advanced(ctx->cctx, dst, *dlen, src, slen, nullptr, 0, zstd_params());
    if (ZSTD_isError(out))
        return -EINVAL;
    *dlen = unsigned(out);
    return 0;
}

int zstd_run_decompress(zstd_context* ctx, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    size_t out = ZSTD_decompressDCtx(ctx->dctx, dst, *dlen, src, slen);
    if (ZSTD_isError(out))
        return -EINVAL;
    *dlen = unsigned(out);
    return 0;
}

// ---- the single-call form ----

inline zstd_context* zstd_ctx_of(crypto_tfm* tfm) { return static_cast<zstd_context*>(crypto_tfm_ctx(tfm)); }

int zstd_tfm_setup(crypto_tfm* tfm) { return zstd_setup(zstd_ctx_of(tfm)); }
void zstd_tfm_teardown(crypto_tfm* tfm) { zstd_teardown(zstd_ctx_of(tfm)); }

int zstd_compress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return zstd_run_compress(zstd_ctx_of(tfm), src, slen, dst, dlen);
}

int zstd_decompress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return zstd_run_decompress(zstd_ctx_of(tfm), src, slen, dst, dlen);
}

// ---- the scatterlist form ----

void* zstd_context_new(crypto_scomp* tfm)
{
    auto* ctx = static_cast<zstd_context*>(kzalloc(sizeof(zstd_context), GFP_KERNEL));
    if (!ctx)
        return ERR_PTR(-ENOMEM);
    int err = zstd_setup(ctx);
    if (err) {
        // A failed zstd_setup has already released its workspaces, so just the struct is left to
        // free.
        kzfree(ctx);
        return ERR_PTR(err);
    }
    return ctx;
}

void zstd_context_free(crypto_scomp* tfm, void* ctx)
{
    zstd_teardown(static_cast<zstd_context*>(ctx));
    kzfree(ctx);
}

int zstd_scomp_compress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return zstd_run_compress(static_cast<zstd_context*>(ctx), src, slen, dst, dlen);
}

int zstd_scomp_decompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return zstd_run_decompress(static_cast<zstd_context*>(ctx), src, slen, dst, dlen);
}

crypto_alg zstd_alg = {
    .flags = ALG_KIND_COMPRESS,
    .context_size = sizeof(zstd_context),
    .name = "zstd",
    .driver_name = "zstd-generic",
    .kind_ops = {.compress = {.compress = zstd_compress_call, .decompress = zstd_decompress_call}},
    .init = zstd_tfm_setup,
    .exit = zstd_tfm_teardown,
};

scomp_algorithm zstd_scomp_alg = {
    .alloc_context = zstd_context_new,
    .free_context = zstd_context_free,
    .compress = zstd_scomp_compress,
    .decompress = zstd_scomp_decompress,
    .base = {.name = "zstd", .driver_name = "zstd-scomp"},
};

}  // namespace

int zstd_start() { return crypto_register_compressor_pair(&zstd_alg, &zstd_scomp_alg, 1); }
void zstd_stop() { crypto_unregister_compressor_pair(&zstd_alg, &zstd_scomp_alg, 1); }

}  // namespace varnu
