// The asynchronous compression frontend: requests over scatterlists, served natively or by a
// scatterlist compressor wrapped behind it.
#include <varnu/crypto/acompress.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

#include "internal.h"

namespace varnu {

namespace {

inline acomp_algorithm* __crypto_acomp_alg(crypto_alg* alg)
{
    return reinterpret_cast<acomp_algorithm*>(reinterpret_cast<u8*>(alg) - offsetof(acomp_algorithm, base));
}

bool acomp_over_scomp(const crypto_alg* alg) { return alg->frontend == &crypto_scomp_type; }

void acomp_run_exit(crypto_tfm* tfm)
{
    acomp_transform* acomp = __crypto_acomp_cast(tfm);
    __crypto_acomp_alg(tfm->alg)->exit(acomp);
}

int acomp_transform_init(crypto_tfm* tfm)
{
    if (acomp_over_scomp(tfm->alg))
        return scomp_as_acomp_attach(tfm);
    acomp_transform* acomp = __crypto_acomp_cast(tfm);
    acomp_algorithm* alg = __crypto_acomp_alg(tfm->alg);
    acomp->compress = alg->compress;
    acomp->decompress = alg->decompress;
    acomp->free_output = alg->free_output;
    acomp->request_size = alg->request_size;
    if (alg->exit)
        tfm->exit = acomp_run_exit;
    return alg->init ? alg->init(acomp) : 0;
}

unsigned acomp_extra_size(crypto_alg* alg)
{
    unsigned extsize = crypto_alg_extsize(alg);
    if (acomp_over_scomp(alg))
        extsize += sizeof(crypto_scomp*);
    return extsize;
}

void acomp_show(seq_file* m, crypto_alg* alg) { seq_printf(m, "type         : acomp\n"); }
int acomp_report(skbuff* skb, crypto_alg*) { return crypto_report_kind_only(skb, CRYPTO_REPORT_ACOMP, "acomp"); }

int acomp_prepare_record(acomp_algorithm* alg)
{
    alg->base.frontend = &crypto_acomp_type;
    alg->base.flags = (alg->base.flags & ~ALG_KIND_MASK) | ALG_KIND_ACOMPRESS;
    return 0;
}

}  // namespace

// Both compressor kinds match: their codes differ only in the lowest bit.
const crypto_type crypto_acomp_type = {
    .extra_size = acomp_extra_size,
    .init_transform = acomp_transform_init,
    .show = acomp_show,
    .report = acomp_report,
    .type = ALG_KIND_ACOMPRESS,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_HASH_MASK,
    .header_size = offsetof(acomp_transform, base),
};

acomp_transform* crypto_alloc_acomp(const char* name, u32 type, u32 mask)
{
    return static_cast<acomp_transform*>(crypto_alloc_tfm(name, &crypto_acomp_type, type, mask));
}

acomp_req* acomp_request_alloc(acomp_transform* tfm)
{
    auto* req = static_cast<acomp_req*>(kzalloc(sizeof(acomp_req) + tfm->request_size, GFP_KERNEL));
    if (!req)
        return nullptr;
    req->base.tfm = crypto_acomp_tfm(tfm);
    if (acomp_over_scomp(tfm->base.alg) && IS_ERR(scomp_request_context_new(req))) {
        kfree(req);
        return nullptr;
    }
    return req;
}

void acomp_request_free(acomp_req* req)
{
    if (!req)
        return;
    acomp_transform* tfm = crypto_acomp_reqtfm(req);
    if (acomp_over_scomp(tfm->base.alg))
        scomp_request_context_free(req);
    if (req->flags & ACOMP_ALLOC_OUTPUT) {
        tfm->free_output(req->dst);
        req->dst = nullptr;
    }
    crypto_wipe(req, sizeof(acomp_req) + tfm->request_size);
    kfree(req);
}

int crypto_register_acomp(acomp_algorithm* alg)
{
    int err = acomp_prepare_record(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_acomp(acomp_algorithm* alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_acomps(acomp_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_acomp, crypto_unregister_acomp);
}

void crypto_unregister_acomps(acomp_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_acomp, [](acomp_algorithm* a) { return &a->base; });
}

}  // namespace varnu
