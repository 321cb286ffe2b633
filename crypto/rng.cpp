// The random-number generator frontend and the default RNG. No RNG algorithm is built in,
// so the default's lookup of "stdrng" ends with the registry's -ENOENT; the paths are kept
// for generators that register.
#include <varnu/crypto/rng.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/random.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

#include "internal.h"

namespace varnu {

// Connects random-number generators to the crypto registry and keeps one shared, seeded generator.
// Registration checks a record, marks it as the RNG kind and passes it to the general registry,
// where crypto_alloc_rng finds it by name through rng_front_type. The shared generator is created
// by the first successful crypto_get_default_rng; each successful get needs one
// crypto_put_default_rng, and crypto_del_default_rng refuses while users remain.
crypto_rng* crypto_default_rng;

namespace {

DEFINE_MUTEX(default_rng_lock);
// Guarded by default_rng_lock, as is crypto_default_rng.
unsigned crypto_default_rng_users;

int rng_front_init_tfm(crypto_tfm* tfm) { return 0; }

void rng_front_show(seq_file* m, crypto_alg* alg)
{
    // alg is the base member embedded in the generator's record, so subtracting its offset gives
    // the record.
    auto* rng = reinterpret_cast<rng_alg_record*>(reinterpret_cast<u8*>(alg) - offsetof(rng_alg_record, base));
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", rng->seed_size);
}

int rng_front_report(skbuff* skb, crypto_alg* alg)
{
    auto* rng = reinterpret_cast<rng_alg_record*>(reinterpret_cast<u8*>(alg) - offsetof(rng_alg_record, base));
    crypto_report_rng r = {};
    crypto_report_text(r.type, "rng");
    r.seedsize = rng->seed_size;
    return crypto_report(skb, CRYPTO_REPORT_RNG, r);
}

}  // namespace

const crypto_type rng_front_type = {
    .extra_size = crypto_alg_extsize,
    .init_transform = rng_front_init_tfm,
    .show = rng_front_show,
    .report = rng_front_report,
    .type = ALG_KIND_RNG,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_MASK,
    .header_size = 0,
};

crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_rng*>(crypto_alloc_tfm(name, &rng_front_type, type, mask));
}

int crypto_rng_reset(crypto_rng* tfm, const u8* seed, unsigned slen)
{
    // A given seed, or a length of zero, goes straight to the generator. Only a null seed with a
    // nonzero length asks for random bytes from the kernel.
    if (seed || !slen)
        return crypto_rng_alg(tfm)->seed(tfm, seed, slen);
    auto* buf = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // get_random_bytes does not wait for the kernel's pool to be ready, so the wait comes first;
    // if it fails, the generator is not seeded.
    int err = wait_for_random_bytes();
    if (!err) {
        get_random_bytes(buf, slen);
        err = crypto_rng_alg(tfm)->seed(tfm, buf, slen);
    }
    crypto_wipe(buf, slen);
    kfree(buf);
    return err;
}

int crypto_register_rng(rng_alg_record* alg)
{
    if (alg->seed_size > MAX_RNG_SEED_SIZE)
        return -EINVAL;
    alg->base.frontend = &rng_front_type;
    // Replaces only the kind bits; other flags set by the caller stay.
    alg->base.flags = (alg->base.flags & ~ALG_KIND_MASK) | ALG_KIND_RNG;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_rng(rng_alg_record* alg)
{
    (void)crypto_unregister_alg(&alg->base);
}

int crypto_register_rngs(rng_alg_record* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_rng, [](rng_alg_record* a) {
        crypto_unregister_rng(a);
        return 0;
    });
}

void crypto_unregister_rngs(rng_alg_record* algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_rng(&algs[i]);
}

int crypto_get_default_rng()
{
    mutex_guard g(&default_rng_lock);
    if (!crypto_default_rng) {
        crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
        if (IS_ERR(rng))
            return int(PTR_ERR(rng));
        // A null seed makes the reset draw the bytes itself. The pointer is published only after
        // this succeeds, so a failed first call leaves it null and the next call tries again.
        int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            return err;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_users++;
    return 0;
}

// The generator stays allocated when the count reaches zero, so a later get reuses it without
// seeding it again.
void crypto_put_default_rng()
{
    mutex_guard g(&default_rng_lock);
    crypto_default_rng_users--;
}

int crypto_del_default_rng()
{
    mutex_guard g(&default_rng_lock);
    if (crypto_default_rng_users)
        return -EBUSY;
    crypto_free_rng(crypto_default_rng);
    // Cleared so that the next get builds a new generator instead of using the freed one.
    crypto_default_rng = nullptr;
    return 0;
}

}  // namespace varnu
