// Keyrings: reading the links, replacement, the cycle and depth checks, searches through
// nested keyrings (over arrays large enough to have inner nodes), the search's reports of
// unusable keys, named keyrings, restrictions, moves and the sweep of dead links.
#include "keys_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace varnu {
namespace {

using Keyrings = KeysTest;

key* alloc_positive_user(const char* desc, const char* data = "v")
{
    key* k = key_alloc(&key_type_user, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, 0,
                       nullptr);
    EXPECT_FALSE(IS_ERR(k));
    EXPECT_EQ(key_instantiate_and_link(k, data, strlen(data), nullptr, nullptr), 0);
    return k;
}

key* alloc_keyring(const char* desc, key* dest = nullptr)
{
    key* k = keyring_alloc(desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, 0, nullptr, dest);
    EXPECT_FALSE(IS_ERR(k)) << desc;
    return k;
}

key_handle* search(key* ring, const char* desc, bool recurse = true)
{
    return keyring_search(make_key_handle(ring, true), &key_type_user, desc, recurse);
}

TEST_F(Keyrings, ReadingGivesTheSerialsThatFitAndAlwaysTheFullLength)
{
    key* ring = alloc_keyring("reading");
    key* keys[3] = {alloc_positive_user("r1"), alloc_positive_user("r2"), alloc_positive_user("r3")};
    for (key* k : keys)
        ASSERT_EQ(key_link(ring, k), 0);
    EXPECT_EQ(ring->datalen, 12);

    u32 buf[3] = {0, 0, 0};
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char*>(buf), 6), -EINVAL);
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char*>(buf), 4), 12);
    EXPECT_NE(buf[0], 0u);
    EXPECT_EQ(buf[1], 0u) << "nothing past the buffer";
    EXPECT_EQ(key_type_keyring.read(ring, nullptr, 0), 12);
    EXPECT_EQ(key_type_keyring.read(ring, reinterpret_cast<char*>(buf), 12), 12);
    std::vector<u32> got(buf, buf + 3), want;
    for (key* k : keys)
        want.push_back(u32(k->serial));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (key* k : keys)
        key_put(k);
    key_put(ring);
}

TEST_F(Keyrings, ALinkOfTheSameIndexReplacesTheOldOne)
{
    key* ring = alloc_keyring("replacing");
    key* first = alloc_positive_user("twin", "1");
    key* second = alloc_positive_user("twin", "2");
    ASSERT_EQ(key_link(ring, first), 0);
    ASSERT_EQ(key_link(ring, second), 0);
    EXPECT_EQ(ring->datalen, 4);
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 1u);
    key_handle* h = search(ring, "twin");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(key_handle_key(h), second);
    key_handle_put(h);
    collect();
    EXPECT_EQ(atomic_read(&first->usage), 1) << "the replaced link gave its reference back";
    EXPECT_EQ(key_unlink(ring, first), 0) << "unlinking goes by index";
    EXPECT_EQ(key_unlink(ring, first), -ENOENT);
    EXPECT_EQ(ring->datalen, 0);
    key_put(first);
    key_put(second);
    key_put(ring);
}

TEST_F(Keyrings, EachLinkIsChargedToTheKeyringsOwnerUntilItGoes)
{
    key* ring = keyring_alloc("charged", kuid_t{1010}, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, 0, nullptr,
                              nullptr);
    ASSERT_FALSE(IS_ERR(ring));
    key_user_quota* q = quota_of(1010);
    ASSERT_NE(q, nullptr);
    unsigned before = q->qnbytes;
    key* a = alloc_positive_user("charge a");
    key* b = alloc_positive_user("charge b");
    ASSERT_EQ(key_link(ring, a), 0);
    ASSERT_EQ(key_link(ring, b), 0);
    EXPECT_EQ(q->qnbytes, before + 8);
    EXPECT_EQ(key_unlink(ring, a), 0);
    EXPECT_EQ(q->qnbytes, before + 4) << "an unlink gives its four bytes back";
    key* elsewhere = alloc_keyring("elsewhere");
    EXPECT_EQ(key_move(b, ring, elsewhere, 0), 0);
    EXPECT_EQ(q->qnbytes, before);
    EXPECT_EQ(ring->datalen, 0);
    for (key* k : {ring, a, b, elsewhere})
        key_put(k);
}

TEST_F(Keyrings, LinkingAKeyringUnderItselfIsADeadlock)
{
    key* a = alloc_keyring("A");
    key* x = alloc_keyring("X", a);
    key* b = alloc_keyring("B", x);
    EXPECT_EQ(key_link(a, a), -EDEADLK);
    EXPECT_EQ(key_link(b, a), -EDEADLK) << "B lies below A through X";
    EXPECT_EQ(key_link(a, b), 0) << "a second way down is no cycle";
    for (key* k : {a, x, b})
        key_put(k);
}

// A chain of `levels` keyrings below a new top one; the top one's reference.
key* chain(int levels, std::vector<key*>* made)
{
    key* below = nullptr;
    for (int i = levels; i >= 0; i--) {
        std::string name = "level" + std::to_string(i);
        key* k = alloc_keyring(name.c_str());
        if (below) {
            EXPECT_EQ(key_link(k, below), 0) << name;
        }
        made->push_back(k);
        below = k;
    }
    return below;
}

TEST_F(Keyrings, LinkingAKeyringWithSevenLevelsBelowItIsTooDeep)
{
    std::vector<key*> made;
    key* target = alloc_keyring("target");
    key* six = chain(6, &made);
    EXPECT_EQ(key_link(target, six), 0);
    key* seven = chain(7, &made);
    EXPECT_EQ(key_link(target, seven), -ELOOP);
    for (key* k : made)
        key_put(k);
    key_put(target);
}

TEST_F(Keyrings, ASearchFindsKeysInNestedKeyringsAmongManyLinks)
{
    // Enough links of both kinds that the arrays grow inner nodes.
    key* top = alloc_keyring("top");
    std::vector<key*> held;
    for (int i = 0; i < 40; i++)
        held.push_back(add_user(top, ("filler" + std::to_string(i)).c_str()));
    std::vector<key*> rings;
    for (int i = 0; i < 20; i++)
        rings.push_back(add_keyring(top, ("nested" + std::to_string(i)).c_str()));
    key* deep = add_keyring(rings[13], "deep");
    key* found = add_user(deep, "needle", "here");
    for (int i = 0; i < 20; i++)
        held.push_back(add_user(deep, ("hay" + std::to_string(i)).c_str()));

    key_handle* h = search(top, "needle");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(key_handle_key(h), found);
    EXPECT_TRUE(key_handle_possessed(h));
    key_handle_put(h);
    EXPECT_EQ(PTR_ERR(search(top, "needle", false)), -EAGAIN) << "not without recursion";
    EXPECT_EQ(PTR_ERR(search(top, "absent")), -EAGAIN);

    // A nested keyring the searcher may not search is passed over.
    deep->perm = 0;
    EXPECT_EQ(PTR_ERR(search(top, "needle")), -EAGAIN);

    for (key* k : held)
        key_put(k);
    for (key* k : rings)
        key_put(k);
    key_put(deep);
    key_put(found);
    key_put(top);
}

TEST_F(Keyrings, AFailedSearchReportsTheUnusableKeyItMet)
{
    key* ring = new_session();
    key* revoked = add_user(ring, "revoked");
    key* expired = add_user(ring, "expired");
    key* rejected = key_alloc(&key_type_user, "rejected", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                              0x3f010000, 0, nullptr);
    ASSERT_EQ(key_reject_and_link(rejected, 60, EKEYREJECTED, ring, nullptr), 0);
    key_revoke(revoked);
    expired->expiry = KEYS_TEST_NOW;
    EXPECT_EQ(PTR_ERR(search(ring, "revoked")), -EKEYREVOKED);
    EXPECT_EQ(PTR_ERR(search(ring, "expired")), -EKEYEXPIRED);
    EXPECT_EQ(PTR_ERR(search(ring, "rejected")), -EKEYREJECTED);
    EXPECT_EQ(PTR_ERR(search(ring, "nothing")), -EAGAIN);
    for (key* k : {revoked, expired, rejected})
        key_put(k);
}

TEST_F(Keyrings, OnlyKeyringsWithoutALeadingDotAreNamed)
{
    key* ring = new_session();
    key* dotted = add_keyring(ring, ".x");
    key* plain = add_keyring(ring, "x");
    EXPECT_EQ(PTR_ERR(keyring_lookup_named("x", false)), -ENOKEY) << "the owner may not search it";
    dotted->perm = plain->perm = 0x3f3f0000;
    key* found = keyring_lookup_named("x", false);
    EXPECT_EQ(found, plain);
    if (!IS_ERR(found))
        key_put(found);
    EXPECT_EQ(PTR_ERR(keyring_lookup_named(".x", false)), -ENOKEY);
    EXPECT_EQ(PTR_ERR(keyring_lookup_named("x", true)), -ENOKEY) << "not a per-user keyring";
    EXPECT_EQ(PTR_ERR(keyring_lookup_named(nullptr, false)), -EINVAL);
    key_put(dotted);
    key_put(plain);
}

TEST_F(Keyrings, ARestrictionWhoseTypeWentRefusesEveryLink)
{
    key_type restricting = {};
    restricting.name = "restricting";
    key* ring = alloc_keyring("guarded");
    auto* r = static_cast<keyring_restriction*>(kzalloc(sizeof(keyring_restriction), GFP_KERNEL));
    r->check = [](key*, const key_type*, const key_data_words*, key*) { return 0; };
    r->keytype = &restricting;
    r->restrict_key = alloc_keyring("restrictor");
    ring->restrict_link = r;

    key* k = alloc_positive_user("let in");
    EXPECT_EQ(key_link(ring, k), 0);
    EXPECT_EQ(keyring_restrict(make_key_handle(ring, true), nullptr, nullptr), -EEXIST);
    keyring_restriction_drop_type(ring, &restricting);
    EXPECT_EQ(r->restrict_key, nullptr);
    key* later = alloc_positive_user("kept out");
    EXPECT_EQ(key_link(ring, later), -EPERM);
    key* pending = key_alloc(&key_type_user, "negative", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                             0x3f010000, 0, nullptr);
    EXPECT_EQ(key_reject_and_link(pending, 1, 1, ring, nullptr), -EPERM) << "no negative keys in it";
    key_put(pending);
    key_put(later);
    key_put(k);
    key_put(ring);
}

TEST_F(Keyrings, AMoveTakesTheLinkAcrossWithItsBytes)
{
    key* from = alloc_keyring("from");
    key* to = alloc_keyring("to");
    key* k = alloc_positive_user("moving");
    key* twin = alloc_positive_user("moving");
    ASSERT_EQ(key_link(from, k), 0);
    ASSERT_EQ(key_link(to, twin), 0);
    EXPECT_EQ(key_move(k, from, to, KEY_MOVE_EXCLUSIVE), -EEXIST);
    EXPECT_EQ(from->datalen, 4);
    EXPECT_EQ(to->datalen, 4);
    EXPECT_EQ(key_move(k, from, to, 0), 0);
    EXPECT_EQ(from->datalen, 0);
    EXPECT_EQ(to->datalen, 4) << "it replaced its twin";
    EXPECT_EQ(key_move(k, from, to, 0), -ENOENT);
    EXPECT_EQ(key_move(k, to, to, 0), 0);
    for (key* x : {from, to, k, twin})
        key_put(x);
}

TEST_F(Keyrings, TheSweepDropsDeadLinksAndLeavesTheLength)
{
    key* ring = alloc_keyring("swept");
    key* live = alloc_positive_user("live");
    key* gone = alloc_positive_user("gone");
    key* invalid = alloc_positive_user("invalid");
    for (key* k : {live, gone, invalid})
        ASSERT_EQ(key_link(ring, k), 0);
    gone->expiry = KEYS_TEST_NOW - 10;
    set_bit(KEY_IS_INVALIDATED, &invalid->flags);
    keyring_sweep_dead(ring, KEYS_TEST_NOW - 20);
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 2u) << "expired after the limit: kept";
    keyring_sweep_dead(ring, KEYS_TEST_NOW);
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 1u);
    EXPECT_EQ(ring->datalen, 12);
    collect();
    EXPECT_EQ(atomic_read(&gone->usage), 1);
    EXPECT_EQ(atomic_read(&live->usage), 2);
    for (key* k : {ring, live, gone, invalid})
        key_put(k);
}

}  // namespace
}  // namespace varnu
