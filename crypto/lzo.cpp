// "lzo" (LZO1X-1) and "lzo-rle" (its run-length variant), each as a single-call compressor
// ("-generic") and a scatterlist compressor ("-scomp"). The work memory is the compressor's
// hash table; the safe decoder reads both formats.
#include <varnu/crypto/acompress.h>
#include <varnu/errno.h>
#include <varnu/lzo.h>
#include <varnu/slab.h>

#include "internal.h"

namespace varnu {

namespace {

using lzo_compressor = int (*)(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem);

// Takes LZO1X_MEM_COMPRESS bytes and reports failure as an error pointer instead of null:
// lzo_tfm_setup tests for that with IS_ERR, and lzo_workmem_alloc hands the pointer on as it is.
// kvmalloc may fall back to vmalloc memory, so the release has to be kvfree, not kfree.
void* lzo_workmem_new()
{
    void* mem = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    return mem ? mem : ERR_PTR(-ENOMEM);
}

// The compressor is a template parameter, so both formats share this body. ctx must be work memory
// from lzo_workmem_new; the compressor writes to it, so two compressions must not use one ctx at
// the same time.
template <lzo_compressor Compress>
int lzo_run_compress(const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    // LZO takes a size_t length and the crypto API an unsigned one, hence the local copy. *dlen
    // changes only on success and keeps the caller's value on -EINVAL.
    size_t len = *dlen;
    if (Compress(src, slen, dst, &len, ctx) != LZO_E_OK)
        return -EINVAL;
    *dlen = unsigned(len);
    return 0;
}

int lzo_run_decompress(const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    size_t len = *dlen;
    // len goes in as the room in dst and comes back as the length written. Corrupt input, or input
    // that would unpack to more than *dlen bytes, ends in -EINVAL.
    if (lzo1x_decompress_safe(src, slen, dst, &len) != LZO_E_OK)
        return -EINVAL;
    *dlen = unsigned(len);
    return 0;
}

// ---- the single-call form: the transform's context holds the work memory's address ----

inline void** lzo_slot(crypto_tfm* tfm) { return static_cast<void**>(crypto_tfm_ctx(tfm)); }

int lzo_tfm_setup(crypto_tfm* tfm)
{
    void* mem = lzo_workmem_new();
    *lzo_slot(tfm) = mem;
    return IS_ERR(mem) ? -ENOMEM : 0;
}

// Must match the kvmalloc in lzo_workmem_new.
void lzo_tfm_teardown(crypto_tfm* tfm) { kvfree(*lzo_slot(tfm)); }

template <lzo_compressor Compress>
int lzo_compress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return lzo_run_compress<Compress>(src, slen, dst, dlen, *lzo_slot(tfm));
}

// Decoding needs no work memory, so the slot is not read and tfm goes unused.
int lzo_decompress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return lzo_run_decompress(src, slen, dst, dlen);
}

// ---- the scatterlist form: the work memory is the context ----

void* lzo_workmem_alloc(crypto_scomp* tfm) { return lzo_workmem_new(); }
void lzo_workmem_free(crypto_scomp* tfm, void* ctx) { kvfree(ctx); }

template <lzo_compressor Compress>
int lzo_scomp_compress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return lzo_run_compress<Compress>(src, slen, dst, dlen, ctx);
}

int lzo_scomp_decompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx)
{
    return lzo_run_decompress(src, slen, dst, dlen);
}

// context_size covers one pointer, the slot that lzo_tfm_setup fills and lzo_tfm_teardown frees.
crypto_alg lzo_alg = {
    .flags = ALG_KIND_COMPRESS,
    .context_size = sizeof(void*),
    .name = "lzo",
    .driver_name = "lzo-generic",
    .kind_ops = {.compress = {.compress = lzo_compress_call<lzo1x_1_compress>, .decompress = lzo_decompress_call}},
    .init = lzo_tfm_setup,
    .exit = lzo_tfm_teardown,
};

scomp_algorithm lzo_scomp_alg = {
    .alloc_context = lzo_workmem_alloc,
    .free_context = lzo_workmem_free,
    .compress = lzo_scomp_compress<lzo1x_1_compress>,
    .decompress = lzo_scomp_decompress,
    .base = {.name = "lzo", .driver_name = "lzo-scomp"},
};

// Differs from lzo_alg in its names and its compressor; the decompressor is the same.
crypto_alg lzorle_alg = {
    .flags = ALG_KIND_COMPRESS,
    .context_size = sizeof(void*),
    .name = "lzo-rle",
    .driver_name = "lzo-rle-generic",
    .kind_ops = {.compress = {.compress = lzo_compress_call<lzorle1x_1_compress>, .decompress = lzo_decompress_call}},
    .init = lzo_tfm_setup,
    .exit = lzo_tfm_teardown,
};

scomp_algorithm lzorle_scomp_alg = {
    .alloc_context = lzo_workmem_alloc,
    .free_context = lzo_workmem_free,
    .compress = lzo_scomp_compress<lzorle1x_1_compress>,
    .decompress = lzo_scomp_decompress,
    .base = {.name = "lzo-rle", .driver_name = "lzo-rle-scomp"},
};

}  // namespace

int lzo_start() { return crypto_register_compressor_pair(&lzo_alg, &lzo_scomp_alg, 1); }
int lzorle_start() { return crypto_register_compressor_pair(&lzorle_alg, &lzorle_scomp_alg, 1); }

void lzo_stop() { crypto_unregister_compressor_pair(&lzo_alg, &lzo_scomp_alg, 1); }
void lzorle_stop() { crypto_unregister_compressor_pair(&lzorle_alg, &lzorle_scomp_alg, 1); }

}  // namespace varnu
