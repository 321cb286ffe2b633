// Deterministic random-bit generators (seeded, then asked for bytes), and the kernel-wide
// default one: a shared transform of "stdrng", created and seeded on first use.
#pragma once

#include <varnu/compiler.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

// The transform is the common record itself.
struct crypto_rng {
    crypto_tfm base;
};

struct rng_alg_record {
    int (*generate)(crypto_rng* tfm, const u8* src, unsigned slen, u8* dst, unsigned dlen) = {};
    int (*seed)(crypto_rng* tfm, const u8* seed, unsigned slen) = {};
    void (*set_entropy)(crypto_rng* tfm, const u8* data, unsigned len) = {};
    u32 seed_size = {};
    crypto_alg base = {};
};
IMAGE_LAYOUT_ASSERT(sizeof(rng_alg_record) == 360);

constexpr u32 MAX_RNG_SEED_SIZE = 512;

extern const crypto_type rng_front_type;

inline crypto_tfm* crypto_rng_tfm(crypto_rng* tfm) { return &tfm->base; }
inline rng_alg_record* crypto_rng_alg(crypto_rng* tfm)
{
    return reinterpret_cast<rng_alg_record*>(reinterpret_cast<u8*>(tfm->base.alg) - offsetof(rng_alg_record, base));
}
inline unsigned crypto_rng_seedsize(crypto_rng* tfm) { return crypto_rng_alg(tfm)->seed_size; }
inline void* crypto_rng_ctx(crypto_rng* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }

[[nodiscard]] crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask);
inline void crypto_free_rng(crypto_rng* tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm));
}
inline int crypto_rng_generate(crypto_rng* tfm, const u8* src, unsigned slen, u8* dst, unsigned dlen)
{
    return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
inline int crypto_rng_get_bytes(crypto_rng* tfm, u8* dst, unsigned dlen)
{
    return crypto_rng_generate(tfm, nullptr, 0, dst, dlen);
}
// A null seed with a non-zero length seeds from the system's random pool.
int crypto_rng_reset(crypto_rng* tfm, const u8* seed, unsigned slen);

[[nodiscard]] int crypto_register_rng(rng_alg_record* alg);
void crypto_unregister_rng(rng_alg_record* alg);
[[nodiscard]] int crypto_register_rngs(rng_alg_record* algs, int count);
void crypto_unregister_rngs(rng_alg_record* algs, int count);

// Valid between a successful crypto_get_default_rng and its crypto_put_default_rng.
extern crypto_rng* crypto_default_rng;
[[nodiscard]] int crypto_get_default_rng();
void crypto_put_default_rng();
// -EBUSY while users remain.
int crypto_del_default_rng();

}  // namespace varnu
