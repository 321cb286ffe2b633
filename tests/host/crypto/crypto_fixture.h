// What the crypto API's tests share: a SHA-1 synchronous hash built on the library's block
// function (its digests are the published ones), a pass-through template "wrap" that builds
// a hash instance over one inner hash through a spawn, a listener that fails chosen tests,
// and a fixture in which the crypto manager's threads really run: kthreadd forks them, and
// each case runs in a task of its own that sleeps while they work. The fixture checks that
// each case leaves the registry empty and no memory behind.
#pragma once

// The kernel-thread fixture first: it brings the host library's headers before the kernel's
// `current`.
#include "../kthread/kthread_fixture.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <varnu/byteorder.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/sha1.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include <host_alloc.h>

#include "../../../crypto/internal.h"

namespace crypto_test {

using namespace varnu;

// Memory of the crypto API: it allocates with kmalloc only. Cache objects are the records of
// the manager's threads, and an exited task's final free does not release its credentials
// and signal record yet.
inline long crypto_memory_live() { return host::alloc_live - host::cache_objects_total(); }

// ---- SHA-1 ----

struct sha1_state {
    u32 h[SHA_DIGEST_WORDS];
    u64 count;
    u8 buf[SHA_BLOCK_BYTES];
};

// What the hash's operations saw, for the alignment tests.
struct sha1_calls {
    std::vector<uintptr_t> update_data;
    std::vector<unsigned> update_len;
    std::vector<uintptr_t> final_out;
};
inline sha1_calls calls;

inline sha1_state* sha1_ctx(shash_state* s) { return static_cast<sha1_state*>(shash_state_ctx(s)); }

inline void sha1_blocks(sha1_state* st, const u8* data, size_t blocks)
{
    u32 scratch[SHA_WORKSPACE_WORDS];
    for (size_t b = 0; b < blocks; b++)
        sha_transform(st->h, data + b * SHA_BLOCK_BYTES, scratch);
    crypto_wipe(scratch, sizeof(scratch));
}

inline int sha1_init(shash_state* s)
{
    sha1_state* st = sha1_ctx(s);
    sha_init(st->h);
    st->count = 0;
    return 0;
}

inline int sha1_update(shash_state* s, const u8* data, unsigned len)
{
    calls.update_data.push_back(reinterpret_cast<uintptr_t>(data));
    calls.update_len.push_back(len);
    sha1_state* st = sha1_ctx(s);
    unsigned used = unsigned(st->count % SHA_BLOCK_BYTES);
    st->count += len;
    if (used) {
        unsigned take = std::min(len, SHA_BLOCK_BYTES - used);
        memcpy(st->buf + used, data, take);
        data += take;
        len -= take;
        if (used + take < SHA_BLOCK_BYTES)
            return 0;
        sha1_blocks(st, st->buf, 1);
    }
    sha1_blocks(st, data, len / SHA_BLOCK_BYTES);
    memcpy(st->buf, data + len / SHA_BLOCK_BYTES * SHA_BLOCK_BYTES, len % SHA_BLOCK_BYTES);
    return 0;
}

inline int sha1_final(shash_state* s, u8* out)
{
    calls.final_out.push_back(reinterpret_cast<uintptr_t>(out));
    sha1_state* st = sha1_ctx(s);
    u64 bits = st->count * 8;
    unsigned used = unsigned(st->count % SHA_BLOCK_BYTES);
    st->buf[used++] = 0x80;
    if (used > 56) {
        memset(st->buf + used, 0, SHA_BLOCK_BYTES - used);
        sha1_blocks(st, st->buf, 1);
        used = 0;
    }
    memset(st->buf + used, 0, 56 - used);
    for (int i = 0; i < 8; i++)
        st->buf[56 + i] = u8(bits >> (56 - 8 * i));
    sha1_blocks(st, st->buf, 1);
    for (unsigned i = 0; i < SHA_DIGEST_WORDS; i++)
        put_unaligned(cpu_to_be32(st->h[i]), out + 4 * i);
    return 0;
}

inline shash_algorithm make_sha1(const char* name, const char* driver, int priority, u32 align_mask = 0)
{
    shash_algorithm a;
    a.init = sha1_init;
    a.update = sha1_update;
    a.final = sha1_final;
    a.desc_size = sizeof(sha1_state);
    a.halg.digest_size = 20;
    a.halg.base.block_size = SHA_BLOCK_BYTES;
    a.halg.base.priority = priority;
    a.halg.base.align_mask = align_mask;
    (void)strscpy(a.halg.base.name, name, CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.halg.base.driver_name, driver, CRYPTO_MAX_ALG_NAME);
    return a;
}

inline std::string hex(const u8* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Published SHA-1 digests.
inline const std::string SHA1_EMPTY = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
inline const std::string SHA1_ABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
inline const std::string MSG_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
inline const std::string SHA1_448 = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";

inline std::string shash_digest_hex(shash_transform* tfm, const void* data, size_t len)
{
    SHASH_STATE_ON_STACK(state, tfm);
    u8 out[HASH_MAX_DIGESTSIZE];
    int err = crypto_shash_digest(state, static_cast<const u8*>(data), unsigned(len), out);
    if (err)
        return "error " + std::to_string(err);
    return hex(out, crypto_shash_digestsize(tfm));
}

// ---- the "wrap" template: one inner hash, hashed through unchanged ----

struct wrap_ctx {
    shash_transform* child;
};

inline int wrap_frees;
inline int wrap_creates;
inline std::vector<std::string> wrap_params;  // what the last create got, "name:" or "num:"

inline shash_state* wrap_inner(shash_state* s)
{
    auto* inner = static_cast<shash_state*>(shash_state_ctx(s));
    inner->tfm = static_cast<wrap_ctx*>(crypto_shash_ctx(s->tfm))->child;
    return inner;
}

inline int wrap_init(shash_state* s) { return crypto_shash_init(wrap_inner(s)); }
inline int wrap_update(shash_state* s, const u8* d, unsigned n)
{
    return crypto_shash_update(static_cast<shash_state*>(shash_state_ctx(s)), d, n);
}
inline int wrap_final(shash_state* s, u8* out)
{
    return crypto_shash_final(static_cast<shash_state*>(shash_state_ctx(s)), out);
}

inline int wrap_tfm_init(crypto_tfm* tfm)
{
    auto* inst = shash_instance_of(reinterpret_cast<alg_instance*>(tfm->alg));
    auto* spawn = static_cast<shash_spawn*>(shash_instance_ctx(inst));
    shash_transform* child = crypto_spawn_shash(spawn);
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    static_cast<wrap_ctx*>(crypto_tfm_ctx_aligned(tfm))->child = child;
    return 0;
}

inline void wrap_tfm_exit(crypto_tfm* tfm)
{
    crypto_free_shash(static_cast<wrap_ctx*>(crypto_tfm_ctx_aligned(tfm))->child);
}

inline void wrap_free(alg_instance* inst)
{
    wrap_frees++;
    shash_free_instance(inst);
}

inline int wrap_create(alg_template* tmpl, crypto_attr** tb)
{
    wrap_creates++;
    wrap_params.clear();
    for (int i = 1; tb[i]; i++) {
        u32 n;
        if (!crypto_attr_u32(tb[i], &n))
            wrap_params.push_back("num:" + std::to_string(n));
        else
            wrap_params.push_back(std::string("name:") + crypto_attr_alg_name(tb[i]));
    }
    int err = crypto_check_attr_type(tb, ALG_KIND_SHASH);
    if (err)
        return err;
    if (wrap_params.size() != 1)
        return -EINVAL;
    shash_algorithm* salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return int(PTR_ERR(salg));
    auto* inst = static_cast<shash_instance*>(kzalloc(sizeof(shash_instance) + sizeof(shash_spawn), GFP_KERNEL));
    if (!inst) {
        crypto_mod_put(&salg->halg.base);
        return -ENOMEM;
    }
    alg_instance* ai = shash_crypto_instance(inst);
    auto* spawn = static_cast<shash_spawn*>(shash_instance_ctx(inst));
    err = crypto_init_shash_spawn(spawn, &salg->halg, ai);
    if (!err)
        err = crypto_inst_setname(ai, tmpl->name, &salg->halg.base);
    if (!err) {
        crypto_alg* base = &inst->alg.halg.base;
        base->priority = salg->halg.base.priority;
        base->block_size = salg->halg.base.block_size;
        base->context_size = sizeof(wrap_ctx);
        base->init = wrap_tfm_init;
        base->exit = wrap_tfm_exit;
        inst->alg.halg.digest_size = salg->halg.digest_size;
        inst->alg.desc_size = unsigned(sizeof(shash_state)) + salg->desc_size;
        inst->alg.init = wrap_init;
        inst->alg.update = wrap_update;
        inst->alg.final = wrap_final;
        err = shash_register_instance(tmpl, inst);
    }
    crypto_mod_put(&salg->halg.base);
    if (err) {
        crypto_drop_shash(spawn);
        kfree(inst);
    }
    return err;
}

inline alg_template make_wrap_template()
{
    alg_template t{};
    t.create = wrap_create;
    t.free = wrap_free;
    (void)strscpy(t.name, "wrap", CRYPTO_MAX_ALG_NAME);
    return t;
}

// ---- a listener that reports chosen tests as failed ----

inline std::set<std::string> failing_tests;
inline int failing_test_event(notifier_block* nb, unsigned long event, void* data)
{
    if (event != ALG_MSG_REGISTER)
        return NOTIFY_DONE;
    auto* alg = static_cast<crypto_alg*>(data);
    if (!failing_tests.count(alg->driver_name))
        return NOTIFY_DONE;
    crypto_alg_tested(alg->driver_name, -EINVAL);
    return NOTIFY_STOP;
}

// ---- the fixture ----

struct CryptoTest : kthreadtest::KthreadTest {
    long live_before = 0;
    notifier_block failing = {failing_test_event, nullptr, 10};
    std::deque<shash_algorithm> shashes;  // stable addresses, alive until the tear-down
    std::deque<crypto_alg> owned;
    std::deque<ahash_algorithm> ahashes;
    std::vector<crypto_alg*> registered;
    alg_template wrap = make_wrap_template();
    bool wrap_registered = false;

    void SetUp() override
    {
        KthreadTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_kthreadd());
        run();
        // kthreadd stays: what it took is not the case's.
        live_before = crypto_memory_live();
        calls = {};
        wrap_frees = wrap_creates = 0;
        failing_tests.clear();
        ASSERT_EQ(cryptomgr_start(), 0);
        ASSERT_EQ(crypto_register_notifier(&failing), 0);
    }

    void TearDown() override
    {
        in_task([this] {
            if (wrap_registered)
                crypto_unregister_template(&wrap);
            for (auto it = registered.rbegin(); it != registered.rend(); ++it)
                EXPECT_EQ(crypto_unregister_alg(*it), 0) << (*it)->driver_name;
        });
        EXPECT_EQ(crypto_unregister_notifier(&failing), 0);
        cryptomgr_stop();
        host::alloc_fail_after = -1;
        EXPECT_TRUE(list_empty(&crypto_alg_list)) << "records left in the registry";
        // Every thread the manager started has ended; the fixture gives back the references
        // it held, and the grace periods of the exits end.
        for (int i = 0; i < kthreadtest::nr_forked; i++)
            if (kthreadtest::forked[i]->task != kthreadd)
                EXPECT_TRUE(exited(kthreadtest::forked[i]->task)) << kthreadtest::forked[i]->task->comm;
        KthreadTest::TearDown();
        rcu_barrier();
        EXPECT_EQ(crypto_memory_live(), live_before) << "memory left allocated";
    }

    // Runs `body` in a task of its own, as the crypto API's callers run, and lets it and the
    // manager's threads go until every one sleeps or has ended; the body must have finished.
    void in_task(std::function<void()> body)
    {
        schedtest::test_task* t = spawn("crypto-user", std::move(body));
        run();
        EXPECT_TRUE(t->finished) << "the case's task still sleeps";
    }

    // The names of the threads forked since the case began, kthreadd excepted.
    std::vector<std::string> thread_names() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < kthreadtest::nr_forked; i++)
            if (kthreadtest::forked[i]->task != kthreadd)
                names.push_back(kthreadtest::forked[i]->task->comm);
        return names;
    }

    // Registers a SHA-1 record owned by the fixture; the result of the registration.
    int add_sha1(const char* name, const char* driver, int priority, u32 align_mask = 0)
    {
        shashes.push_back(make_sha1(name, driver, priority, align_mask));
        int err = crypto_register_shash(&shashes.back());
        if (!err)
            registered.push_back(&shashes.back().halg.base);
        return err;
    }

    // A record that lives as long as the fixture, so that the tear-down can unregister it.
    crypto_alg& own(const crypto_alg& alg)
    {
        owned.push_back(alg);
        return owned.back();
    }

    int add(crypto_alg* alg)
    {
        int err = crypto_register_alg(alg);
        if (!err)
            registered.push_back(alg);
        return err;
    }

    void add_wrap()
    {
        ASSERT_EQ(crypto_register_template(&wrap), 0);
        wrap_registered = true;
    }

    // Unregisters early (and no longer at the end).
    int remove(crypto_alg* alg)
    {
        std::erase(registered, alg);
        return crypto_unregister_alg(alg);
    }
};

inline std::string driver_of(crypto_alg* alg)
{
    if (IS_ERR(alg))
        return "error " + std::to_string(PTR_ERR(alg));
    std::string s = alg->driver_name;
    crypto_mod_put(alg);
    return s;
}

inline size_t registry_size()
{
    size_t n = 0;
    for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next)
        n++;
    return n;
}

}  // namespace crypto_test
