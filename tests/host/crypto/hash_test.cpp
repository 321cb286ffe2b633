// The hash frontends: the synchronous one over linear buffers (published SHA-1 digests,
// alignment bounces, keys, record limits), the asynchronous one over scatterlists, both over a
// synchronous algorithm and native with asynchronous completion, and the hash walker across
// entries, offsets and page boundaries.
#include "crypto_fixture.h"

#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>

using namespace crypto_test;

namespace {

// The SHA-1 digest of one million letters 'a', in lower-case hex because it is compared as a
// string with what hex() returns.
const std::string SHA1_MILLION_A = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";

// A keyed variant: the digest of key || message; keys of up to 16 bytes.
struct keyed_ctx {
    // The size must match the length check in keyed_setkey, which is what keeps its memcpy inside
    // this array.
    u8 key[16];
    unsigned len;
};
// Holds addresses, not key bytes: the tests ask only where the key lay when the algorithm got it.
// The list is global and grows with each call, so a test that counts entries clears it first.
std::vector<uintptr_t> keys_seen;

// The address is recorded before the length check, so a refused key shows up in keys_seen too. A
// refusal returns before the copy and leaves the previous key in the context; asking for a new key
// afterwards is the frontend's job, not this function's.
int keyed_setkey(shash_transform* tfm, const u8* key, unsigned len)
{
    keys_seen.push_back(reinterpret_cast<uintptr_t>(key));
    if (len > 16)
        return -EINVAL;
    auto* ctx = static_cast<keyed_ctx*>(crypto_shash_ctx(tfm));
    memcpy(ctx->key, key, len);
    ctx->len = len;
    return 0;
}

// Hashes the key as the first bytes of the message, so key "ab" and message "c" give SHA1("abc").
// A context whose len is 0 adds nothing and the result is the plain digest. The key is found
// through s->tfm, which must be set before this runs.
int keyed_init(shash_state* s)
{
    auto* ctx = static_cast<keyed_ctx*>(crypto_shash_ctx(s->tfm));
    sha1_init(s);
    return sha1_update(s, ctx->key, ctx->len);
}

// Pages of the host arena, which stands for physical memory: scatterlists need them.
struct pages {
    page* first;
    unsigned order;
    // Order o means 2^o contiguous pages, so pages(2) covers 16384 bytes with the 4096-byte pages
    // the tests count on. The order is kept because __free_pages must be given the same one.
    explicit pages(unsigned o) : first(alloc_pages(GFP_KERNEL, o)), order(o) {}
    ~pages() { __free_pages(first, order); }
    // The offset counts from the start of the block and may pass the first page, since the pages
    // are contiguous.
    u8* at(size_t offset) const { return static_cast<u8*>(page_address(first)) + offset; }
};

// The reference digest, straight from the test hash's operations.
std::string sha1_of(const std::string& s)
{
    // Room for the state header followed directly by the SHA-1 state, as the operations expect.
    // The frontend is bypassed so that expected values do not depend on the code under test. tfm
    // stays unset, so keyed_init, which reads it, could not stand in for sha1_init here.
    alignas(8) u8 space[sizeof(shash_state) + sizeof(sha1_state)];
    auto* state = reinterpret_cast<shash_state*>(space);
    sha1_init(state);
    sha1_update(state, reinterpret_cast<const u8*>(s.data()), unsigned(s.size()));
    u8 out[20];
    sha1_final(state, out);
    return hex(out, 20);
}

struct HashTest : CryptoTest {
    // Returns null on failure so that callers can stop with ASSERT_TRUE. The check here is an
    // EXPECT because a googletest ASSERT can only be used in a function returning void.
    shash_transform* alloc(const char* name)
    {
        shash_transform* tfm = crypto_alloc_shash(name, 0, 0);
        EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
        return IS_ERR(tfm) ? nullptr : tfm;
    }
};

}  // namespace

TEST_F(HashTest, SynchronousDigestsAreThePublishedOnesHoweverTheDataIsSplit)
{
    // A failing ASSERT returns from this lambda only, and skips the frees further down in it.
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        shash_transform* tfm = alloc("sha1");
        ASSERT_TRUE(tfm);
        EXPECT_EQ(crypto_shash_digestsize(tfm), 20u);

        const struct {
            std::string msg;
            std::string digest;
        } vectors[] = {
            {"", SHA1_EMPTY},
            {"abc", SHA1_ABC},
            {MSG_448, SHA1_448},
            {std::string(1000000, 'a'), SHA1_MILLION_A},
        };
        for (const auto& v : vectors) {
            SCOPED_TRACE(v.msg.size());
            const u8* data = reinterpret_cast<const u8*>(v.msg.data());
            unsigned len = unsigned(v.msg.size());
            // The one-shot digest comes first, so a failure here points at the hash itself and a
            // later one at the splitting.
            EXPECT_EQ(shash_digest_hex(tfm, data, len), v.digest);

            // Updates of uneven sizes, then finup with the tail.
            SHASH_STATE_ON_STACK(state, tfm);
            u8 out[20];
            ASSERT_EQ(crypto_shash_init(state), 0);
            unsigned done = 0;
            // Steps grow as 1, 4, 13, 40 and so on, and stop before reaching half the message. A
            // length of 56 gives updates of 1, 4 and 13 bytes and leaves 38 for finup. For lengths
            // 0 and 3 the loop does not run, and finup gets the whole message.
            for (unsigned step = 1; done + step < len / 2; step = step * 3 + 1) {
                ASSERT_EQ(crypto_shash_update(state, data + done, step), 0);
                done += step;
            }
            // Carry the state into a fresh one half-way.
            u8 saved[HASH_MAX_STATESIZE];
            // HASH_MAX_STATESIZE is enough for whatever algorithm is behind the transform, because
            // registration refuses larger states.
            ASSERT_EQ(crypto_shash_export(state, saved), 0);
            SHASH_STATE_ON_STACK(resumed, tfm);
            // The import takes the place of init: the resumed state is never initialized on its
            // own.
            ASSERT_EQ(crypto_shash_import(resumed, saved), 0);
            ASSERT_EQ(crypto_shash_finup(resumed, data + done, len - done, out), 0);
            EXPECT_EQ(hex(out, 20), v.digest);
        }
        crypto_free_shash(tfm);
    });
}

// The algorithm is registered with an alignment mask of 3, meaning 4-byte alignment. The recorded
// calls show which pointers and lengths the frontend handed down, which the digest alone would not
// reveal.
TEST_F(HashTest, MisalignedDataAndDigestsGoThroughBounceBuffers)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-aligned", 0, 3), 0);
        shash_transform* tfm = alloc("sha1");
        ASSERT_TRUE(tfm);
        // The array is aligned to 8 so that buf + 1 is misaligned by exactly 1. The head is then 3
        // + 1 - 1 = 3 bytes, and the rest starts at buf + 4.
        alignas(8) u8 buf[80];
        memcpy(buf + 1, MSG_448.data(), MSG_448.size());

        // The head of (mask + 1 - misalignment) bytes first, from an aligned copy; the rest in place.
        SHASH_STATE_ON_STACK(state, tfm);
        ASSERT_EQ(crypto_shash_init(state), 0);
        // Clears the log after init so that the counts below cover this one update.
        calls = {};
        ASSERT_EQ(crypto_shash_update(state, buf + 1, unsigned(MSG_448.size())), 0);
        ASSERT_EQ(calls.update_len.size(), 2u);
        EXPECT_EQ(calls.update_len[0], 3u);
        EXPECT_EQ(calls.update_data[0] & 3, 0u);
        EXPECT_NE(calls.update_data[0], reinterpret_cast<uintptr_t>(buf + 1));
        EXPECT_EQ(calls.update_len[1], MSG_448.size() - 3);
        EXPECT_EQ(calls.update_data[1], reinterpret_cast<uintptr_t>(buf + 4));

        // A digest written to an odd address: the algorithm writes an aligned one and it is copied.
        alignas(8) u8 out[24];
        // The pattern makes a stray write visible: the digest occupies out[1] to out[20], so
        // out[0] and out[21] must still be 0xaa.
        memset(out, 0xaa, sizeof(out));
        ASSERT_EQ(crypto_shash_final(state, out + 1), 0);
        EXPECT_EQ(calls.final_out.back() & 3, 0u);
        EXPECT_EQ(hex(out + 1, 20), SHA1_448);
        EXPECT_EQ(out[0], 0xaa);
        EXPECT_EQ(out[21], 0xaa);

        // One update shorter than the misaligned head goes wholly through the bounce.
        calls = {};
        ASSERT_EQ(crypto_shash_init(state), 0);
        ASSERT_EQ(crypto_shash_update(state, buf + 1, 2), 0);
        // The head is cut to the 2 bytes there are. A second call with length 0 still follows for
        // the empty rest, so an algorithm with an alignment mask has to accept empty updates.
        EXPECT_EQ(calls.update_len, (std::vector<unsigned>{2, 0}));

        // digest and finup with misaligned data or digest give the aligned results.
        for (unsigned data_off : {0u, 1u, 2u})
            for (unsigned out_off : {0u, 1u, 3u}) {
                SCOPED_TRACE(std::to_string(data_off) + "/" + std::to_string(out_off));
                // Offset 2 plus 3 bytes ends at 5, inside src; the largest digest offset, 3 plus
                // 20, ends at 23, inside the 24 bytes of out.
                alignas(8) u8 src[8] = {};
                memcpy(src + data_off, "abc", 3);
                // digest starts the message itself, so the unfinished two-byte update left in
                // state does not matter; finup below does need its own init.
                ASSERT_EQ(crypto_shash_digest(state, src + data_off, 3, out + out_off), 0);
                EXPECT_EQ(hex(out + out_off, 20), SHA1_ABC);
                ASSERT_EQ(crypto_shash_init(state), 0);
                ASSERT_EQ(crypto_shash_finup(state, src + data_off, 3, out + out_off), 0);
                EXPECT_EQ(hex(out + out_off, 20), SHA1_ABC);
            }
        crypto_free_shash(tfm);
    });
}

TEST_F(HashTest, AKeyedHashRefusesWorkUntilItHasAKey)
{
    in_task([&] {
        // The list is shared by the whole program, and the count of 1 checked below holds only
        // from an empty start.
        keys_seen.clear();
        shashes.push_back(make_sha1("keyed", "keyed-test", 0, 3));
        // The record sits in shashes and not on the stack because registered keeps a pointer into
        // it after this lambda has returned.
        shash_algorithm& k = shashes.back();
        k.init = keyed_init;
        k.set_key = keyed_setkey;
        // Reserves the space in each transform that crypto_shash_ctx hands to the two keyed
        // callbacks. Without it they would write past the transform.
        k.halg.base.context_size = sizeof(keyed_ctx);
        ASSERT_EQ(crypto_register_shash(&k), 0);
        registered.push_back(&k.halg.base);
        EXPECT_TRUE(crypto_shash_alg_has_setkey(&k));

        shash_transform* tfm = alloc("keyed");
        ASSERT_TRUE(tfm);
        SHASH_STATE_ON_STACK(state, tfm);
        u8 out[20];
        // The refusal must come from the frontend: keyed_init has no notion of a missing key and
        // would simply hash without one.
        EXPECT_EQ(crypto_shash_digest(state, reinterpret_cast<const u8*>("abc"), 3, out), -ENOKEY);
        EXPECT_EQ(crypto_shash_init(state), -ENOKEY);

        // A misaligned key reaches the algorithm from an aligned copy.
        alignas(8) u8 key[20] = {0, 'a', 'b'};
        // key + 1 is the two bytes "ab" at an odd address, while the algorithm's mask of 3 asks
        // for a multiple of 4.
        ASSERT_EQ(crypto_shash_setkey(tfm, key + 1, 2), 0);
        ASSERT_EQ(keys_seen.size(), 1u);
        EXPECT_EQ(keys_seen[0] & 3, 0u);
        EXPECT_EQ(shash_digest_hex(tfm, "c", 1), SHA1_ABC);  // "ab" || "c"

        // A refused key leaves the transform needing one again.
        EXPECT_EQ(crypto_shash_setkey(tfm, key, 17), -EINVAL);
        // The context still holds "ab" from the accepted key, yet it must not be used: after a
        // failed setkey the caller may not go on with the old key unawares.
        EXPECT_EQ(crypto_shash_digest(state, reinterpret_cast<const u8*>("c"), 1, out), -ENOKEY);
        crypto_free_shash(tfm);

        // With an optional key it works without one.
        k.halg.base.flags |= ALGF_OPTIONAL_KEY;
        // A new transform is needed to start without a key. Its context must begin zeroed, because
        // keyed_init then reads len as 0 and adds nothing to the message.
        tfm = alloc("keyed");
        ASSERT_TRUE(tfm);
        EXPECT_EQ(shash_digest_hex(tfm, "abc", 3), SHA1_ABC);
        crypto_free_shash(tfm);

        // A keyless hash refuses keys.
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        tfm = alloc("sha1");
        ASSERT_TRUE(tfm);
        EXPECT_FALSE(crypto_shash_alg_has_setkey(crypto_shash_alg(tfm)));
        EXPECT_EQ(crypto_shash_setkey(tfm, key, 1), -ENOSYS);
        // Unlike the refused key of the keyed hash, this refusal leaves the transform usable, as
        // no key was needed in the first place.
        EXPECT_EQ(shash_digest_hex(tfm, "abc", 3), SHA1_ABC);
        crypto_free_shash(tfm);
    });
}

TEST_F(HashTest, RecordsOutsideTheLimitsAreRefused)
{
    in_task([&] {
        const struct {
            const char* what;
            // Each change breaks one rule on a record that is otherwise fit to register, so the
            // -EINVAL can be traced to that rule.
            void (*change)(shash_algorithm* a);
        } cases[] = {
            {"export without import", [](shash_algorithm* a) { a->export_state = [](shash_state*, void*) { return 0; }; }},
            {"import without export", [](shash_algorithm* a) { a->import_state = [](shash_state*, const void*) { return 0; }; }},
            {"digest of 65 bytes", [](shash_algorithm* a) { a->halg.digest_size = 65; }},
            {"descriptor of 369 bytes", [](shash_algorithm* a) { a->desc_size = 369; }},
            {"state of 513 bytes",
             [](shash_algorithm* a) {
                 // Both handlers are supplied so that the case does not fail as a lone export or
                 // import. With neither, registration would set state_size from the descriptor
                 // size and the 513 would be lost.
                 a->export_state = [](shash_state*, void*) { return 0; };
                 a->import_state = [](shash_state*, const void*) { return 0; };
                 a->halg.state_size = 513;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A stack record is enough here because registration must refuse it and so keep no
            // pointer to it.
            shash_algorithm a = make_sha1("bad", "bad-test", 0);
            c.change(&a);
            EXPECT_EQ(crypto_register_shash(&a), -EINVAL);
        }
        // The largest of each is accepted.
        shashes.push_back(make_sha1("big", "big-test", 0));
        shashes.back().desc_size = HASH_MAX_DESCSIZE;
        shashes.back().halg.digest_size = HASH_MAX_DIGESTSIZE;
        ASSERT_EQ(crypto_register_shash(&shashes.back()), 0);
        registered.push_back(&shashes.back().halg.base);
        // With no export or import handler given, the exported form is the descriptor itself, and
        // registration fills in its size.
        EXPECT_EQ(shashes.back().halg.state_size, HASH_MAX_DESCSIZE);  // export copies the state

        // A synchronous hash can have its state_size derived, as just above; an asynchronous one
        // has to give its own. It is left out here, which is what the -EINVAL answers.
        ahash_algorithm stateless;
        stateless.halg.digest_size = 20;
        (void)strscpy(stateless.halg.base.name, "a", CRYPTO_MAX_ALG_NAME);
        (void)strscpy(stateless.halg.base.driver_name, "a-test", CRYPTO_MAX_ALG_NAME);
        EXPECT_EQ(crypto_register_ahash(&stateless), -EINVAL);
    });
}

// Each case lays entries over one block of pages and compares the chunks the walker yields, as
// offsets from that block, with the expected cuts.
TEST_F(HashTest, TheWalkerCutsEntriesAtPagesAndAlignment)
{
    in_task([&] {
        // The mask of 3 is what produces the alignment cuts; with no mask only page ends and entry
        // ends would split the data.
        ASSERT_EQ(add_sha1("sha1", "sha1-aligned", 0, 3), 0);
        ahash_transform* tfm = crypto_alloc_ahash("sha1", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        pages mem(2);  // four pages

        // Two cuts worked out: {1, 10} gives 3 bytes up to offset 4 and then 7. {4094, 10} gives 2
        // bytes, where alignment and page end fall together, and then 8 from 4096.
        const struct {
            const char* what;
            std::vector<std::pair<unsigned, unsigned>> entries;  // offset from the block, length
            unsigned length;
            std::vector<std::pair<unsigned, unsigned>> chunks;   // offset from the block, bytes
            int end;
        } cases[] = {
            {"nothing", {{0, 100}}, 0, {}, 0},
            {"one page", {{8, 100}}, 100, {{8, 100}}, 0},
            {"across a page", {{4000, 200}}, 200, {{4000, 96}, {4096, 104}}, 0},
            {"offset beyond the first page", {{4096 + 16, 64}}, 64, {{4096 + 16, 64}}, 0},
            {"misaligned start", {{1, 10}}, 10, {{1, 3}, {4, 7}}, 0},
            {"misaligned across a page", {{4094, 10}}, 10, {{4094, 2}, {4096, 8}}, 0},
            {"cut by the length", {{0, 100}, {200, 100}}, 150, {{0, 100}, {200, 50}}, 0},
            {"empty entries skipped", {{0, 10}, {100, 0}, {300, 5}}, 15, {{0, 10}, {300, 5}}, 0},
            {"list shorter than the length", {{0, 10}}, 20, {{0, 10}}, -EINVAL},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The vector gets its full size at once, since sg_init_table marks the last entry as
            // the end of the list.
            std::vector<scatterlist> sg(c.entries.size());
            sg_init_table(sg.data(), unsigned(sg.size()));
            for (size_t e = 0; e < sg.size(); e++)
                sg_set_page(&sg[e], mem.first, c.entries[e].second, c.entries[e].first);
            ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
            ASSERT_TRUE(req);
            // The walk only reads the source, so no result buffer is given.
            ahash_request_set_crypt(req, sg.data(), nullptr, c.length);

            hash_walker walk;
            std::vector<std::pair<unsigned, unsigned>> seen;
            // Declared outside the loop because its last value is checked too: positive is the
            // size of a chunk, 0 a complete walk, negative an error. Each chunk must be handed
            // back through crypto_hash_walk_done, which also fetches the next.
            int n;
            for (n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
                seen.push_back({unsigned(reinterpret_cast<u8*>(walk.data) - mem.at(0)), unsigned(n)});
            EXPECT_EQ(seen, c.chunks);
            EXPECT_EQ(n, c.end);
            ahash_request_free(req);
        }

        // An error from the work on a chunk ends the walk with it.
        scatterlist sg;
        sg_init_table(&sg, 1);
        // 5000 bytes make chunks of 4096 and 904, so the error is reported while data is still
        // left.
        sg_set_page(&sg, mem.first, 5000, 0);
        ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
        ahash_request_set_crypt(req, &sg, nullptr, 5000);
        hash_walker walk;
        EXPECT_EQ(crypto_hash_walk_first(req, &walk), 4096);
        // The error comes back in place of the 904 bytes still to go, and the walk is not
        // continued after it.
        EXPECT_EQ(crypto_hash_walk_done(&walk, -EIO), -EIO);
        ahash_request_free(req);
        crypto_free_ahash(tfm);
    });
}

// A synchronous walk whose request may sleep offers the processor after each page it
// unmaps (a pending reschedule is taken there); one that may not sleep, and an asynchronous
// walk, leave the reschedule pending.
TEST_F(HashTest, ASleepingSynchronousWalkYieldsAfterEachPage)
{
    in_task([&] {
        // No alignment mask is set, so chunks end at page boundaries only and their number equals
        // the number of pages.
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        ahash_transform* tfm = crypto_alloc_ahash("sha1", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        pages mem(2);  // four pages
        const struct {
            const char* what;
            u32 flags;
            bool async;
            int yields;
        } cases[] = {
            {"may sleep", TFM_REQ_MAY_SLEEP, false, 3},
            {"may not sleep", 0, false, 0},
            {"asynchronous", TFM_REQ_MAY_SLEEP, true, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            scatterlist sg;
            sg_init_table(&sg, 1);
            // Three whole pages from offset 0 make three chunks, and so three chances to yield,
            // the last page included.
            sg_set_page(&sg, mem.first, 3 * 4096, 0);
            ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
            ASSERT_TRUE(req);
            // The walker reads the sleep permission from the request's flags. No completion
            // function is needed because nothing here completes a request.
            ahash_request_set_callback(req, c.flags, nullptr, nullptr);
            ahash_request_set_crypt(req, &sg, nullptr, 3 * 4096);
            hash_walker walk;
            int pieces = 0, yields = 0;
            int n = c.async ? crypto_ahash_walk_first(req, &walk) : crypto_hash_walk_first(req, &walk);
            while (n > 0) {
                pieces++;
                // The flag is raised again before each step because taking the reschedule clears
                // it. Finding it cleared after crypto_hash_walk_done is thus the sign of one
                // yield.
                set_tsk_thread_flag(current, _TIF_NEED_RESCHED);
                n = crypto_hash_walk_done(&walk, 0);
                if (!test_tsk_thread_flag(current, _TIF_NEED_RESCHED))
                    yields++;
            }
            // In the cases that do not yield, the flag is still raised here and would carry over
            // into the code that follows.
            clear_tsk_thread_flag(current, _TIF_NEED_RESCHED);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(pieces, 3);
            EXPECT_EQ(yields, c.yields);
            ahash_request_free(req);
        }
        crypto_free_ahash(tfm);
    });
}

TEST_F(HashTest, AnAsynchronousTransformOverASynchronousHashGivesTheSameDigests)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        ahash_transform* tfm = crypto_alloc_ahash("sha1", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_EQ(crypto_ahash_digestsize(tfm), 20u);
        // The lookup must find the synchronous hash as well, since an asynchronous transform can
        // be built over it.
        EXPECT_EQ(crypto_has_ahash("sha1", 0, 0), 1);
        EXPECT_EQ(crypto_has_ahash("sha1-missing", 0, 0), 0);

        // The 1000-byte message over entries that start at odd offsets, cross pages, and start
        // beyond their first page.
        std::string msg;
        for (int i = 0; i < 1000; i++)
            msg += char('a' + i % 26);
        pages mem(2);
        // The lengths add up to 10 + 300 + 600 + 90 = 1000. The second entry crosses the boundary
        // at 4096, and the third starts at 12293, in the fourth page. The ranges must not overlap,
        // as they are filled in the same block; they need not be in ascending order.
        const std::pair<unsigned, unsigned> layout[] = {{1, 10}, {4090, 300}, {8192 + 4096 + 5, 600}, {7000, 90}};
        scatterlist sg[4];
        sg_init_table(sg, 4);
        size_t at = 0;
        for (int e = 0; e < 4; e++) {
            memcpy(mem.at(layout[e].first), msg.data() + at, layout[e].second);
            sg_set_page(&sg[e], mem.first, layout[e].second, layout[e].first);
            at += layout[e].second;
        }
        // Guards the layout table: if its lengths are changed without the message, the test stops
        // here and not at a puzzling digest mismatch.
        ASSERT_EQ(at, msg.size());
        const std::string expected = sha1_of(msg);

        ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
        ASSERT_TRUE(req);
        u8 out[21];
        ahash_request_set_crypt(req, sg, out, 1000);
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        EXPECT_EQ(hex(out, 20), expected);

        // init, two updates over parts of the list, export and import, final.
        ASSERT_EQ(crypto_ahash_init(req), 0);
        // 310 bytes are exactly the first two entries, 10 + 300, so the remainder can start
        // cleanly at sg[2].
        ahash_request_set_crypt(req, sg, out, 310);
        ASSERT_EQ(crypto_ahash_update(req), 0);
        u8 saved[HASH_MAX_STATESIZE];
        ASSERT_EQ(crypto_ahash_export(req, saved), 0);
        ahash_req* other = ahash_request_alloc(tfm, GFP_KERNEL);
        // The second request is never initialized; the imported state is all it has from the
        // first.
        ASSERT_EQ(crypto_ahash_import(other, saved), 0);
        // The last two entries hold 600 + 90 = 690 bytes. The digest goes to out + 1, so a match
        // there cannot be a leftover of the earlier digest at out.
        ahash_request_set_crypt(other, &sg[2], out + 1, 690);
        ASSERT_EQ(crypto_ahash_finup(other), 0);
        EXPECT_EQ(hex(out + 1, 20), expected);
        ahash_request_free(other);

        // A single entry within one page takes the one-call path; an empty request hashes nothing.
        scatterlist one;
        sg_init_one(&one, mem.at(1), 3);
        // The list holds only the address and length, so the bytes may be filled in after it is
        // set up. This overwrites part of the long message, which is no longer needed.
        memcpy(mem.at(1), "abc", 3);
        ahash_request_set_crypt(req, &one, out, 3);
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        EXPECT_EQ(hex(out, 20), SHA1_ABC);
        // The list still describes 3 bytes; the request's length of 0 decides.
        ahash_request_set_crypt(req, &one, out, 0);
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        EXPECT_EQ(hex(out, 20), SHA1_EMPTY);
        ASSERT_EQ(crypto_ahash_init(req), 0);
        ASSERT_EQ(crypto_ahash_finup(req), 0);
        EXPECT_EQ(hex(out, 20), SHA1_EMPTY);

        // A keyless algorithm refuses keys through this interface too.
        EXPECT_EQ(crypto_ahash_setkey(tfm, reinterpret_cast<const u8*>("k"), 1), -ENOSYS);
        ahash_request_free(req);

        // The adapter holds one reference of its own to the algorithm, through its inner transform.
        EXPECT_EQ(atomic_read(&registered.back()->ref_count), 3);
        crypto_free_ahash(tfm);
        // Freeing the outer transform must release the inner one as well; the count that remains
        // is the registration's.
        EXPECT_EQ(atomic_read(&registered.back()->ref_count), 1);
    });
}

// The key check belongs to the synchronous frontend underneath, so what is tested here is that the
// missing-key state reaches the outer transform and follows later setkey calls.
TEST_F(HashTest, AKeyedSynchronousHashNeedsItsKeyThroughTheAsynchronousInterface)
{
    in_task([&] {
        shashes.push_back(make_sha1("keyed", "keyed-test", 0));
        shash_algorithm& k = shashes.back();
        k.init = keyed_init;
        k.set_key = keyed_setkey;
        k.halg.base.context_size = sizeof(keyed_ctx);
        ASSERT_EQ(crypto_register_shash(&k), 0);
        registered.push_back(&k.halg.base);

        ahash_transform* tfm = crypto_alloc_ahash("keyed", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_TRUE(crypto_hash_alg_has_setkey(crypto_hash_alg_common(tfm)));
        pages mem(0);
        memcpy(mem.at(0), "c", 1);
        scatterlist sg;
        sg_init_one(&sg, mem.at(0), 1);
        ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
        u8 out[20];
        ahash_request_set_crypt(req, &sg, out, 1);
        EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
        EXPECT_EQ(crypto_ahash_init(req), -ENOKEY);
        // The key "ab" followed by the one-byte message "c" gives the digest of "abc".
        ASSERT_EQ(crypto_ahash_setkey(tfm, reinterpret_cast<const u8*>("ab"), 2), 0);
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        EXPECT_EQ(hex(out, 20), SHA1_ABC);
        // The literal has 17 characters, one more than keyed_setkey takes. The earlier key must
        // then stop counting, as in the synchronous test.
        EXPECT_EQ(crypto_ahash_setkey(tfm, reinterpret_cast<const u8*>("0123456789abcdefg"), 17), -EINVAL);
        EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
        ahash_request_free(req);
        crypto_free_ahash(tfm);
    });
}

// ---- a native asynchronous hash whose operations may finish later ----

namespace {

shash_transform* async_inner;  // does the hashing
bool go_async;                 // operations return -EINPROGRESS and finish on complete_pending()
bool go_backlog;               // with go_async: -EBUSY, queued later by notify_queued()
// The one operation that is outstanding, or null. finish() overwrites it, so at most one can be in
// flight.
ahash_req* pending;
int pending_err;
std::vector<int> callbacks;    // what the caller's callback got
void* callback_data;

// The state lives in the request's context, which must have room for the state header plus the
// inner hash's descriptor. tfm is set on each call, so a request that starts with an import works
// too.
shash_state* async_state(ahash_req* req)
{
    auto* s = static_cast<shash_state*>(ahash_request_ctx(req));
    s->tfm = async_inner;
    return s;
}

// The hashing is already done when this is called; only the report is held back. err is kept as
// the result that complete_pending() delivers. go_backlog has no effect while go_async is false.
int finish(ahash_req* req, int err)
{
    if (!go_async)
        return err;
    pending = req;
    pending_err = err;
    return go_backlog ? -EBUSY : -EINPROGRESS;
}

// The backlogged operation moves into the queue: it will finish later.
void notify_queued()
{
    // pending is left set: this is only news about the queue, and the real completion is still to
    // come.
    pending->base.complete(&pending->base, -EINPROGRESS);
}

void complete_pending()
{
    ahash_req* req = pending;
    // Cleared before the callback runs, because the callback may start another operation, as the
    // default finup does with its final. finish() then sets pending anew, and clearing it
    // afterwards would lose that operation.
    pending = nullptr;
    req->base.complete(&req->base, pending_err);
}

// Bypasses finish(), so init completes at once even while go_async is set, and the test can expect
// 0 from it.
int async_init(ahash_req* req) { return crypto_shash_init(async_state(req)); }
int async_update(ahash_req* req) { return finish(req, shash_ahash_update(req, async_state(req))); }
// The digest is written to req->result during this call, even when completion is reported later.
// In between, the frontend may have pointed that field at its own aligned buffer.
int async_final(ahash_req* req) { return finish(req, crypto_shash_final(async_state(req), req->result)); }
int async_digest(ahash_req* req)
{
    return finish(req, shash_ahash_digest(req, async_state(req)));
}
int async_export(ahash_req* req, void* out) { return crypto_shash_export(async_state(req), out); }
int async_import(ahash_req* req, const void* in) { return crypto_shash_import(async_state(req), in); }

// Keeps the results in order of arrival, and the data pointer to show that the caller gets its own
// back and not one the frontend put in for its use.
void caller_done(crypto_request_base* base, int err)
{
    callbacks.push_back(err);
    callback_data = base->data;
}

}  // namespace

TEST_F(HashTest, ResultsAreBouncedToMisalignedBuffersAlsoWhenOperationsFinishLater)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        // Shared by the asynchronous operations through the global, so it has to outlive the
        // transform and its request; it is freed last.
        async_inner = alloc("sha1");
        ASSERT_TRUE(async_inner);

        ahash_algorithm& a = ahashes.emplace_back();
        a.init = async_init;
        a.update = async_update;
        a.final = async_final;
        a.digest = async_digest;  // no finup: the frontend's default runs update then final
        a.export_state = async_export;
        a.import_state = async_import;
        a.halg.digest_size = 20;
        a.halg.state_size = sizeof(sha1_state);
        a.halg.base.flags = ALGF_ASYNC;
        // Asks for 8-byte alignment. out is aligned to 8, so out + 3 is certain to need a bounce
        // buffer.
        a.halg.base.align_mask = 7;
        (void)strscpy(a.halg.base.name, "asha1", CRYPTO_MAX_ALG_NAME);
        (void)strscpy(a.halg.base.driver_name, "asha1-test", CRYPTO_MAX_ALG_NAME);
        ASSERT_EQ(crypto_register_ahash(&a), 0);
        registered.push_back(&a.halg.base);
        EXPECT_FALSE(crypto_hash_alg_has_setkey(&a.halg));

        ahash_transform* tfm = crypto_alloc_ahash("asha1", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        // With no request context declared, ahash_request_alloc would leave no room for the state
        // that async_state() places there. That is why the request is allocated by hand with the
        // extra space.
        EXPECT_EQ(crypto_ahash_reqsize(tfm), 0u);
        // The request context holds the inner state here.
        auto* req = static_cast<ahash_req*>(kzalloc(sizeof(ahash_req) + sizeof(shash_state) + sizeof(sha1_state), GFP_KERNEL));
        // Needed because the request did not come from ahash_request_alloc.
        ahash_request_set_tfm(req, tfm);
        pages mem(0);
        memcpy(mem.at(0), "abc", 3);
        scatterlist sg;
        sg_init_one(&sg, mem.at(0), 3);
        alignas(8) u8 out[32];
        int data_marker;

        for (int mode = 0; mode < 3; mode++) {  // at once, later, later out of a backlog
            bool later = mode > 0;
            bool backlog = mode == 2;
            for (int op = 0; op < 2; op++) {  // digest, then init + finup
                SCOPED_TRACE(std::string(backlog ? "backlog " : later ? "later " : "at once ") +
                             (op ? "finup" : "digest"));
                go_async = later;
                go_backlog = backlog;
                callbacks.clear();
                callback_data = nullptr;
                memset(out, 0xaa, sizeof(out));
                ahash_request_set_callback(req, TFM_REQ_MAY_SLEEP, caller_done, &data_marker);
                // The digest fills out[3] to out[22], and the bytes on either side, 2 and 23,
                // serve as guards.
                ahash_request_set_crypt(req, &sg, out + 3, 3);
                int err;
                if (op == 0) {
                    err = crypto_ahash_digest(req);
                } else {
                    ASSERT_EQ(crypto_ahash_init(req), 0);
                    err = crypto_ahash_finup(req);
                }
                if (later) {
                    ASSERT_EQ(err, backlog ? -EBUSY : -EINPROGRESS);
                    ASSERT_TRUE(pending);
                    if (backlog)
                        notify_queued();
                    if (op == 1) {
                        // The default finup's update finished; its final goes on, later too.
                        complete_pending();
                        ASSERT_TRUE(pending) << "the final did not start";
                        if (backlog)
                            notify_queued();  // the final's own move into the queue is no news
                    }
                    // The caller hears once that its request left the backlog, with its data.
                    EXPECT_EQ(callbacks, backlog ? std::vector<int>{-EINPROGRESS} : std::vector<int>{});
                    if (backlog)
                        EXPECT_EQ(callback_data, &data_marker);
                    // Finishes the digest, or the final of the finup. The frontend has to copy the
                    // digest out and restore the request's fields before it calls caller_done.
                    complete_pending();
                    // There is exactly one final 0 in both operations: the completion of finup's
                    // inner update must not reach the caller.
                    EXPECT_EQ(callbacks, (backlog ? std::vector<int>{-EINPROGRESS, 0} : std::vector<int>{0}));
                    EXPECT_EQ(callback_data, &data_marker);
                } else {
                    EXPECT_EQ(err, 0);
                    EXPECT_TRUE(callbacks.empty());
                }
                // The caller's fields are back and its buffer has the digest.
                EXPECT_EQ(req->result, out + 3);
                // While an operation runs, the frontend may replace the callback and its data with
                // its own. They must be back afterwards, or the next use of the request would call
                // into a finished operation.
                EXPECT_EQ(req->base.data, &data_marker);
                EXPECT_EQ(req->base.complete, caller_done);
                EXPECT_EQ(req->saved, nullptr);
                EXPECT_EQ(hex(out + 3, 20), SHA1_ABC);
                EXPECT_EQ(out[2], 0xaa);
                EXPECT_EQ(out[23], 0xaa);
            }
        }

        // A bounce that cannot be allocated fails before the operation runs.
        go_async = go_backlog = false;
        // 0 makes the bounce allocation fail; -1 is put back straight after so that later
        // allocations succeed.
        host::alloc_fail_after = 0;
        EXPECT_EQ(crypto_ahash_digest(req), -ENOMEM);
        host::alloc_fail_after = -1;

        crypto_wipe(req, sizeof(ahash_req));
        kfree(req);
        // The asynchronous transform goes before async_inner, which its operations use.
        crypto_free_ahash(tfm);
        crypto_free_shash(async_inner);
    });
}

TEST_F(HashTest, TheNullAlgorithmsTransformNothing)
{
    in_task([&] {
        ASSERT_EQ(crypto_null_mod_init(), 0);

        shash_transform* digest = alloc("digest_null");
        ASSERT_TRUE(digest);
        EXPECT_EQ(crypto_shash_digestsize(digest), 0u);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(digest)), "digest_null-generic");
        // Any key is taken, and the digest stays empty: nothing is written.
        u8 key[100] = {};
        EXPECT_EQ(crypto_shash_setkey(digest, key, sizeof(key)), 0);
        SHASH_STATE_ON_STACK(state, digest);
        // A known pattern, because with a digest of 0 bytes the only thing to check is that the
        // buffer is left alone.
        u8 out[4] = {1, 2, 3, 4};
        EXPECT_EQ(crypto_shash_digest(state, reinterpret_cast<const u8*>("abc"), 3, out), 0);
        EXPECT_EQ(crypto_shash_init(state), 0);
        EXPECT_EQ(crypto_shash_update(state, reinterpret_cast<const u8*>("abc"), 3), 0);
        EXPECT_EQ(crypto_shash_final(state, out), 0);
        EXPECT_EQ(memcmp(out, "\1\2\3\4", 4), 0);
        crypto_free_shash(digest);

        // The kind together with the mask limits the lookup to plain ciphers of that name.
        crypto_tfm* cipher = crypto_alloc_base("cipher_null", ALG_KIND_CIPHER, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(cipher));
        EXPECT_EQ(crypto_cipher_setkey(cipher, key, 0), 0);
        EXPECT_EQ(crypto_cipher_setkey(cipher, key, 1), -EINVAL);  // keys are 0 to 0 bytes
        EXPECT_TRUE(crypto_tfm_get_flags(cipher) & TFM_RES_BAD_KEY_LEN);
        // Source and destination are single bytes, so the test relies on a block size of 1.
        u8 block = 'x', copy = 0;
        crypto_cipher_encrypt_one(cipher, &copy, &block);
        EXPECT_EQ(copy, 'x');
        // Reset so that the 'x' checked next can only come from the decryption.
        copy = 0;
        crypto_cipher_decrypt_one(cipher, &copy, &block);
        EXPECT_EQ(copy, 'x');
        crypto_free_tfm(cipher);

        crypto_tfm* comp = crypto_alloc_base("compress_null", ALG_KIND_COMPRESS, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(comp));
        u8 dst[8] = {};
        // Goes in as the capacity of dst and comes out as the number of bytes produced.
        unsigned dlen = 5;
        EXPECT_EQ(crypto_comp_compress(comp, reinterpret_cast<const u8*>("hello"), 5, dst, &dlen), 0);
        EXPECT_EQ(dlen, 5u);
        EXPECT_EQ(memcmp(dst, "hello", 5), 0);
        // Five bytes do not fit into four. The call has to fail as a whole: dlen stays 4 and dst
        // still holds "hello" from the compression, not a part of "world".
        dlen = 4;
        EXPECT_EQ(crypto_comp_decompress(comp, reinterpret_cast<const u8*>("world"), 5, dst, &dlen), -EINVAL);
        EXPECT_EQ(dlen, 4u);
        EXPECT_EQ(memcmp(dst, "hello", 5), 0);
        crypto_free_tfm(comp);

        crypto_null_mod_fini();
        EXPECT_EQ(crypto_has_alg("digest_null", 0, 0), 0);
        EXPECT_EQ(crypto_has_alg("cipher_null", 0, 0), 0);

        // A later registration that fails takes the earlier ones back.
        ASSERT_EQ(add_sha1("other", "digest_null", 0), 0);
        // The hash just added has "digest_null" as its driver name, while the null digest has it
        // as its algorithm name. That counts as a clash, although the null digest's own driver
        // name differs.
        EXPECT_EQ(crypto_null_mod_init(), -EEXIST);
        EXPECT_EQ(crypto_has_alg("cipher_null", 0, 0), 0);
        EXPECT_EQ(crypto_has_alg("compress_null", 0, 0), 0);
    });
}

TEST_F(HashTest, AnAsynchronousSpawnOverASynchronousHashBuildsWorkingTransforms)
{
    in_task([&] {
        ASSERT_EQ(add_sha1("sha1", "sha1-test", 0), 0);
        struct {
            // The name must directly follow the header, since the attribute is read as one block
            // whose length, given in the header, covers both.
            crypto_attr hdr;
            char name[CRYPTO_MAX_ALG_NAME];
        } attr{{CRYPTO_ATTR_HDRLEN + CRYPTO_MAX_ALG_NAME, ATTR_ALG}, "sha1"};
        hash_alg_common* halg = ahash_attr_alg(&attr.hdr, 0, 0);
        ASSERT_FALSE(IS_ERR(halg));
        EXPECT_EQ(halg->digest_size, 20u);
        // The result points into the synchronous algorithm's own record; no asynchronous copy of
        // it is made.
        EXPECT_EQ(&halg->base, registered.back());

        // The spawn takes the synchronous hash; its transforms are asynchronous ones.
        void* p = crypto_alloc_instance("awrap", &halg->base, 0);
        ASSERT_FALSE(IS_ERR(p));
        // The extra size passed above is 0, so the instance starts at p itself, and p is also the
        // pointer to free.
        auto* inst = static_cast<alg_instance*>(p);
        auto* spawn = static_cast<crypto_ahash_spawn*>(alg_instance_ctx(inst));
        ASSERT_EQ(crypto_init_ahash_spawn(spawn, halg, inst), 0);
        // Gives back the reference that the lookup took; from here on the spawn stands for the
        // link to the algorithm.
        crypto_mod_put(&halg->base);
        auto* tfm = static_cast<ahash_transform*>(crypto_spawn_tfm2(&spawn->base));
        ASSERT_FALSE(IS_ERR(tfm));
        pages mem(0);
        memcpy(mem.at(0), "abc", 3);
        scatterlist sg;
        sg_init_one(&sg, mem.at(0), 3);
        ahash_req* req = ahash_request_alloc(tfm, GFP_KERNEL);
        u8 out[20];
        ahash_request_set_crypt(req, &sg, out, 3);
        ASSERT_EQ(crypto_ahash_digest(req), 0);
        EXPECT_EQ(hex(out, 20), SHA1_ABC);
        ahash_request_free(req);
        crypto_free_ahash(tfm);
        // The order matters: the transform came from the spawn, and the spawn lives inside the
        // instance's memory, which is freed last.
        crypto_drop_spawn(&spawn->base);
        kfree(p);

        // A name that is no hash is not found through the hash frontend.
        crypto_alg& comp = own(crypto_alg{});
        comp.flags = ALG_KIND_COMPRESS;
        (void)strscpy(comp.name, "notahash", CRYPTO_MAX_ALG_NAME);
        (void)strscpy(comp.driver_name, "notahash-generic", CRYPTO_MAX_ALG_NAME);
        // The algorithm really is registered, so the -ENOENT below comes from its kind and not
        // from a missing name.
        ASSERT_EQ(add(&comp), 0);
        (void)strscpy(attr.name, "notahash", CRYPTO_MAX_ALG_NAME);
        EXPECT_EQ(PTR_ERR(ahash_attr_alg(&attr.hdr, 0, 0)), -ENOENT);
    });
}
