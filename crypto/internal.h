// What the crypto API's own files share: the registry list and its lock, the event chain,
// larvals and the registration steps that registration, lookup and the manager all use.
#pragma once

#include <varnu/completion.h>
#include <varnu/crypto/algapi.h>
#include <varnu/init.h>
#include <varnu/list.h>
#include <varnu/notifier.h>
#include <varnu/rwsem.h>
#include <varnu/errno.h>
#include <varnu/signal.h>
#include <varnu/slab.h>

namespace varnu {

struct skbuff;

// ---- report records ----
// Each frontend's report writes one netlink attribute holding one of these records, built
// zeroed and copied whole; every record starts with the frontend's NUL-padded kind name.
constexpr size_t CRYPTO_REPORT_NAME = 64;

enum crypto_report_attr : int {
    CRYPTO_REPORT_HASH = 3,
    CRYPTO_REPORT_BLKCIPHER = 4,
    CRYPTO_REPORT_AEAD = 5,
    CRYPTO_REPORT_SCOMP = 6,
    CRYPTO_REPORT_RNG = 7,
    CRYPTO_REPORT_AKCIPHER = 9,
    CRYPTO_REPORT_ACOMP = 11,
};

struct crypto_report_kind {
    char type[CRYPTO_REPORT_NAME];
};
static_assert(sizeof(crypto_report_kind) == 64);

struct crypto_report_hash {
    char type[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(crypto_report_hash) == 72);

struct crypto_report_blkcipher {
    char type[CRYPTO_REPORT_NAME];
    char geniv[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_blkcipher) == 144);

struct crypto_report_aead {
    char type[CRYPTO_REPORT_NAME];
    char geniv[CRYPTO_REPORT_NAME];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_aead) == 140);

struct crypto_report_rng {
    char type[CRYPTO_REPORT_NAME];
    u32 seedsize;
};
static_assert(sizeof(crypto_report_rng) == 68);

// Copies `text` into a zeroed name field (the records are zeroed first, so the rest stays NUL).
template <size_t N>
void crypto_report_text(char (&field)[N], const char* text)
{
    size_t n = 0;
    while (text[n] && n + 1 < N) {
        field[n] = text[n];
        n++;
    }
}

// The attribute-put result: 0, or -EMSGSIZE when the message has no room.
[[nodiscard]] int crypto_report_put(skbuff* skb, int attr, const void* record, int len);

template <typename R>
[[nodiscard]] int crypto_report(skbuff* skb, int attr, const R& record)
{
    return crypto_report_put(skb, attr, &record, int(sizeof(R)));
}

// The records of the frontends without fields of their own.
[[nodiscard]] int crypto_report_kind_only(skbuff* skb, int attr, const char* kind);

// The block-cipher record the cipher frontends share: their kind, IV generator and sizes.
[[nodiscard]] int crypto_report_cipher(skbuff* skb, crypto_alg* alg, const char* kind, const char* geniv,
                                       u32 min_keysize, u32 max_keysize, u32 ivsize);

// A placeholder in the registry for an algorithm that is being looked up (lookup larval:
// empty driver name, priority -1) or tested (test larval: the algorithm's driver name).
struct larval_alg {
    crypto_alg alg;
    crypto_alg* adult;  // the algorithm chosen, an error value, or null
    completion done;
    u32 mask;
};

inline larval_alg* to_larval(crypto_alg* alg) { return reinterpret_cast<larval_alg*>(alg); }
inline bool crypto_is_larval(const crypto_alg* alg) { return alg->flags & ALGF_LARVAL; }
inline bool crypto_is_dead(const crypto_alg* alg) { return alg->flags & ALGF_DEAD; }
inline bool crypto_is_moribund(const crypto_alg* alg) { return alg->flags & ALGF_MORIBUND; }
inline bool crypto_is_test_larval(const larval_alg* larval) { return larval->alg.driver_name[0]; }

// Every registered algorithm and larval, the most recent first; guarded by crypto_alg_sem,
// which also guards every flags change of a listed record, the spawn lists and the
// template list.
extern list_head crypto_alg_list;
extern rw_semaphore crypto_alg_sem;
extern blocking_notifier_head crypto_chain;
extern list_head crypto_template_list;

inline crypto_alg* crypto_alg_get(crypto_alg* alg)
{
    atomic_inc(&alg->ref_count);
    return alg;
}
// Drops a reference without touching the module; destroys the record on the last one.
inline void crypto_alg_put(crypto_alg* alg)
{
    if (atomic_dec_and_test(&alg->ref_count) && alg->destroy)
        alg->destroy(alg);
}

[[nodiscard]] larval_alg* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
void crypto_free_larval(crypto_alg* alg);
int crypto_probing_notify(unsigned long event, void* data);
// The best match in the list; the caller holds crypto_alg_sem.
[[nodiscard]] crypto_alg* crypto_scan_alg_list(const char* name, u32 type, u32 mask);
void crypto_shoot_alg(crypto_alg* alg);

// /proc/crypto: its record iterator and the start-up call that creates the file.
struct seq_operations;
extern const seq_operations crypto_proc_ops;
void crypto_proc_create();

// Registration steps shared with the frontends' record preparation.
int crypto_validate_alg(crypto_alg* alg);
void crypto_run_selftest(larval_alg* larval);
void crypto_release_instance(alg_instance* inst);

// Registers an array in order; on the first failure the ones already registered are
// unregistered again, from the last, and that error is returned.
template <typename T, typename Register, typename Unregister>
int crypto_register_array(T* items, int count, Register reg, Unregister unreg)
{
    for (int i = 0; i < count; i++) {
        int err = reg(&items[i]);
        if (err) {
            while (--i >= 0)
                (void)unreg(&items[i]);
            return err;
        }
    }
    return 0;
}

// Unregisters an array (from the first, or from the last); a failure is logged with the
// record's names and the rest go on.
void crypto_unregister_failed(const crypto_alg* alg, int err);
template <typename T, typename Unregister, typename Base>
void crypto_unregister_array(T* items, int count, bool from_last, Unregister unreg, Base base)
{
    for (int k = 0; k < count; k++) {
        T* item = &items[from_last ? count - 1 - k : k];
        int err = unreg(item);
        if (err)
            crypto_unregister_failed(base(item), err);
    }
}

// The operations of the kinds without a frontend.
int cipher_attach_ops(crypto_tfm* tfm);
int compress_attach_ops(crypto_tfm* tfm);

// Serves a synchronous hash through an asynchronous transform.
int shash_as_ahash_attach(crypto_tfm* tfm);

// Start-up of the built-in algorithms and templates, in the order of crypto_builtin_start.
int crypto_null_mod_init();
void crypto_null_mod_fini();
// Each start routine's stop undoes it (module exit; the tests use them).
int deflate_start();
void deflate_stop();
int lzo_start();
void lzo_stop();
int lzorle_start();
void lzorle_stop();
int zstd_start();
void zstd_stop();
int crypto_builtin_start();

// A compressor's single-call record and its scatterlist records: both, or neither.
struct scomp_algorithm;
int crypto_register_compressor_pair(crypto_alg* generic, scomp_algorithm* scomp, int scomp_count);
void crypto_unregister_compressor_pair(crypto_alg* generic, scomp_algorithm* scomp, int scomp_count);

extern alg_template rsa_pkcs1pad_tmpl;

// Clears memory that held keys, digests or states before it is reused or freed; the barrier
// keeps the compiler from dropping the stores as dead.
inline void crypto_wipe(void* p, size_t len)
{
    __builtin_memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Sets a key through `set_key` (called with the key to use), from an aligned copy when `key`
// misses `align_mask`; the copy, allocated without sleeping, is wiped before it goes.
template <typename SetKey>
int crypto_setkey_aligned(const u8* key, unsigned keylen, unsigned long align_mask, SetKey set_key)
{
    if (!(reinterpret_cast<uintptr_t>(key) & align_mask))
        return set_key(key);
    size_t absize = keylen + align_mask;
    auto* buffer = static_cast<u8*>(kmalloc(absize, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    auto* aligned = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(buffer) + align_mask) & ~uintptr_t(align_mask));
    __builtin_memcpy(aligned, key, keylen);
    int err = set_key(aligned);
    crypto_wipe(buffer, absize);
    kfree(buffer);
    return err;
}

inline bool crypto_fatal_signal_pending() { return fatal_signal_pending(current); }
inline bool crypto_signal_pending() { return signal_pending(current); }

}  // namespace varnu

namespace varnu {


}  // namespace varnu

// The crypto API's start routines, at the initcall level each needs.
#define crypto_initcall(level, fn) level##_initcall(fn)
