// Construction on demand, driven through a key type's own construction operation (the actor
// that stands in for the user-space program): one construction per key, the authorisation
// key and what it carries, failures leaving a negative key for a minute, and nested
// constructions passing the first requester on.
#include "keys_fixture.h"

#include <stdio.h>

#include <string>

namespace varnu {
namespace {

// What the test type's actor saw and does.
struct actor_state {
    int calls;
    int result;              // returned; below 0 the actor rejects the key first
    bool instantiate;        // instantiate the target with the callout text
    std::string callout;     // the callout text it read from its authorisation key
    std::string auth_desc;
    int auth_pid;
    const cred* auth_creds;
    bool auth_invalidated_after;
    key* auth_key;
};
actor_state actor;

int test_actor(key* auth_key, void* aux)
{
    actor.calls++;
    const request_key_auth* rka = key_auth_record(auth_key);
    actor.callout.assign(static_cast<const char*>(rka->callout_info), rka->callout_len);
    actor.auth_desc = auth_key->description();
    actor.auth_pid = rka->pid;
    actor.auth_creds = rka->creds;
    actor.auth_key = key_get(auth_key);
    if (actor.result < 0) {
        (void)complete_request_key(auth_key, actor.result);
        return actor.result;
    }
    if (actor.instantiate) {
        EXPECT_EQ(key_instantiate_and_link(rka->target_key, rka->callout_info, rka->callout_len, nullptr, auth_key),
                  0);
    }
    return actor.result;
}

key_type constructed_type()
{
    key_type t = key_type_user;
    t.name = "constructed";
    t.request_key = test_actor;
    t.link = {};
    return t;
}
key_type test_type = constructed_type();

struct RequestKey : KeysTest {
    void SetUp() override
    {
        KeysTest::SetUp();
        actor = {};
        actor.instantiate = true;
    }
    void TearDown() override
    {
        key_put(actor.auth_key);
        KeysTest::TearDown();
    }
};

TEST_F(RequestKey, AMissingKeyIsConstructedOnceAndThenFound)
{
    key* session = new_session();
    key* k = request_key_tag(&test_type, "wanted", nullptr, "the callout");
    ASSERT_FALSE(IS_ERR(k)) << PTR_ERR(k);
    EXPECT_EQ(actor.calls, 1);
    EXPECT_EQ(actor.callout, "the callout");
    char hex[16];
    snprintf(hex, sizeof(hex), "%x", unsigned(k->serial));
    EXPECT_EQ(actor.auth_desc, hex) << "the target's serial in hexadecimal";
    EXPECT_EQ(actor.auth_pid, 100);
    EXPECT_TRUE(key_flag(actor.auth_key, KEY_IS_INVALIDATED)) << "instantiation invalidates the authority";
    EXPECT_FALSE(key_flag(k, KEY_IS_CONSTRUCTING));
    EXPECT_TRUE(key_positive(k));

    // It went to the default destination, the session keyring, and is found there next time.
    key_handle* linked = keyring_search(make_key_handle(session, true), &test_type, "wanted", false);
    ASSERT_FALSE(IS_ERR(linked));
    EXPECT_EQ(key_handle_key(linked), k);
    key_handle_put(linked);
    key* again = request_key_tag(&test_type, "wanted", nullptr, "the callout");
    EXPECT_EQ(again, k);
    EXPECT_EQ(actor.calls, 1);
    key_put(again);
    key_put(k);
}

TEST_F(RequestKey, WithoutACalloutNothingIsMade)
{
    new_session();
    EXPECT_EQ(PTR_ERR(request_key_tag(&test_type, "absent", nullptr, nullptr)), -ENOKEY);
    EXPECT_EQ(actor.calls, 0);
    EXPECT_EQ(PTR_ERR(request_key_tag(&key_type_keyring, "ring", nullptr, "x")), -EPERM);
    EXPECT_EQ(actor.calls, 0);
}

TEST_F(RequestKey, AFailedConstructionLeavesANegativeKeyForAMinute)
{
    key* session = new_session();
    actor.result = -EIO;
    EXPECT_EQ(PTR_ERR(request_key_tag(&test_type, "failing", nullptr, "x")), -EIO);
    EXPECT_TRUE(key_flag(actor.auth_key, KEY_IS_INVALIDATED));
    key_handle* h = keyring_search(make_key_handle(session, true), &test_type, "failing", false);
    EXPECT_EQ(PTR_ERR(h), -ENOKEY) << "the search meets the negative key";
    // Requests meanwhile fail at once, without another construction.
    actor.result = 0;
    EXPECT_EQ(PTR_ERR(request_key_tag(&test_type, "failing", nullptr, "x")), -ENOKEY);
    EXPECT_EQ(actor.calls, 1);

    // Found by itself, the key is negative with error 126 and expires a minute on.
    keyring_search_state ctx;
    key_search_init(&ctx, &test_type, "failing", current_cred(), KEY_SEARCH_NO_STATE_CHECK);
    key_handle* raw = keyring_search_ctx_run(make_key_handle(session, true), &ctx);
    ASSERT_FALSE(IS_ERR(raw));
    EXPECT_EQ(key_handle_key(raw)->state, -ENOKEY);
    EXPECT_EQ(key_handle_key(raw)->expiry, KEYS_TEST_NOW + 60);
    key_handle_put(raw);
}

TEST_F(RequestKey, AnActorThatLeavesTheKeyUnbuiltLeavesItUnderConstruction)
{
    new_session();
    actor.instantiate = false;
    key* k = key_request_find_or_construct(&test_type, "pending", nullptr, "x", 1, nullptr, nullptr, 0);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_TRUE(key_flag(k, KEY_IS_CONSTRUCTING)) << "waiters sleep until it is built";
    EXPECT_EQ(key_read_state(k), 0);
    // Whoever holds the authority finishes it.
    ASSERT_EQ(key_instantiate_and_link(k, "late", 4, nullptr, actor.auth_key), 0);
    EXPECT_EQ(wait_for_key_construction(k, true), 0);
    key_put(k);
}

TEST_F(RequestKey, ANestedConstructionPassesTheFirstRequesterOn)
{
    new_session();
    actor.instantiate = false;
    key* outer = key_request_find_or_construct(&test_type, "outer", nullptr, "x", 1, nullptr, nullptr, 0);
    ASSERT_FALSE(IS_ERR(outer));
    key* outer_auth = actor.auth_key;
    actor.auth_key = nullptr;
    const cred* requester = actor.auth_creds;

    // The constructor, another task with other credentials, assumes the authority ...
    task_struct constructor{};
    constructor.pid = 200;
    constructor.nsproxy = init_task.nsproxy;
    cred* c = prepare_creds();
    c->request_key_auth = key_get(outer_auth);
    constructor.real_cred = constructor.cred = c;
    get_cred(c);
    host_current_task = &constructor;
    new_session();
    // ... and requests a key itself: that authorisation key names the first requester.
    key* inner = key_request_find_or_construct(&test_type, "inner", nullptr, "y", 1, nullptr, nullptr, 0);
    ASSERT_FALSE(IS_ERR(inner));
    EXPECT_EQ(actor.auth_pid, 100);
    EXPECT_EQ(actor.auth_creds, requester);
    // Its search reaches the requester's keyrings through the authority: it finds "outer".
    key* found = request_key_rcu(&test_type, "outer", nullptr);
    EXPECT_EQ(found, outer);
    if (!IS_ERR(found))
        key_put(found);

    host_current_task = &task;
    task_creds_drop(&constructor);
    ASSERT_EQ(key_reject_and_link(outer, 1, 1, nullptr, outer_auth), 0);
    ASSERT_EQ(key_reject_and_link(inner, 1, 1, nullptr, actor.auth_key), 0);
    key_put(outer_auth);
    key_put(outer);
    key_put(inner);
}

TEST_F(RequestKey, TheQuickLookupNeverConstructsNorRecurses)
{
    key* session = new_session();
    EXPECT_EQ(PTR_ERR(request_key_rcu(&test_type, "never", nullptr)), -ENOKEY);
    EXPECT_EQ(actor.calls, 0);
    key* nested = add_keyring(session, "nested");
    key_handle* h = key_create_or_update(make_key_handle(nested, true), "constructed", "deep", "v", 1,
                                         KEY_PERM_DEFAULT, 0);
    EXPECT_EQ(PTR_ERR(h), -ENODEV) << "the test type is not registered";
    key* direct = key_alloc(&test_type, "deep", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0x3f010000, 0,
                            nullptr);
    ASSERT_EQ(key_instantiate_and_link(direct, "v", 1, nested, nullptr), 0);
    EXPECT_EQ(PTR_ERR(request_key_rcu(&test_type, "deep", nullptr)), -ENOKEY);
    key* found = request_key_tag(&test_type, "deep", nullptr, nullptr);
    EXPECT_EQ(found, direct) << "the full search descends";
    if (!IS_ERR(found))
        key_put(found);
    key_put(direct);
    key_put(nested);
}

}  // namespace
}  // namespace varnu
