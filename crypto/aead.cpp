// The AEAD frontend: transforms with a key and a tag size over request-based encryption and
// decryption, template instances, and the building blocks of IV-generating templates (an
// instance around an inner AEAD algorithm that derives IVs from a random salt).
#include <varnu/bug.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/null.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

void aead_run_exit(crypto_tfm* tfm)
{
    aead_transform* aead = __crypto_aead_cast(tfm);
    crypto_aead_alg(aead)->exit(aead);
}

int aead_transform_init(crypto_tfm* tfm)
{
    aead_transform* aead = __crypto_aead_cast(tfm);
    aead_algorithm* alg = crypto_aead_alg(aead);
    crypto_aead_set_flags(aead, TFM_NEED_KEY);
    aead->auth_size = alg->max_auth_size;
    if (alg->exit)
        tfm->exit = aead_run_exit;
    return alg->init ? alg->init(aead) : 0;
}

void aead_show(seq_file* m, crypto_alg* alg)
{
    aead_algorithm* aead = __crypto_aead_alg(alg);
    seq_printf(m, "type         : aead\n");
    seq_printf(m, "async        : %s\n", (alg->flags & ALGF_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "ivsize       : %u\n", aead->iv_size);
    seq_printf(m, "maxauthsize  : %u\n", aead->max_auth_size);
    seq_printf(m, "geniv        : <none>\n");
}

int aead_report(skbuff* skb, crypto_alg* alg)
{
    aead_algorithm* aead = __crypto_aead_alg(alg);
    crypto_report_aead r = {};
    crypto_report_text(r.type, "aead");
    crypto_report_text(r.geniv, "<none>");
    r.blocksize = alg->block_size;
    r.maxauthsize = aead->max_auth_size;
    r.ivsize = aead->iv_size;
    return crypto_report(skb, CRYPTO_REPORT_AEAD, r);
}

void aead_release_instance(alg_instance* inst)
{
    aead_inst* aead = aead_inst_of(inst);
    if (aead->free)
        aead->free(aead);
    else
        inst->tmpl->free(inst);
}

int aead_prepare_record(aead_algorithm* alg)
{
    crypto_alg* base = &alg->base;
    if (max(alg->max_auth_size, max(alg->iv_size, alg->chunk_size)) > PAGE_SIZE / 8)
        return -EINVAL;
    if (!alg->chunk_size)
        alg->chunk_size = base->block_size;
    base->frontend = &crypto_aead_type;
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_AEAD;
    return 0;
}

}  // namespace

const crypto_type crypto_aead_type = {
    .extra_size = crypto_alg_extsize,
    .init_transform = aead_transform_init,
    .show = aead_show,
    .report = aead_report,
    .free_instance = aead_release_instance,
    .type = ALG_KIND_AEAD,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_MASK,
    .header_size = offsetof(aead_transform, base),
};

aead_transform* crypto_alloc_aead(const char* name, u32 type, u32 mask)
{
    return static_cast<aead_transform*>(crypto_alloc_tfm(name, &crypto_aead_type, type, mask));
}

int crypto_aead_setkey(aead_transform* tfm, const u8* key, unsigned keylen)
{
    int err = crypto_setkey_aligned(key, keylen, crypto_aead_alignmask(tfm),
                                    [&](const u8* k) { return crypto_aead_alg(tfm)->set_key(tfm, k, keylen); });
    if (unlikely(err)) {
        crypto_aead_set_flags(tfm, TFM_NEED_KEY);
        return err;
    }
    crypto_aead_clear_flags(tfm, TFM_NEED_KEY);
    return 0;
}

int crypto_aead_setauthsize(aead_transform* tfm, unsigned auth_size)
{
    aead_algorithm* alg = crypto_aead_alg(tfm);
    if ((!auth_size && alg->max_auth_size) || auth_size > alg->max_auth_size)
        return -EINVAL;
    if (alg->set_auth_size) {
        int err = alg->set_auth_size(tfm, auth_size);
        if (err)
            return err;
    }
    tfm->auth_size = auth_size;
    return 0;
}

int crypto_aead_encrypt(aead_req* req)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_aead_alg(tfm)->encrypt(req);
}

int crypto_aead_decrypt(aead_req* req)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    if (req->crypt_len < crypto_aead_authsize(tfm))
        return -EINVAL;
    return crypto_aead_alg(tfm)->decrypt(req);
}

void aead_request_free(aead_req* req)
{
    if (!req)
        return;
    crypto_wipe(req, sizeof(aead_req) + crypto_aead_reqsize(crypto_aead_reqtfm(req)));
    kfree(req);
}

int crypto_register_aead(aead_algorithm* alg)
{
    int err = aead_prepare_record(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_aead(aead_algorithm* alg)
{
    return crypto_unregister_alg(&alg->base);
}

int crypto_register_aeads(aead_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_aead, crypto_unregister_aead);
}

void crypto_unregister_aeads(aead_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_aead, [](aead_algorithm* a) { return &a->base; });
}

int aead_register_instance(alg_template* tmpl, aead_inst* inst)
{
    int err = aead_prepare_record(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

int crypto_grab_aead(alg_spawn* spawn, const char* name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_aead_type;
    return crypto_grab_spawn(spawn, name, type, mask);
}

// ---- IV generators ----

namespace {

aead_iv_gen_ctx* geniv_ctx(aead_transform* tfm) { return static_cast<aead_iv_gen_ctx*>(crypto_aead_ctx(tfm)); }

int aead_iv_gen_set_key(aead_transform* tfm, const u8* key, unsigned keylen)
{
    return crypto_aead_setkey(geniv_ctx(tfm)->child, key, keylen);
}

int aead_iv_gen_set_auth_size(aead_transform* tfm, unsigned auth_size)
{
    return crypto_aead_setauthsize(geniv_ctx(tfm)->child, auth_size);
}

}  // namespace

aead_inst* aead_geniv_alloc(alg_template* tmpl, crypto_attr** tb, u32 type, u32 mask)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_PTR<aead_inst>(PTR_ERR(algt));
    if ((algt->type ^ ALG_KIND_AEAD) & algt->mask)
        return ERR_PTR<aead_inst>(-EINVAL);
    const char* name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return ERR_PTR<aead_inst>(PTR_ERR(name));

    auto* inst = static_cast<aead_inst*>(kzalloc(sizeof(aead_inst) + sizeof(alg_spawn), GFP_KERNEL));
    if (!inst)
        return ERR_PTR<aead_inst>(-ENOMEM);
    if ((algt->mask & ALGF_ASYNC) && !(algt->type & ALGF_ASYNC))
        mask |= ALGF_ASYNC;
    auto* spawn = static_cast<alg_spawn*>(aead_instance_ctx(inst));
    spawn->instance = aead_crypto_instance(inst);
    int err = crypto_grab_aead(spawn, name, type, mask);
    if (err) {
        kfree(inst);
        return ERR_PTR<aead_inst>(err);
    }
    aead_algorithm* alg = crypto_spawn_aead_alg(spawn);
    crypto_alg* base = &inst->alg.base;
    err = -EINVAL;
    if (alg->iv_size < sizeof(u64))
        goto out_drop;
    err = -ENAMETOOLONG;
    if (unsigned(snprintf(base->name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.name)) >= CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(base->driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.driver_name)) >=
            CRYPTO_MAX_ALG_NAME)
        goto out_drop;
    base->flags = alg->base.flags & ALGF_ASYNC;
    base->priority = alg->base.priority;
    base->block_size = alg->base.block_size;
    base->align_mask = alg->base.align_mask;
    base->context_size = sizeof(aead_iv_gen_ctx);
    inst->alg.set_key = aead_iv_gen_set_key;
    inst->alg.set_auth_size = aead_iv_gen_set_auth_size;
    inst->alg.iv_size = alg->iv_size;
    inst->alg.max_auth_size = alg->max_auth_size;
    return inst;

out_drop:
    crypto_drop_aead(spawn);
    kfree(inst);
    return ERR_PTR<aead_inst>(err);
}

void aead_geniv_free(aead_inst* inst)
{
    crypto_drop_aead(static_cast<alg_spawn*>(aead_instance_ctx(inst)));
    kfree(inst);
}

int aead_init_geniv(aead_transform* tfm)
{
    aead_iv_gen_ctx* ctx = geniv_ctx(tfm);
    int err = crypto_get_default_rng();
    if (err)
        return err;
    err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(tfm));
    crypto_put_default_rng();
    if (err)
        return err;
    skcipher_transform* null = crypto_get_default_null_skcipher();
    if (IS_ERR(null))
        return int(PTR_ERR(null));
    ctx->null = null;
    aead_transform* child = crypto_spawn_aead(static_cast<alg_spawn*>(aead_instance_ctx(aead_alg_instance(tfm))));
    if (IS_ERR(child)) {
        crypto_put_default_null_skcipher();
        return int(PTR_ERR(child));
    }
    ctx->child = child;
    crypto_aead_set_reqsize(tfm, crypto_aead_reqsize(child) + unsigned(sizeof(aead_req)));
    return 0;
}

void aead_exit_geniv(aead_transform* tfm)
{
    aead_iv_gen_ctx* ctx = geniv_ctx(tfm);
    crypto_free_aead(ctx->child);
    crypto_put_default_null_skcipher();
}

}  // namespace varnu
