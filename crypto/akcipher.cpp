// The asymmetric key cipher frontend: registration (missing operations answer -ENOSYS),
// transforms, template instances and their spawns.
#include <varnu/crypto/akcipher.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>

#include "internal.h"

namespace varnu {

namespace {

// Fills the operations a record leaves null, so that callers can call all four without a test.
int akcipher_not_supported(akcipher_req* req) { return -ENOSYS; }

// Installed only when the algorithm has an exit function, hence no null test here.
void akcipher_run_exit(crypto_tfm* tfm)
{
    auto* akcipher = reinterpret_cast<crypto_akcipher*>(tfm);
    crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int akcipher_transform_init(crypto_tfm* tfm)
{
    // The cast relies on crypto_tfm being at the very start of crypto_akcipher, as header_size 0
    // in the frontend also says.
    auto* akcipher = reinterpret_cast<crypto_akcipher*>(tfm);
    akcipher_algorithm* alg = crypto_akcipher_alg(akcipher);
    if (alg->exit)
        tfm->exit = akcipher_run_exit;
    return alg->init ? alg->init(akcipher) : 0;
}

void akcipher_show(seq_file* m, crypto_alg* alg) { seq_printf(m, "type         : akcipher\n"); }
int akcipher_report(skbuff* skb, crypto_alg*) { return crypto_report_kind_only(skb, CRYPTO_REPORT_AKCIPHER, "akcipher"); }

// Each instance carries its own free function, which must be set before the instance can be
// released.
void akcipher_release_instance(alg_instance* inst)
{
    akcipher_instance* akcipher = akcipher_instance_of(inst);
    akcipher->free(akcipher);
}

// Replaces the kind bits instead of adding to them, so a kind set by the registrant has no effect.
void akcipher_prepare_record(akcipher_algorithm* alg)
{
    crypto_alg* base = &alg->base;
    base->frontend = &crypto_akcipher_type;
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_AKCIPHER;
}

}  // namespace

const crypto_type crypto_akcipher_type = {
    .extra_size = crypto_alg_extsize,
    .init_transform = akcipher_transform_init,
    .show = akcipher_show,
    .report = akcipher_report,
    .free_instance = akcipher_release_instance,
    .type = ALG_KIND_AKCIPHER,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_MASK,
    .header_size = 0,
};

crypto_akcipher* crypto_alloc_akcipher(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_akcipher*>(crypto_alloc_tfm(name, &crypto_akcipher_type, type, mask));
}

// Accepts null. The transform gives the size to wipe, so it must outlive the request.
void akcipher_request_free(akcipher_req* req)
{
    if (!req)
        return;
    crypto_wipe(req, sizeof(akcipher_req) + crypto_akcipher_reqsize(crypto_akcipher_reqtfm(req)));
    kfree(req);
}

int crypto_register_akcipher(akcipher_algorithm* alg)
{
    // Pointers to members let one loop patch the four operations. The registrant's record is
    // modified, so it has to be writable.
    int (*akcipher_algorithm::*ops[])(akcipher_req*) = {&akcipher_algorithm::sign, &akcipher_algorithm::verify,
                                                          &akcipher_algorithm::encrypt, &akcipher_algorithm::decrypt};
    for (auto op : ops)
        if (!(alg->*op))
            alg->*op = akcipher_not_supported;
    akcipher_prepare_record(alg);
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_akcipher(akcipher_algorithm* alg)
{
    return crypto_unregister_alg(&alg->base);
}

// Unlike crypto_register_akcipher, this fills in no missing operations: a null one stays null.
int akcipher_register_instance(alg_template* tmpl, akcipher_instance* inst)
{
    akcipher_prepare_record(&inst->alg);
    return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}

int crypto_grab_akcipher(alg_spawn* spawn, const char* name, u32 type, u32 mask)
{
    // Must be set first, because crypto_grab_spawn passes it to the lookup. The spawn's instance
    // must be set by then too, or the grab fails with -EINVAL.
    spawn->frontend = &crypto_akcipher_type;
    return crypto_grab_spawn(spawn, name, type, mask);
}

}  // namespace varnu
