// Synchronous scatterlist compressors and their service through the asynchronous frontend:
// a request's data is staged through one shared pair of 128 KiB scratch buffers, allocated
// with the first transform and freed with the last.
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/scatterlist.h>
#include <varnu/seq_file.h>
#include <varnu/spinlock.h>
#include <varnu/vmalloc.h>

#include "internal.h"

namespace varnu {

namespace {

// Lets compressors that need flat buffers serve scatterlist requests. Attaching creates an inner
// compressor transform, whose init counts it in and allocates the scratch pair if it is the first;
// exit destroys it and counts it out. Each request needs its context stored beforehand, then is
// copied into the source scratch, processed, and copied out of the destination scratch. The mutex
// covers the buffers' lifetime and may sleep; the spinlock covers their contents during a request.
// A request takes no mutex, because its transform's count keeps the buffers alive.
struct scomp_scratch_pair {
    u8* src;
    u8* dst;
    unsigned users;  // transforms in existence
    mutex lock;      // guards `users` and the allocation
};

scomp_scratch_pair scomp_scratch = {nullptr, nullptr, 0, __MUTEX_INITIALIZER(scomp_scratch.lock)};
// One request at a time uses the buffers; the section does not sleep.
DEFINE_SPINLOCK(scomp_scratch_busy);

void scomp_free_scratch()
{
    vfree(scomp_scratch.src);
    vfree(scomp_scratch.dst);
    scomp_scratch.src = nullptr;
    scomp_scratch.dst = nullptr;
}

int scomp_transform_init(crypto_tfm* tfm)
{
    mutex_guard g(&scomp_scratch.lock);
    // Only the step from 0 to 1 allocates; later transforms find the buffers ready.
    if (!scomp_scratch.users++) {
        scomp_scratch.src = static_cast<u8*>(vmalloc(SCOMP_SCRATCH_SIZE));
        // The second allocation is tried only after the first succeeds, so testing dst alone
        // covers both failures.
        scomp_scratch.dst = scomp_scratch.src ? static_cast<u8*>(vmalloc(SCOMP_SCRATCH_SIZE)) : nullptr;
        if (!scomp_scratch.dst) {
            scomp_free_scratch();
            // Takes the count back to 0, so that the next transform tries the allocation again
            // instead of running with null buffers.
            scomp_scratch.users--;
            return -ENOMEM;
        }
    }
    return 0;
}

void scomp_show(seq_file* m, crypto_alg* alg) { seq_printf(m, "type         : scomp\n"); }
int scomp_report(skbuff* skb, crypto_alg*) { return crypto_report_kind_only(skb, CRYPTO_REPORT_SCOMP, "scomp"); }

// The outer transform's context is a single pointer to the inner one, written by the attach
// function.
inline crypto_scomp* scomp_inner(acomp_transform* tfm)
{
    return *static_cast<crypto_scomp**>(crypto_tfm_ctx(crypto_acomp_tfm(tfm)));
}

// On entry dst_len is the room for output; the algorithm receives its address and its value
// afterwards is the length copied out. A null dst asks for a list to be allocated here.
int scomp_run_request(acomp_req* req, bool compress)
{
    crypto_scomp* scomp = scomp_inner(crypto_acomp_reqtfm(req));
    scomp_algorithm* alg = crypto_scomp_alg(scomp);
    void* ctx = *static_cast<void**>(acomp_request_ctx(req));
    if (!req->src || !req->src_len || req->src_len > SCOMP_SCRATCH_SIZE)
        return -EINVAL;
    if (req->dst && !req->dst_len)
        return -EINVAL;
    // A zero length, possible here only with a null dst, and anything above the scratch size
    // become the full scratch size: 200000 is lowered to 131072.
    if (!req->dst_len || req->dst_len > SCOMP_SCRATCH_SIZE)
        req->dst_len = SCOMP_SCRATCH_SIZE;

    // Held from the copy in to the copy out, since another request would overwrite either buffer.
    // The guard releases it on every return.
    spin_lock_guard g(&scomp_scratch_busy);
    scatterwalk_map_and_copy(scomp_scratch.src, req->src, 0, req->src_len, SCATTERWALK_FROM_SG);
    auto op = compress ? alg->compress : alg->decompress;
    int ret = op(scomp, scomp_scratch.src, req->src_len, scomp_scratch.dst, &req->dst_len, ctx);
    if (!ret) {
        if (!req->dst) {
            // Allocated after the operation, when the output length is known. The spinlock is
            // held, so the allocation must not sleep, hence GFP_ATOMIC.
            req->dst = sgl_alloc(req->dst_len, GFP_ATOMIC, nullptr);
            if (!req->dst)
                return -ENOMEM;
        }
        scatterwalk_map_and_copy(scomp_scratch.dst, req->dst, 0, req->dst_len, SCATTERWALK_TO_SG);
    }
    return ret;
}

int scomp_as_acomp_compress(acomp_req* req) { return scomp_run_request(req, true); }
int scomp_as_acomp_decompress(acomp_req* req) { return scomp_run_request(req, false); }

void scomp_as_acomp_exit(crypto_tfm* tfm)
{
    crypto_scomp* scomp = *static_cast<crypto_scomp**>(crypto_tfm_ctx(tfm));
    // The inner transform goes before its count is dropped, so the buffers outlast every transform
    // that could use them.
    crypto_destroy_tfm(scomp, &scomp->base);
    mutex_guard g(&scomp_scratch.lock);
    if (!--scomp_scratch.users)
        scomp_free_scratch();
}

int scomp_prepare_record(scomp_algorithm* alg)
{
    alg->base.frontend = &crypto_scomp_type;
    // Replaces just the kind bits; the algorithm's other flags are kept.
    alg->base.flags = (alg->base.flags & ~ALG_KIND_MASK) | ALG_KIND_SCOMPRESS;
    return 0;
}

}  // namespace

const crypto_type crypto_scomp_type = {
    .extra_size = crypto_alg_extsize,
    .init_transform = scomp_transform_init,
    .show = scomp_show,
    .report = scomp_report,
    .type = ALG_KIND_SCOMPRESS,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_MASK,
    .header_size = 0,
};

// Makes an asynchronous transform out of a synchronous algorithm. The module reference comes first
// and is given back if the inner transform can't be created.
int scomp_as_acomp_attach(crypto_tfm* tfm)
{
    crypto_alg* calg = tfm->alg;
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    auto* scomp = static_cast<crypto_scomp*>(crypto_create_tfm(calg, &crypto_scomp_type));
    if (IS_ERR(scomp)) {
        crypto_mod_put(calg);
        return int(PTR_ERR(scomp));
    }
    *static_cast<crypto_scomp**>(crypto_tfm_ctx(tfm)) = scomp;
    // Set only once the inner transform is stored, because the exit handler reads that pointer and
    // destroys what it finds.
    tfm->exit = scomp_as_acomp_exit;
    acomp_transform* crt = __crypto_acomp_cast(tfm);
    crt->compress = scomp_as_acomp_compress;
    crt->decompress = scomp_as_acomp_decompress;
    // Matches the sgl_alloc used for a request that came without a destination.
    crt->free_output = sgl_free;
    // Room for one pointer per request, the compressor's context.
    crt->request_size = sizeof(void*);
    return 0;
}

// Must succeed before the request is run, which reads the stored pointer without checking it. On
// failure the error pointer is returned and the slot is not written.
void* scomp_request_context_new(acomp_req* req)
{
    crypto_scomp* scomp = scomp_inner(crypto_acomp_reqtfm(req));
    void* ctx = crypto_scomp_alg(scomp)->alloc_context(scomp);
    if (IS_ERR(ctx))
        return ctx;
    *static_cast<void**>(acomp_request_ctx(req)) = ctx;
    return ctx;
}

// A null slot is skipped. The slot is not cleared afterwards, so call this once per context.
void scomp_request_context_free(acomp_req* req)
{
    crypto_scomp* scomp = scomp_inner(crypto_acomp_reqtfm(req));
    void* ctx = *static_cast<void**>(acomp_request_ctx(req));
    if (ctx)
        crypto_scomp_alg(scomp)->free_context(scomp, ctx);
}

int crypto_register_scomp(scomp_algorithm* alg)
{
    // The frontend and kind bits must be in place before registration makes the algorithm
    // available for lookup.
    int err = scomp_prepare_record(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_scomp(scomp_algorithm* alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_scomps(scomp_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_scomp, crypto_unregister_scomp);
}

void crypto_unregister_scomps(scomp_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_scomp, [](scomp_algorithm* a) { return &a->base; });
}

// A compressor's two registrations: the single-call one first; the scatterlist one, or
// neither.
int crypto_register_compressor_pair(crypto_alg* generic, scomp_algorithm* scomp, int scomp_count)
{
    int err = crypto_register_alg(generic);
    if (err)
        return err;
    err = crypto_register_scomps(scomp, scomp_count);
    // Withdraws the first registration, so a failure leaves the generic algorithm unregistered
    // too, and the caller gets the second call's error.
    if (err)
        (void)crypto_unregister_alg(generic);
    return err;
}

// Undoes the pair in the reverse order of registration; the count must be the one registered.
void crypto_unregister_compressor_pair(crypto_alg* generic, scomp_algorithm* scomp, int scomp_count)
{
    crypto_unregister_scomps(scomp, scomp_count);
    (void)crypto_unregister_alg(generic);
}

}  // namespace varnu
