// The algorithm registry: registration rules, lookup by name and driver name with
// priorities, tested-first lookup, larvals, module requests, templates instantiated by the
// crypto manager through spawns, replacement of the instances a better algorithm
// supersedes, transform reference counts, and the small shared helpers.
#include "crypto_fixture.h"

#include <host_kmod.h>

using namespace crypto_test;

namespace {

// A bare single-call compressor that copies, counting the transforms it initialises.
int copy_compress(crypto_tfm*, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

crypto_alg make_alg(const char* name, const char* driver, u32 flags, int priority = 0)
{
    crypto_alg a;
    a.flags = flags;
    a.block_size = 1;
    a.priority = priority;
    a.kind_ops.compress = {copy_compress, copy_compress};
    (void)strscpy(a.name, name, CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.driver_name, driver, CRYPTO_MAX_ALG_NAME);
    return a;
}

int init_result;
int init_calls;
int exit_calls;
int counted_init(crypto_tfm*)
{
    init_calls++;
    return init_result;
}
void counted_exit(crypto_tfm*) { exit_calls++; }

}  // namespace

TEST_F(CryptoTest, LookupPrefersExactDriverNamesThenPriorityThenTheLatest)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-low", 100), 0);
        ASSERT_EQ(add_sha1("sha1", "sha1-high", 300), 0);
        ASSERT_EQ(add_sha1("sha1", "sha1-high-later", 300), 0);
        ASSERT_EQ(add_sha1("sha1", "sha1-mid", 200), 0);

        const struct {
            const char* asked;
            const char* found;
        } cases[] = {
            {"sha1", "sha1-high-later"},  // equal top priorities: the one registered last
            {"sha1-low", "sha1-low"},     // a driver name wins over any priority
            {"sha1-mid", "sha1-mid"},
            {"sha1-high", "sha1-high"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.asked);
            EXPECT_EQ(driver_of(crypto_alg_mod_lookup(c.asked, 0, 0)), c.found);
            EXPECT_EQ(driver_of(crypto_find_alg(c.asked, &crypto_shash_type, 0, 0)), c.found);
        }
        // The kind filters: no compressor is called "sha1".
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1", ALG_KIND_COMPRESS, ALG_KIND_MASK)),
                  "error " + std::to_string(-ENOENT));
        EXPECT_EQ(crypto_has_alg("sha1", 0, 0), 1);
        // Every registered record passed its (empty) test through the manager's thread.
        for (crypto_alg* a : registered)
            EXPECT_TRUE(a->flags & ALGF_TESTED) << a->driver_name;
    });
}

TEST_F(CryptoTest, RegistrationRefusesBadRecordsAndNameClashes)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);

        crypto_alg& cipher_ok = own(make_alg("c", "c-ok", ALG_KIND_CIPHER));
        cipher_ok.block_size = 16;
        cipher_ok.align_mask = 15;
        EXPECT_EQ(add(&cipher_ok), 0);

        const struct {
            const char* what;
            const char* name;
            const char* driver;
            u32 flags;
            u32 block_size;
            u32 align_mask;
            int priority;
            int expected;
        } cases[] = {
            {"align mask 3", "x", "x-3", ALG_KIND_COMPRESS, 1, 3, 0, 0},
            {"align mask 5", "x", "x-5", ALG_KIND_COMPRESS, 1, 5, 0, -EINVAL},
            {"align mask 64", "x", "x-64", ALG_KIND_COMPRESS, 1, 63 + 64, 0, -EINVAL},
            {"bare cipher block 32", "x", "x-c32", ALG_KIND_CIPHER, 32, 0, 0, -EINVAL},
            {"bare cipher align 31", "x", "x-c31", ALG_KIND_CIPHER, 16, 31, 0, -EINVAL},
            {"block 161", "x", "x-161", ALG_KIND_COMPRESS, 161, 0, 0, -EINVAL},
            {"negative priority", "x", "x-neg", ALG_KIND_COMPRESS, 1, 0, -1, -EINVAL},
            {"empty name", "", "x-empty", ALG_KIND_COMPRESS, 1, 0, 0, -EINVAL},
            {"empty driver name", "x", "", ALG_KIND_COMPRESS, 1, 0, 0, -EINVAL},
            {"driver name is another's name", "other", "sha1", ALG_KIND_COMPRESS, 1, 0, 0, -EEXIST},
            {"name is another's driver name", "sha1-generic", "y", ALG_KIND_COMPRESS, 1, 0, 0, -EEXIST},
            {"shared name", "sha1", "sha1-compressor", ALG_KIND_COMPRESS, 1, 0, 0, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            crypto_alg& a = own(make_alg(c.name, c.driver, c.flags, c.priority));
            a.block_size = c.block_size;
            a.align_mask = c.align_mask;
            EXPECT_EQ(add(&a), c.expected);
        }
        // The same record twice, while in use: refused, and the live record keeps its count,
        // its test state and its users.
        crypto_tfm* held = crypto_alloc_base("c-ok", 0, 0);
        ASSERT_FALSE(IS_ERR(held));
        alg_instance user{};
        alg_spawn spawn{};
        ASSERT_EQ(crypto_init_spawn(&spawn, &cipher_ok, &user, 0), 0);
        EXPECT_EQ(crypto_register_alg(&cipher_ok), -EEXIST);
        EXPECT_EQ(atomic_read(&cipher_ok.ref_count), 2);
        EXPECT_TRUE(cipher_ok.flags & ALGF_TESTED);
        EXPECT_EQ(cipher_ok.users.next, &spawn.user_link);
        crypto_drop_spawn(&spawn);
        crypto_free_tfm(held);
        // A frontend algorithm may have larger blocks than a bare cipher.
        shashes.push_back(make_sha1("big", "big-block", 0));
        shashes.back().halg.base.block_size = 32;
        EXPECT_EQ(crypto_register_shash(&shashes.back()), 0);
        registered.push_back(&shashes.back().halg.base);
        // A second record with the name and driver name of a tested one is accepted: only
        // larvals are compared by driver name.
        EXPECT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        // A registrant cannot claim a passed test; a record never registered is not removed.
        crypto_alg stranger = make_alg("s", "s-1", ALG_KIND_COMPRESS);
        EXPECT_EQ(crypto_unregister_alg(&stranger), -ENOENT);
    });
}

TEST_F(CryptoTest, InternalAlgorithmsAreFoundOnlyWhenAskedFor)
{
    in_task([&] {
        crypto_alg& internal = own(make_alg("inner", "inner-1", ALG_KIND_COMPRESS | ALGF_INTERNAL));
        ASSERT_EQ(add(&internal), 0);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("inner", 0, 0)), "error " + std::to_string(-ENOENT));
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("inner", ALGF_INTERNAL, 0)), "inner-1");
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("inner", 0, ALGF_INTERNAL)),
                  "error " + std::to_string(-ENOENT));
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("inner", ALGF_INTERNAL, ALGF_INTERNAL)), "inner-1");
    });
}

TEST_F(CryptoTest, AnUnknownNameAsksForModulesAndLeavesNoLarval)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        size_t before = registry_size();
        int requests = host::module_requests;
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("nothing", 0, 0)), "error " + std::to_string(-ENOENT));
        EXPECT_EQ(host::module_requests - requests, 2);  // "crypto-nothing", "crypto-nothing-all"
        EXPECT_STREQ(host::last_module_request, "crypto-nothing-all");
        EXPECT_EQ(registry_size(), before);

        // Demanding an implementation without fallback asks for no "-all" module; no loading at
        // all asks for nothing and makes no larval.
        requests = host::module_requests;
        EXPECT_TRUE(IS_ERR(crypto_alg_mod_lookup("nothing", 0, ALGF_NEED_FALLBACK)));
        EXPECT_EQ(host::module_requests - requests, 1);
        EXPECT_STREQ(host::last_module_request, "crypto-nothing");
        requests = host::module_requests;
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("nothing", 0, ALGF_NO_LOAD)), "error " + std::to_string(-ENOENT));
        EXPECT_EQ(host::module_requests, requests);
        EXPECT_EQ(registry_size(), before);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup(nullptr, 0, 0)), "error " + std::to_string(-ENOENT));
    });
}

TEST_F(CryptoTest, AFailedTestLeavesTheAlgorithmUntestedAndLookupsGetElibbad)
{
    in_task([&] {
        failing_tests.insert("sha1-broken");
        ASSERT_EQ(add_sha1("sha1", "sha1-broken", 500), 0);  // registration itself succeeds
        EXPECT_FALSE(registered.back()->flags & ALGF_TESTED);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1", 0, 0)), "error " + std::to_string(-ELIBBAD));
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1-broken", 0, 0)), "error " + std::to_string(-ELIBBAD));
        // A tested implementation is preferred even at a lower priority.
        ASSERT_EQ(add_sha1("sha1", "sha1-good", 100), 0);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1", 0, 0)), "sha1-good");
        // Asking for untested ones explicitly finds it.
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1-broken", 0, ALGF_TESTED)), "sha1-broken");

        // A result nobody waits for is logged and changes nothing.
        crypto_alg_tested("sha1-good", -EINVAL);
        EXPECT_NE(log.find("alg: Unexpected test result for sha1-good: -22"), std::string::npos);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("sha1", 0, 0)), "sha1-good");
    });
}

TEST_F(CryptoTest, TransformsHoldAlgorithmReferencesAndRunTheHooks)
{
    in_task([&] {
        crypto_alg& alg = own(make_alg("copy", "copy-generic", ALG_KIND_COMPRESS));
        alg.context_size = 24;
        alg.init = counted_init;
        alg.exit = counted_exit;
        init_result = 0;
        init_calls = exit_calls = 0;
        ASSERT_EQ(add(&alg), 0);
        EXPECT_EQ(atomic_read(&alg.ref_count), 1);

        crypto_tfm* a = crypto_alloc_base("copy", ALG_KIND_COMPRESS, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(a));
        crypto_tfm* b = crypto_alloc_base("copy-generic", 0, 0);
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(atomic_read(&alg.ref_count), 3);
        EXPECT_EQ(init_calls, 2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(crypto_tfm_ctx(a)) % 8, 0u);

        u8 out[8] = {};
        unsigned dlen = sizeof(out);
        EXPECT_EQ(crypto_comp_compress(a, reinterpret_cast<const u8*>("abc"), 3, out, &dlen), 0);
        EXPECT_EQ(dlen, 3u);
        EXPECT_EQ(memcmp(out, "abc", 3), 0);

        crypto_free_tfm(a);
        crypto_free_tfm(b);
        EXPECT_EQ(exit_calls, 2);
        EXPECT_EQ(atomic_read(&alg.ref_count), 1);

        // A failing initialisation gives its error and keeps no reference or memory.
        init_result = -EIO;
        EXPECT_EQ(PTR_ERR(crypto_alloc_base("copy", 0, 0)), -EIO);
        EXPECT_EQ(atomic_read(&alg.ref_count), 1);
        EXPECT_FALSE(alg.flags & ALGF_DYING);

        // Out of memory: the same.
        init_result = 0;
        host::alloc_fail_after = 0;
        EXPECT_EQ(PTR_ERR(crypto_alloc_base("copy", 0, 0)), -ENOMEM);
        host::alloc_fail_after = -1;
        EXPECT_EQ(atomic_read(&alg.ref_count), 1);

        // Null and error pointers are ignored.
        crypto_destroy_tfm(nullptr, nullptr);
        crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);
    });
}

TEST_F(CryptoTest, AnInitialisationAskingForRetryMovesTheAllocationToAnotherImplementation)
{
    in_task([&] {
        crypto_alg& going = own(make_alg("copy", "copy-going", ALG_KIND_COMPRESS, 200));
        going.init = counted_init;
        crypto_alg& other = own(make_alg("copy", "copy-other", ALG_KIND_COMPRESS, 100));
        ASSERT_EQ(add(&going), 0);
        ASSERT_EQ(add(&other), 0);
        init_result = -EAGAIN;
        init_calls = 0;
        crypto_tfm* tfm = crypto_alloc_base("copy", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(tfm), "copy-other");
        EXPECT_EQ(init_calls, 1);
        EXPECT_TRUE(going.flags & ALGF_DYING);
        crypto_free_tfm(tfm);
        EXPECT_EQ(atomic_read(&going.ref_count), 1);
    });
}

TEST_F(CryptoTest, ASingleCallCompressorIsFoundBesideAFrontendAlgorithmOfTheSameName)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("lzo", "lzo-hash", 300), 0);
        crypto_alg& comp = own(make_alg("lzo", "lzo-generic", ALG_KIND_COMPRESS, 0));
        ASSERT_EQ(add(&comp), 0);
        crypto_tfm* tfm = crypto_alloc_base("lzo", ALG_KIND_COMPRESS, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(tfm), "lzo-generic");
        crypto_free_tfm(tfm);
    });
}

TEST_F(CryptoTest, ATemplateInstanceIsBuiltOnDemandThroughASpawn)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 100), 0);
        add_wrap();
        size_t before = registry_size();

        shash_transform* tfm = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        EXPECT_EQ(wrap_creates, 1);
        EXPECT_STREQ(crypto_tfm_alg_name(crypto_shash_tfm(tfm)), "wrap(sha1)");
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "wrap(sha1-generic)");
        crypto_alg* inst = crypto_shash_tfm(tfm)->alg;
        EXPECT_TRUE(inst->flags & ALGF_INSTANCE);
        EXPECT_TRUE(inst->flags & ALGF_TESTED);
        EXPECT_EQ(shash_digest_hex(tfm, "abc", 3), SHA1_ABC);
        // The lookup larval is gone; the instance stays registered.
        EXPECT_EQ(registry_size(), before + 1);

        // A second lookup finds the registered instance: no second build.
        shash_transform* again = crypto_alloc_shash("wrap(sha1-generic)", 0, 0);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(crypto_shash_tfm(again)->alg, inst);
        EXPECT_EQ(wrap_creates, 1);
        crypto_free_shash(again);
        crypto_free_shash(tfm);

        // A template that cannot build the instance leaves the lookup with ENOENT.
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash("wrap(missing)", 0, 0)), -ENOENT);
        EXPECT_EQ(wrap_creates, 2);
        EXPECT_EQ(registry_size(), before + 1);
        EXPECT_EQ(wrap_frees, 0);
    });
}

TEST_F(CryptoTest, TheManagerParsesTemplateParameters)
{
    in_task([&] {
        add_wrap();
        const struct {
            const char* name;
            std::vector<std::string> params;  // empty: no probe starts
        } cases[] = {
            {"wrap(hmac(x),cbc(y))", {"name:hmac(x)", "name:cbc(y)"}},
            {"wrap(a(b(c)),d)", {"name:a(b(c))", "name:d"}},
            {"wrap(16)", {"num:16"}},
            {"wrap(0x10)", {"num:16"}},
            {"wrap(020)", {"num:16"}},
            {"wrap(16a)", {"name:16a"}},
            {"wrap", {}},
            {"wrap(,x)", {}},
            {"wrap(x,)", {}},
            {"wrap(a(b)", {}},
            {"wrap(x)y", {"name:x"}},  // what follows the list is not read
            {"wrap(x;y)", {}},
            {"(x)", {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            wrap_creates = 0;
            wrap_params.clear();
            EXPECT_EQ(PTR_ERR(crypto_alloc_shash(c.name, 0, 0)), -ENOENT);
            EXPECT_EQ(wrap_creates, c.params.empty() ? 0 : 1);
            EXPECT_EQ(wrap_params, c.params);
        }

        // 31 parameters are the most a name may carry.
        std::string name = "wrap(p1";
        for (int i = 2; i <= 31; i++)
            name += ",p" + std::to_string(i);
        wrap_creates = 0;
        EXPECT_TRUE(IS_ERR(crypto_alloc_shash((name + ")").c_str(), 0, 0)));
        EXPECT_EQ(wrap_creates, 1);
        EXPECT_EQ(wrap_params.size(), 31u);
        wrap_creates = 0;
        EXPECT_TRUE(IS_ERR(crypto_alloc_shash((name + ",p32)").c_str(), 0, 0)));
        EXPECT_EQ(wrap_creates, 0);
        EXPECT_EQ(registry_size(), 0u);
    });
}

TEST_F(CryptoTest, ABetterAlgorithmRetiresTheInstancesBuiltOnTheOldOne)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-a", 100), 0);
        add_wrap();
        shash_transform* old = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(old));
        crypto_alg* old_inst = crypto_shash_tfm(old)->alg;
        EXPECT_STREQ(old_inst->driver_name, "wrap(sha1-a)");

        // A lower priority leaves the instance alone.
        ASSERT_EQ(add_sha1("sha1", "sha1-low", 50), 0);
        EXPECT_FALSE(old_inst->flags & ALGF_DEAD);

        // A higher one retires it once its test passes; the transform still in use keeps the
        // instance alive and working until it is freed.
        ASSERT_EQ(add_sha1("sha1", "sha1-b", 200), 0);
        EXPECT_TRUE(old_inst->flags & ALGF_DEAD);
        EXPECT_EQ(wrap_frees, 0);
        EXPECT_EQ(shash_digest_hex(old, MSG_448.data(), MSG_448.size()), SHA1_448);
        crypto_free_shash(old);
        EXPECT_EQ(wrap_frees, 1);

        // The next lookup builds a new instance on the better algorithm.
        shash_transform* fresh = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(fresh));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(fresh)), "wrap(sha1-b)");
        crypto_free_shash(fresh);

        // Removing the inner algorithm takes its instance with it.
        EXPECT_EQ(remove(registered.back()), 0);
        EXPECT_EQ(wrap_frees, 2);
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash("wrap(sha1-b)", 0, 0)), -ENOENT);
    });
}

TEST_F(CryptoTest, ARecordWithTheSameNamesReplacesInstancesWhateverItsPriority)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 300), 0);
        add_wrap();
        shash_transform* tfm = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        crypto_free_shash(tfm);
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        EXPECT_EQ(wrap_frees, 1);
    });
}

TEST_F(CryptoTest, UnregisteringATemplateFreesItsInstances)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        add_wrap();
        for (const char* n : {"wrap(sha1)", "wrap(wrap(sha1))"}) {
            shash_transform* tfm = crypto_alloc_shash(n, 0, 0);
            ASSERT_FALSE(IS_ERR(tfm)) << n;
            EXPECT_EQ(shash_digest_hex(tfm, "", 0), SHA1_EMPTY);
            crypto_free_shash(tfm);
        }
        EXPECT_EQ(registry_size(), 3u);
        crypto_unregister_template(&wrap);
        wrap_registered = false;
        EXPECT_EQ(wrap_frees, 2);
        EXPECT_EQ(registry_size(), 1u);

        // The template comes back with no instances: a new one is built, and unregistering
        // again frees only that one.
        add_wrap();
        shash_transform* tfm = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        crypto_free_shash(tfm);
        EXPECT_EQ(wrap_creates, 3);
        crypto_unregister_template(&wrap);
        wrap_registered = false;
        EXPECT_EQ(wrap_frees, 3);
        EXPECT_EQ(registry_size(), 1u);
    });
}

TEST_F(CryptoTest, InstanceNamesAndSpawnsRefuseWhatCannotWork)
{
    in_task([&] {
        crypto_alg& inner = own(make_alg("inner", "inner-generic", ALG_KIND_COMPRESS));
        ASSERT_EQ(add(&inner), 0);
        void* p = crypto_alloc_instance("tmpl", &inner, 16);
        ASSERT_FALSE(IS_ERR(p));
        auto* inst = reinterpret_cast<alg_instance*>(static_cast<u8*>(p) + 16);
        EXPECT_STREQ(inst->alg.name, "tmpl(inner)");
        EXPECT_STREQ(inst->alg.driver_name, "tmpl(inner-generic)");

        // The spawn ties the instance to the inner algorithm; a dying one refuses it.
        auto* spawn = static_cast<alg_spawn*>(alg_instance_ctx(inst));
        EXPECT_EQ(crypto_init_spawn2(spawn, &inner, inst, &crypto_shash_type), -EINVAL);
        EXPECT_EQ(crypto_init_spawn(spawn, &inner, inst, ALG_KIND_MASK), 0);
        EXPECT_EQ(spawn->alg, &inner);
        EXPECT_EQ(inner.users.next, &spawn->user_link);
        crypto_tfm* tfm = crypto_spawn_tfm(spawn, ALG_KIND_CIPHER, ALG_KIND_MASK);
        EXPECT_EQ(PTR_ERR(tfm), -EINVAL);
        tfm = crypto_spawn_tfm(spawn, ALG_KIND_COMPRESS, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(tfm));
        crypto_free_tfm(tfm);
        crypto_drop_spawn(spawn);
        EXPECT_TRUE(list_empty(&inner.users));
        inner.flags |= ALGF_DYING;
        EXPECT_EQ(crypto_init_spawn(spawn, &inner, inst, 0), -EAGAIN);
        inner.flags &= ~ALGF_DYING;
        kfree(p);

        // Names of 128 characters or more do not fit: "tmpl(" + 122 + ")" is 128.
        std::string too_long(122, 'n'), fits(121, 'n');
        crypto_alg named = make_alg(too_long.c_str(), "short", ALG_KIND_COMPRESS);
        EXPECT_EQ(PTR_ERR(crypto_alloc_instance("tmpl", &named, 0)), -ENAMETOOLONG);
        crypto_alg driver_named = make_alg("short", too_long.c_str(), ALG_KIND_COMPRESS);
        EXPECT_EQ(PTR_ERR(crypto_alloc_instance("tmpl", &driver_named, 0)), -ENAMETOOLONG);
        crypto_alg ok = make_alg(fits.c_str(), "short", ALG_KIND_COMPRESS);
        p = crypto_alloc_instance("tmpl", &ok, 0);
        ASSERT_FALSE(IS_ERR(p));
        EXPECT_EQ(::strlen(reinterpret_cast<alg_instance*>(p)->alg.name), 127u);
        kfree(p);
    });
}

TEST(CryptoAttrs, ParameterAttributesAreChecked)
{
    struct {
        crypto_attr hdr;
        u8 payload[CRYPTO_MAX_ALG_NAME];
    } type_attr{{12, ATTR_TYPE}, {}}, short_type{{8, ATTR_TYPE}, {}}, name{{132, ATTR_ALG}, {}},
        short_name{{100, ATTR_ALG}, {}}, num{{8, ATTR_U32}, {}};
    crypto_attr_type t = {ALG_KIND_SHASH, ALG_KIND_MASK};
    memcpy(type_attr.payload, &t, sizeof(t));
    memset(name.payload, 'a', sizeof(name.payload));  // no NUL: the last byte is forced to one
    u32 sixteen = 16;
    memcpy(num.payload, &sixteen, 4);

    crypto_attr* tb[] = {&type_attr.hdr, nullptr};
    EXPECT_EQ(crypto_check_attr_type(tb, ALG_KIND_SHASH), 0);
    EXPECT_EQ(crypto_check_attr_type(tb, ALG_KIND_AHASH), -EINVAL);
    crypto_attr* none[] = {nullptr};
    EXPECT_EQ(PTR_ERR(crypto_get_attr_type(none)), -ENOENT);
    crypto_attr* bad[] = {&short_type.hdr, nullptr};
    EXPECT_EQ(PTR_ERR(crypto_get_attr_type(bad)), -EINVAL);
    crypto_attr* wrong[] = {&name.hdr, nullptr};
    EXPECT_EQ(PTR_ERR(crypto_get_attr_type(wrong)), -EINVAL);

    const char* n = crypto_attr_alg_name(&name.hdr);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(::strlen(n), 127u);
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&short_name.hdr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&num.hdr)), -EINVAL);

    u32 out = 0;
    EXPECT_EQ(crypto_attr_u32(&num.hdr, &out), 0);
    EXPECT_EQ(out, 16u);
    EXPECT_EQ(crypto_attr_u32(nullptr, &out), -ENOENT);
    EXPECT_EQ(crypto_attr_u32(&name.hdr, &out), -EINVAL);
}

TEST(CryptoQueue, BacklogAndOrder)
{
    crypto_req_queue q;
    crypto_init_queue(&q, 1);
    crypto_request_base a{}, b{}, c{};
    b.flags = TFM_REQ_MAY_BACKLOG;
    c.flags = TFM_REQ_MAY_BACKLOG;
    EXPECT_EQ(crypto_enqueue_request(&q, &a), -EINPROGRESS);
    crypto_request_base refused{};
    EXPECT_EQ(crypto_enqueue_request(&q, &refused), -ENOSPC);
    EXPECT_EQ(crypto_enqueue_request(&q, &b), -EBUSY);
    EXPECT_EQ(q.backlog, &b.queue_link);
    EXPECT_EQ(crypto_enqueue_request(&q, &c), -EBUSY);
    EXPECT_EQ(q.backlog, &b.queue_link);  // the first that waited
    EXPECT_EQ(q.length, 3u);

    EXPECT_EQ(crypto_dequeue_request(&q), &a);
    EXPECT_EQ(q.backlog, &c.queue_link);  // b left the backlog
    EXPECT_EQ(crypto_dequeue_request(&q), &b);
    EXPECT_EQ(q.backlog, &q.list);
    EXPECT_EQ(crypto_dequeue_request(&q), &c);
    EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
    EXPECT_EQ(q.length, 0u);
}

TEST(CryptoBytes, IncrementAndXor)
{
    const struct {
        std::vector<u8> in, out;
    } inc[] = {
        {{0, 0, 0, 0xff}, {0, 0, 1, 0}},
        {{0, 0xff, 0xff, 0xff, 0xff}, {1, 0, 0, 0, 0}},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0}},
        {{0x12, 0xff, 0xff, 0xff, 0xff, 0xfe}, {0x12, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {{0x00, 0xff}, {0x01, 0x00}},
        {{}, {}},
    };
    for (const auto& c : inc) {
        std::vector<u8> v = c.in;
        crypto_inc(v.data(), unsigned(v.size()));
        EXPECT_EQ(v, c.out);
    }

    // Every length 0..11 at an odd address: the words, the half-word and the byte.
    alignas(8) u8 a[16], b[16], d[16];
    for (unsigned i = 0; i < 16; i++) {
        a[i] = u8(i * 37 + 1);
        b[i] = u8(i * 91 + 7);
    }
    for (unsigned len = 0; len < 12; len++) {
        memset(d, 0xee, sizeof(d));
        __crypto_xor(d + 1, a + 1, b + 3, len);
        for (unsigned i = 0; i < len; i++)
            EXPECT_EQ(d[1 + i], a[1 + i] ^ b[3 + i]) << len << " " << i;
        EXPECT_EQ(d[1 + len], 0xee) << len;
        EXPECT_EQ(d[0], 0xee);
    }
}

TEST_F(CryptoTest, WithoutTheManagerRegistrationsCountAsTestedAndTemplatesAreNotBuilt)
{
    in_task([&] {
        cryptomgr_stop();
        int requests = host::module_requests;
        int err = add_sha1("sha1", "sha1-generic", 0);
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(host::last_module_request, "cryptomgr");  // asked for, then nobody answered
        EXPECT_GT(host::module_requests, requests);
        EXPECT_TRUE(registered.back()->flags & ALGF_TESTED);
        add_wrap();
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash("wrap(sha1)", 0, 0)), -ENOENT);
        EXPECT_EQ(wrap_creates, 0);
        ASSERT_EQ(cryptomgr_start(), 0);
    });
}

TEST_F(CryptoTest, AManagerThatCannotStartItsThreadLeavesTheAlgorithmUntested)
{
    in_task([&] {
        add_wrap();
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        // The registration's larval is the first allocation, the manager's test request the second.
        host::alloc_fail_after = 1;
        ASSERT_EQ(add_sha1("md", "md-generic", 0), 0);
        host::alloc_fail_after = -1;
        EXPECT_FALSE(registered.back()->flags & ALGF_TESTED);
        EXPECT_NE(log.find("WARNING"), std::string::npos);
        EXPECT_EQ(driver_of(crypto_alg_mod_lookup("md", 0, 0)), "error " + std::to_string(-ELIBBAD));

        // A probe that cannot start leaves the lookup without an instance: the two module
        // requests take three allocations each (argument vector, name copy, helper request), the
        // lookup larval the seventh, the probe request the eighth.
        host::alloc_fail_after = 7;
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash("wrap(sha1)", 0, 0)), -ENOENT);
        host::alloc_fail_after = -1;
        EXPECT_EQ(wrap_creates, 0);
        EXPECT_EQ(registry_size(), 2u);

        // The same when kthreadd cannot fork the thread, for a test and for a probe.
        kthreadtest::starts.fail_with = -EAGAIN;
        ASSERT_EQ(add_sha1("md", "md-threadless", 0), 0);
        EXPECT_FALSE(registered.back()->flags & ALGF_TESTED);
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash("wrap(sha1)", 0, 0)), -ENOENT);
        kthreadtest::starts.fail_with = 0;
        EXPECT_EQ(wrap_creates, 0);
        EXPECT_EQ(registry_size(), 3u);
        // Only the first registration got its thread.
        EXPECT_EQ(thread_names(), std::vector<std::string>{"cryptomgr_test"});
    });
}

TEST_F(CryptoTest, TheManagerWorksInKernelThreadsThatEndWithTheirJob)
{
    in_task([&] {
        add_wrap();
        // A registration returns once its test thread has reported the result.
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        EXPECT_TRUE(registered.back()->flags & ALGF_TESTED);
        EXPECT_EQ(thread_names(), std::vector<std::string>{"cryptomgr_test"});
        // A lookup of a template name waits for the probe thread, which registers the
        // instance and so starts the instance's test thread.
        shash_transform* tfm = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_TRUE(crypto_shash_tfm(tfm)->alg->flags & ALGF_TESTED);
        crypto_free_shash(tfm);
        EXPECT_EQ(thread_names(), (std::vector<std::string>{"cryptomgr_test", "cryptomgr_probe", "cryptomgr_test"}));
    });
}

TEST_F(CryptoTest, AnInstanceCanBeUnregisteredOnItsOwn)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-generic", 0), 0);
        add_wrap();
        shash_transform* tfm = crypto_alloc_shash("wrap(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        auto* inst = reinterpret_cast<alg_instance*>(crypto_shash_tfm(tfm)->alg);
        EXPECT_EQ(crypto_unregister_instance(inst), 0);
        EXPECT_TRUE(inst->alg.flags & ALGF_DEAD);
        EXPECT_EQ(wrap_frees, 0);  // the transform still holds it
        EXPECT_EQ(shash_digest_hex(tfm, "abc", 3), SHA1_ABC);
        crypto_free_shash(tfm);
        EXPECT_EQ(wrap_frees, 1);
        EXPECT_EQ(registry_size(), 1u);
    });
}

TEST_F(CryptoTest, ArraysRegisterInOrderAndUndoTheFirstFailure)
{
    in_task([&] {
        shash_algorithm hashes[3] = {make_sha1("a", "a-1", 0), make_sha1("b", "b-1", 0),
                                     make_sha1("c", "c-1", 0)};
        hashes[1].export_state = [](shash_state*, void*) { return 0; };  // no import to match
        EXPECT_EQ(crypto_register_shashes(hashes, 3), -EINVAL);
        EXPECT_EQ(registry_size(), 0u);  // the first went again, the third never came
        hashes[1].export_state = nullptr;
        ASSERT_EQ(crypto_register_shashes(hashes, 3), 0);
        EXPECT_EQ(registry_size(), 3u);

        // Removal goes from the last; records that are not registered are reported and passed.
        ASSERT_EQ(crypto_unregister_shash(&hashes[0]), 0);
        ASSERT_EQ(crypto_unregister_shash(&hashes[2]), 0);
        crypto_unregister_shashes(hashes, 3);
        EXPECT_EQ(registry_size(), 0u);
        size_t c = log.find("Failed to unregister c-1 c: -2");
        size_t a = log.find("Failed to unregister a-1 a: -2");
        ASSERT_NE(c, std::string::npos);
        ASSERT_NE(a, std::string::npos);
        EXPECT_LT(c, a);

        // Plain records go in order both ways.
        crypto_alg algs[3] = {make_alg("x", "x-1", ALG_KIND_COMPRESS), make_alg("y", "y-1", ALG_KIND_COMPRESS),
                              make_alg("z", "z-1", ALG_KIND_COMPRESS, -1)};
        EXPECT_EQ(crypto_register_algs(algs, 3), -EINVAL);
        EXPECT_EQ(registry_size(), 0u);
        algs[2].priority = 0;
        ASSERT_EQ(crypto_register_algs(algs, 3), 0);
        ASSERT_EQ(crypto_unregister_alg(&algs[0]), 0);
        ASSERT_EQ(crypto_unregister_alg(&algs[2]), 0);
        log.clear();
        crypto_unregister_algs(algs, 3);
        EXPECT_EQ(registry_size(), 0u);
        a = log.find("Failed to unregister x-1 x: -2");
        c = log.find("Failed to unregister z-1 z: -2");
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(c, std::string::npos);
        EXPECT_LT(a, c);

        // Templates: a clash leaves none of the array listed.
        alg_template tmpls[2] = {make_wrap_template(), make_wrap_template()};
        ASSERT_EQ(crypto_register_template(&tmpls[1]), 0);
        EXPECT_EQ(crypto_register_templates(tmpls, 2), -EEXIST);
        crypto_unregister_template(&tmpls[1]);
        EXPECT_TRUE(list_empty(&crypto_template_list));
        ASSERT_EQ(crypto_register_templates(tmpls, 2), 0);
        crypto_unregister_templates(tmpls, 2);
        EXPECT_TRUE(list_empty(&crypto_template_list));
    });
}
