// Keys: serial numbers, quotas and their settings, instantiation and rejection, timeouts,
// the type registry, and the collector giving back what a key held.
#include "keys_fixture.h"

#include <stdio.h>

#include <string>

namespace varnu {
namespace {

using Keys = KeysTest;

// Hands the serial allocator a raw random word that becomes `serial`.
void queue_serial(s32 serial)
{
    // The allocator halves its random word, so a serial of 101 is queued as 202.
    s32 raw = serial * 2;
    random_test_queue(&raw, sizeof(raw));
}

// The key is neither instantiated nor linked anywhere. The caller holds its only reference and
// must put it, and a failure comes back as an error pointer.
key* alloc_user(const char* desc, unsigned flags = 0, kuid_t uid = GLOBAL_ROOT_UID)
{
    return key_alloc(&key_type_user, desc, uid, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, flags, nullptr);
}

TEST_F(Keys, SerialsAreNeverBelowThreeAndACollisionMovesUpward)
{
    // Negative and small draws are drawn again.
    s32 draws[] = {-8, 2 * 2, 1 * 2, 100 * 2};
    // One allocation uses up all four words: they halve to -4, 2 and 1, each below 3 and drawn
    // again, and then to 100.
    random_test_queue(draws, sizeof(draws));
    key* a = alloc_user("a");
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a->serial, 100);

    // Taking 101 first puts two used numbers in a row, so the next key has to step over both.
    queue_serial(101);
    key* b = alloc_user("b");
    queue_serial(100);  // taken, and so is 101: the next free number is 102
    key* c = alloc_user("c");
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(b->serial, 101);
    EXPECT_EQ(c->serial, 102);

    for (key* k : {a, b, c})
        key_put(k);
}

TEST_F(Keys, TheTwoHundredAndFirstKeyOfAnOwnerIsOverQuotaUnlessRaisedOrExempt)
{
    const kuid_t owner = {1000};
    key* keys[200];
    for (int i = 0; i < 200; i++) {
        char desc[8];
        snprintf(desc, sizeof(desc), "k%03d", i);
        keys[i] = alloc_user(desc, 0, owner);
        ASSERT_FALSE(IS_ERR(keys[i])) << i;
    }
    key_user_quota* q = quota_of(1000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->qnkeys, 200);
    EXPECT_EQ(q->qnbytes, 200u * 5);  // the description and its terminator, no payload yet

    // The owner stands exactly at the limit of 200, so one more plain key is refused.
    EXPECT_EQ(PTR_ERR(alloc_user("over", 0, owner)), -EDQUOT);
    key* exceeding = alloc_user("may exceed", KEY_ALLOC_MAY_EXCEED, owner);
    key* uncharged = alloc_user("uncharged", KEY_ALLOC_UNCHARGED, owner);
    EXPECT_FALSE(IS_ERR(exceeding));
    EXPECT_FALSE(IS_ERR(uncharged));
    // The key that may exceed the limit is still counted, while the uncharged one is not: 200 + 1
    // + 0.
    EXPECT_EQ(q->qnkeys, 201);
    // At 201 keys the owner is already over the old limit, so a plain key fits only once the
    // setting is raised.
    key_setting_maxkeys = 300;
    key* raised = alloc_user("raised", 0, owner);
    EXPECT_FALSE(IS_ERR(raised));

    for (key* k : keys)
        key_put(k);
    for (key* k : {exceeding, uncharged, raised})
        key_put(k);
    // Putting the last reference does not free a key; the collector does. The record behind q goes
    // in this step too, so q must not be used below.
    collect();
    EXPECT_EQ(quota_of(1000), nullptr) << "the owner's record goes with its last key";
}

TEST_F(Keys, ADescriptionOfAHundredBytesCharges101)
{
    std::string desc(100, 'd');
    key* k = alloc_user(desc.c_str(), 0, kuid_t{1001});
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(k->quotalen, 101);
    EXPECT_EQ(quota_of(1001)->qnbytes, 101u);
    key_put(k);
}

TEST_F(Keys, TheByteLimitCountsDescriptionsAndPayloads)
{
    // The limit is exact: 21 bytes for the description and 9 of payload make 30 and pass, and a
    // tenth payload byte would make 31.
    key_setting_maxbytes = 30;
    const kuid_t owner = {1001};
    key* k = alloc_user("twenty-byte-descript", 0, owner);  // 21 bytes
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(key_payload_reserve(k, 9), 0);
    EXPECT_EQ(quota_of(1001)->qnbytes, 30u);
    EXPECT_EQ(key_payload_reserve(k, 10), -EDQUOT);
    EXPECT_EQ(k->datalen, 9) << "a refused reservation changes nothing";
    // A reservation sets the payload's whole size and does not add to it, so going from 9 to 1
    // gives 8 bytes back: 21 + 1 = 22.
    EXPECT_EQ(key_payload_reserve(k, 1), 0);
    EXPECT_EQ(quota_of(1001)->qnbytes, 22u);
    // Nine characters and the terminator need 10 bytes, and 22 + 10 is over 30.
    EXPECT_EQ(PTR_ERR(alloc_user("123456789", 0, owner)), -EDQUOT);
    key_put(k);
}

TEST_F(Keys, RejectionLeavesTheErrorAndATimeout)
{
    key* k = alloc_user("rejected");
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(key_reject_and_link(k, 30, 126, nullptr, nullptr), 0);
    // The state holds the negated error, and the expiry is the current time plus the timeout.
    EXPECT_EQ(k->state, -126);
    EXPECT_EQ(k->expiry, KEYS_TEST_NOW + 30);
    // A key leaves its unfinished state only once, so neither another rejection nor an
    // instantiation can replace the first result.
    EXPECT_EQ(key_reject_and_link(k, 30, 5, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(key_instantiate_and_link(k, "x", 1, nullptr, nullptr), -EBUSY);

    // Without an error the key still ends negative.
    key* quiet = alloc_user("quiet");
    // Negating an error of 0 would give a state of 0, so the check asks only for a negative state.
    EXPECT_EQ(key_reject_and_link(quiet, 0, 0, nullptr, nullptr), 0);
    EXPECT_LT(quiet->state, 0);
    key_put(k);
    key_put(quiet);
}

TEST_F(Keys, ATimeoutOfZeroClearsTheExpiryAndRunsTheCollectorAtOnce)
{
    key* k = alloc_user("timed");
    key_set_timeout(k, 100);
    EXPECT_EQ(k->expiry, KEYS_TEST_NOW + 100);
    // The queue is emptied first, so that the work seen pending below can only come from the
    // timeout of 0.
    workqueue_host_run_pending();
    EXPECT_FALSE(work_pending(&key_collector_work));
    key_set_timeout(k, 0);
    EXPECT_EQ(k->expiry, 0);
    EXPECT_TRUE(work_pending(&key_collector_work));
    key_put(k);
}

TEST_F(Keys, RevocationKeepsTheEarlierExpiryAndNeverRevokesTwice)
{
    key* ring = new_session();
    key* k = add_user(ring, "revoked", "secret");
    ASSERT_NE(k, nullptr);
    // This expiry lies 100 seconds ahead, so the check below shows that revoking pulls it back to
    // the present.
    key_set_timeout(k, 100);
    key_revoke(k);
    EXPECT_TRUE(key_flag(k, KEY_IS_REVOKED));
    EXPECT_EQ(k->expiry, KEYS_TEST_NOW) << "the revocation time";
    EXPECT_EQ(k->datalen, 0);
    EXPECT_EQ(k->payload.data[0], nullptr);
    key_revoke(k);
    EXPECT_EQ(key_validate(k), -EKEYREVOKED);
    key_put(k);
}

TEST_F(Keys, ARevokedKeyKeepsItsLinksUntilTheDelayHasPassed)
{
    key* ring = new_session();
    key* k = add_user(ring, "revoked");
    ASSERT_NE(k, nullptr);
    key_revoke(k);
    // A delay longer than the clock has run (a board whose clock starts at the epoch): no
    // link is old enough to go yet.
    key_setting_gc_delay = unsigned(KEYS_TEST_NOW) + 5;
    // The present minus the delay is -5 here. Held in an unsigned number that would be a huge
    // time, and every link would look old enough to go.
    key_gc_kick_links();
    collect();
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 1u) << "swept before the delay";
    // With no delay, a key revoked at this same moment is old enough. The reference in k keeps the
    // key itself alive, so only its link disappears.
    key_setting_gc_delay = 0;
    key_gc_kick_links();
    collect();
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 0u) << "kept after the delay";
    key_put(k);
}

TEST_F(Keys, AKeyRevokedInTheClocksFirstSecondIsStillCollected)
{
    // At time 0 the revocation time would itself be 0, which is also the mark for no expiry.
    timespec64 epoch = {0, 0};
    ASSERT_EQ(do_settimeofday64(&epoch), 0);
    key* ring = new_session();
    key* k = add_user(ring, "revoked at the epoch");
    ASSERT_NE(k, nullptr);
    key_revoke(k);
    EXPECT_NE(k->expiry, 0) << "an expiry of 0 is none: never collected";
    // For an expiry of 1, the delay ends at delay + 1, so delay + 2 is one second past it.
    timespec64 later = {s64(key_setting_gc_delay) + 2, 0};
    ASSERT_EQ(do_settimeofday64(&later), 0);
    key_gc_kick_links();
    collect();
    EXPECT_EQ(ring->payload.keys.nr_leaves_on_tree, 0u) << "kept after the delay";
    key_put(k);
}

TEST_F(Keys, ASecondTypeOfAKnownNameIsRefused)
{
    key_type again = key_type_user;
    // The copied list node still points at the neighbours of the registered type, so it is blanked
    // before the copy is offered.
    again.link = {};
    EXPECT_EQ(register_key_type(&again), -EEXIST);
    EXPECT_EQ(key_type_find("user"), &key_type_user);
    // A successful find has to be paired with a release; the failed ones below return only an
    // error and hold nothing.
    key_type_release(&key_type_user);
    EXPECT_EQ(PTR_ERR(key_type_find(".request_key_auth")), -ENOKEY) << "never in the registry";
    EXPECT_EQ(PTR_ERR(key_type_find("nosuch")), -ENOKEY);
}

TEST_F(Keys, CreateOrUpdateRefusesARestrictedPayloadBeforeThePermissionCheck)
{
    key* ring = new_session();
    key* restricted = add_keyring(ring, "restricted");
    ASSERT_NE(restricted, nullptr);
    // Without a type or a text the restriction refuses every new link.
    ASSERT_EQ(keyring_restrict(make_key_handle(restricted, true), nullptr, nullptr), 0);
    // Not possessed and no write permission for the owner: the restriction answers first.
    key_handle* h = key_create_or_update(make_key_handle(restricted, false), "user", "k", "v", 1,
                                         KEY_PERM_DEFAULT, 0);
    EXPECT_EQ(PTR_ERR(h), -EPERM);
    // The same call on an unrestricted keyring reaches the permission check, which shows that
    // -EPERM above came from the restriction.
    h = key_create_or_update(make_key_handle(ring, false), "user", "k", "v", 1, KEY_PERM_DEFAULT, 0);
    EXPECT_EQ(PTR_ERR(h), -EACCES);
    h = key_create_or_update(make_key_handle(ring, true), "nosuch", "k", "v", 1, KEY_PERM_DEFAULT, 0);
    EXPECT_EQ(PTR_ERR(h), -ENODEV);
    key* user = add_user(ring, "not a keyring");
    h = key_create_or_update(make_key_handle(user, true), "user", "k", "v", 1, KEY_PERM_DEFAULT, 0);
    EXPECT_EQ(PTR_ERR(h), -ENOTDIR);
    key_put(user);
    key_put(restricted);
}

TEST_F(Keys, CreateOrUpdateUpdatesTheKeyAlreadyThere)
{
    key* ring = new_session();
    key* first = add_user(ring, "same", "one");
    key* second = add_user(ring, "same", "three");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->datalen, 5);
    // A keyring's length counts 4 bytes for each link, so a second key beside the first would make
    // it 8.
    EXPECT_EQ(ring->datalen, 4) << "one link";
    key_put(first);
    // Both calls returned the same key, each with a reference of its own, so it is put twice.
    key_put(second);
}

TEST_F(Keys, TheCollectorFreesAnUnreferencedKeyAndGivesItsQuotaBack)
{
    key* k = alloc_user("short-lived", 0, kuid_t{1002});
    ASSERT_FALSE(IS_ERR(k));
    // The serial is saved now because the key must not be read once its last reference is gone.
    key_number_t serial = k->serial;
    ASSERT_EQ(key_instantiate_and_link(k, "payload", 7, nullptr, nullptr), 0);
    key_user_quota* q = quota_of(1002);
    ASSERT_NE(q, nullptr);
    // Without this extra reference the record would be freed with the owner's only key, and the
    // checks after the collection would read freed memory.
    atomic_inc(&q->usage);  // keep the record to look at it afterwards
    EXPECT_EQ(atomic_read(&q->nikeys), 1);
    key_put(k);
    EXPECT_FALSE(known(serial)) << "a key without references cannot be looked up";
    collect();
    EXPECT_EQ(q->qnkeys, 0);
    EXPECT_EQ(q->qnbytes, 0u);
    EXPECT_EQ(atomic_read(&q->nkeys), 0);
    EXPECT_EQ(atomic_read(&q->nikeys), 0);
    key_user_release(q);
}

TEST_F(Keys, UserPayloadsOfOneTo32767BytesAreAccepted)
{
    key* ring = new_session();
    struct size_case {
        size_t len;
        long result;
    };
    const size_case cases[] = {{0, -EINVAL}, {1, 0}, {32767, 0}, {32768, -EINVAL}, {1048575, -EINVAL}};
    for (const size_case& c : cases) {
        // The string has at least one byte, so the case of length 0 is about the length and not
        // about a missing buffer.
        std::string data(c.len ? c.len : 1, 'p');
        key_handle* h = key_create_or_update(make_key_handle(ring, true), "user", "sized", data.data(), c.len,
                                             KEY_PERM_DEFAULT, 0);
        EXPECT_EQ(IS_ERR(h) ? PTR_ERR(h) : 0, c.result) << c.len;
        if (!IS_ERR(h)) {
            EXPECT_EQ(key_handle_key(h)->datalen, c.len);
            // "sized" takes 6 bytes with its terminator, so the largest payload is charged 32773.
            EXPECT_EQ(key_handle_key(h)->quotalen, c.len + 6) << "payload, description and terminator";
            key_handle_put(h);
        }
        // Emptying the keyring makes the next size create a key; otherwise the call would find
        // "sized" and update it.
        EXPECT_EQ(keyring_clear(ring), 0);
    }
}

TEST_F(Keys, LogonDescriptionsNeedAServicePrefix)
{
    key* ring = new_session();
    struct desc_case {
        const char* desc;
        long result;
    };
    // A colon must be there and must not come first; what follows it may be empty, as "s:" shows.
    const desc_case cases[] = {{"svc:name", 0}, {"s:", 0}, {":name", -EINVAL}, {"noprefix", -EINVAL}};
    for (const desc_case& c : cases) {
        key_handle* h = key_create_or_update(make_key_handle(ring, true), "logon", c.desc, "pw", 2,
                                             KEY_PERM_DEFAULT, 0);
        EXPECT_EQ(IS_ERR(h) ? PTR_ERR(h) : 0, c.result) << c.desc;
        if (!IS_ERR(h)) {
            // The default permissions depend on the type: this mask is 0x3f010000 without the
            // 0x02000000 bit.
            EXPECT_EQ(key_handle_key(h)->perm, 0x3d010000u) << "no read for the possessor";
            key_handle_put(h);
        }
    }
}

TEST_F(Keys, AnUpdateKeepsTheTimeout)
{
    key* ring = new_session();
    key* k = add_user(ring, "kept timeout", "before");
    key_set_timeout(k, 100);
    key_handle* h = make_key_handle(k, true);
    EXPECT_EQ(key_update(h, "after!", 6), 0);
    EXPECT_EQ(k->expiry, KEYS_TEST_NOW + 100);
    // The read copies six bytes without a terminator, so the zeroed buffer supplies the end of the
    // string.
    char buf[8] = {};
    EXPECT_EQ(user_read(k, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "after!");
    // A keyring has no update operation, so the call is refused whatever the payload.
    EXPECT_EQ(key_update(make_key_handle(ring, true), "x", 1), -EOPNOTSUPP);
    key_put(k);
}

}  // namespace
}  // namespace varnu
