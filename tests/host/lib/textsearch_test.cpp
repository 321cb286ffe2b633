// Text search: the registry's rules, and the KMP algorithm against std::string::find over
// random texts, both as one contiguous block and split into random blocks (so that matches
// straddle block boundaries).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/textsearch.h>

#include <host_alloc.h>
#include <host_kmod.h>

using namespace varnu;

namespace {

// Tests algorithm registration, search preparation and the KMP matcher. A scoped object registers
// KMP for the length of a test and takes it out at the end, so tests do not see each other's
// registrations. Stub callbacks stand in for algorithms that are never searched with. The matcher
// is run twice for each random text, first on one contiguous buffer and then through a callback
// that serves the text in pieces, and both lists of positions must equal those from std::string.
struct Registered {
    Registered() { EXPECT_EQ(textsearch_register(&ts_kmp_ops), 0); }
    ~Registered() { EXPECT_EQ(textsearch_unregister(&ts_kmp_ops), 0); }
};

// -ENOSPC differs from the errors the other preparation checks expect, so seeing it proves that it
// came from this callback.
textsearch_config* dummy_init(const void*, u32, gfp_t, int) { return ERR_PTR<textsearch_config>(-ENOSPC); }
u32 dummy_find(textsearch_config*, textsearch_state*) { return TS_NO_MATCH; }
void* dummy_pattern(textsearch_config*) { return nullptr; }
u32 dummy_len(textsearch_config*) { return 0; }

// A data source that hands the text out in the given block sizes.
struct blocks_state {
    // Both pointers are borrowed, so text and sizes must stay alive and unchanged until the search
    // has ended.
    const std::string* text;
    const std::vector<u32>* sizes;
};
// The test copies this struct into the state's scratch area and reads it back by a cast, so it has
// to fit there.
static_assert(sizeof(blocks_state) <= sizeof(textsearch_state::cb));

// Finds the block that holds the position consumed and returns what remains of it. With sizes {3,
// 4} and consumed 5, the first block ends at 3 and the second at 7, so dst points at text + 5 and
// the result is 2.
u32 next_block(u32 consumed, const u8** dst, textsearch_config*, textsearch_state* state)
{
    auto* st = reinterpret_cast<blocks_state*>(state->cb);
    u32 start = 0;
    for (u32 size : *st->sizes) {
        if (consumed < start + size) {
            *dst = reinterpret_cast<const u8*>(st->text->data()) + consumed;
            return start + size - consumed;  // the rest of the block holding `consumed`
        }
        start += size;
    }
    // Zero tells the search that the text is used up.
    return 0;
}

std::vector<u32> all_matches(const std::string& text, const std::string& pat)
{
    std::vector<u32> out;
    // Going on from pos + 1 keeps overlapping matches: "aa" in "aaa" is found at 0 and 1.
    for (size_t pos = text.find(pat); pos != std::string::npos; pos = text.find(pat, pos + 1))
        out.push_back(u32(pos));
    return out;
}

}  // namespace

TEST(TextSearch, RegistryRefusesIncompleteAndDuplicateAlgorithms)
{
    textsearch_algo incomplete = {};
    incomplete.name = "dummy";
    incomplete.init = dummy_init;
    incomplete.find = dummy_find;
    incomplete.pattern_of = dummy_pattern;
    EXPECT_EQ(textsearch_register(&incomplete), -EINVAL);  // no pattern_length_of

    Registered kmp;
    textsearch_algo twin = {};
    twin.name = "kmp";
    twin.init = dummy_init;
    twin.find = dummy_find;
    twin.pattern_of = dummy_pattern;
    twin.pattern_length_of = dummy_len;
    EXPECT_EQ(textsearch_register(&twin), -EEXIST);
    // Removal goes by the object, not by its name. The registered KMP entry therefore stays in
    // place for the destructor to remove.
    EXPECT_EQ(textsearch_unregister(&twin), -ENOENT);
}

TEST(TextSearch, PrepareErrorsAndModuleRequests)
{
    Registered kmp;
    int before = host::module_requests;

    // The empty pattern is refused before any lookup, even with autoloading allowed.
    textsearch_config* c = textsearch_prepare("kmp", "x", 0, GFP_KERNEL, TS_AUTOLOAD);
    EXPECT_EQ(PTR_ERR(c), -EINVAL);
    c = textsearch_prepare("bm", "x", 1, GFP_KERNEL, 0);
    EXPECT_EQ(PTR_ERR(c), -ENOENT);
    EXPECT_EQ(host::module_requests, before);  // neither looked for a module

    c = textsearch_prepare("bm", "x", 1, GFP_KERNEL, TS_AUTOLOAD);
    EXPECT_EQ(PTR_ERR(c), -ENOENT);
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "ts_bm");

    // The algorithm's own error comes back as it is.
    textsearch_algo failing = {};
    failing.name = "failing";
    failing.init = dummy_init;
    failing.find = dummy_find;
    failing.pattern_of = dummy_pattern;
    failing.pattern_length_of = dummy_len;
    ASSERT_EQ(textsearch_register(&failing), 0);
    EXPECT_EQ(PTR_ERR(textsearch_prepare("failing", "x", 1, GFP_KERNEL, 0)), -ENOSPC);
    // The entry is a local variable, so it has to leave the registry before the test returns.
    EXPECT_EQ(textsearch_unregister(&failing), 0);

    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "abc", 3, GFP_KERNEL, 0)), -ENOMEM);
    host::alloc_fail_after = -1;
}

TEST(TextSearch, KmpFindsEveryMatchLikeStringFind)
{
    Registered kmp;
    std::mt19937 rng(1234);
    // The count is taken after registration and compared at the end, so a configuration that is
    // not fully released in some round shows up.
    long live = host::alloc_live;

    for (int round = 0; round < 300; round++) {
        // A two- or three-letter alphabet makes overlapping and repeated matches common.
        int letters = 2 + round % 2;
        auto pick = [&](size_t n) {
            std::string s;
            for (size_t k = 0; k < n; k++)
                s += char('a' + rng() % letters);
            return s;
        };
        // Texts have 0 to 199 letters, which includes empty ones and ones shorter than the
        // pattern. Patterns have at least one letter, since an empty one is refused.
        std::string text = pick(rng() % 200);
        std::string pat = pick(1 + rng() % 6);
        std::vector<u32> want = all_matches(text, pat);

        textsearch_config* conf = textsearch_prepare("kmp", pat.data(), u32(pat.size()), GFP_KERNEL, 0);
        ASSERT_FALSE(IS_ERR(conf));
        EXPECT_EQ(textsearch_get_pattern_len(conf), pat.size());
        EXPECT_EQ(std::string(static_cast<char*>(textsearch_get_pattern(conf)), pat.size()), pat);

        textsearch_state state;
        std::vector<u32> got;
        // The first call starts the search and textsearch_next resumes from the position kept in
        // state, so both need the same state object.
        for (u32 pos = textsearch_find_continuous(conf, &state, text.data(), u32(text.size()));
             pos != TS_NO_MATCH; pos = textsearch_next(conf, &state))
            got.push_back(pos);
        EXPECT_EQ(got, want) << "text " << text << " pattern " << pat;

        // The same text in random blocks, some of a single byte.
        std::vector<u32> sizes;
        for (u32 left = u32(text.size()); left;) {
            // A size is at least 1 and at most what is left, so no block is empty and the sizes
            // add up to the text's length.
            u32 s = std::min<u32>(left, 1 + rng() % 7);
            sizes.push_back(s);
            left -= s;
        }
        blocks_state bs = {&text, &sizes};
        memcpy(state.cb, &bs, sizeof(bs));
        // The contiguous search left its end position here; without the reset the second search
        // would not start at the beginning.
        state.offset = 0;
        conf->next_block_fn = next_block;
        got.clear();
        for (u32 pos = textsearch_find(conf, &state); pos != TS_NO_MATCH; pos = textsearch_next(conf, &state))
            got.push_back(pos);
        EXPECT_EQ(got, want) << "blocks, text " << text << " pattern " << pat;

        textsearch_destroy(conf);
    }
    EXPECT_EQ(host::alloc_live, live);
}
