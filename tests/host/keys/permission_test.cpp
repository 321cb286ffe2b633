// Key permissions: which byte of the mask applies, possession, and validity; and possession
// as lookup_user_key decides it.
#include "keys_fixture.h"

namespace varnu {
namespace {

using KeyPermissions = KeysTest;

struct perm_case {
    const char* what;
    key_mask_t perm;
    u32 fsuid;
    u32 fsgid;
    u32 supplementary;  // 0: none
    bool possessed;
    key_mask_t wanted;
    int result;
};

// The key belongs to uid 500, gid 600.
const perm_case perm_cases[] = {
    {"owner byte", 0x00020000, 500, 1, 0, false, KEY_PERM_READ, 0},
    {"owner byte only for the owner", 0x00020000, 501, 1, 0, false, KEY_PERM_READ, -EACCES},
    {"the owner does not fall to other", 0x00000002, 500, 1, 0, false, KEY_PERM_READ, -EACCES},
    {"group byte by fsgid", 0x00000200, 501, 600, 0, false, KEY_PERM_READ, 0},
    {"group byte by a supplementary group", 0x00000200, 501, 1, 600, false, KEY_PERM_READ, 0},
    {"an empty group byte leaves members to other", 0x00000002, 501, 600, 0, false, KEY_PERM_READ, 0},
    {"a group byte with bits binds its members", 0x00000102, 501, 600, 0, false, KEY_PERM_READ, -EACCES},
    {"other byte", 0x00000002, 501, 1, 0, false, KEY_PERM_READ, 0},
    {"possessor bits add to the byte taken", 0x02000000, 501, 1, 0, true, KEY_PERM_READ, 0},
    {"possessor bits need possession", 0x02000000, 501, 1, 0, false, KEY_PERM_READ, -EACCES},
    {"all wanted bits must be there", 0x02000004, 501, 1, 0, true, KEY_PERM_READ | KEY_PERM_WRITE, 0},
    {"one missing bit refuses", 0x02000000, 501, 1, 0, true, KEY_PERM_READ | KEY_PERM_WRITE, -EACCES},
    {"asking for nothing always passes", 0x00000000, 501, 1, 0, false, 0, 0},
    {"a bit above the six never passes", 0xffffffff, 500, 600, 0, true, 0x40, -EACCES},
};

TEST_F(KeyPermissions, TheByteTakenFollowsOwnerGroupOtherAndPossession)
{
    key* k = key_alloc(&key_type_user, "perm", kuid_t{500}, kgid_t{600}, current_cred(), 0, 0, nullptr);
    ASSERT_FALSE(IS_ERR(k));
    for (const perm_case& c : perm_cases) {
        cred creds = initial_cred;
        creds.fsuid = kuid_t{c.fsuid};
        creds.fsgid = kgid_t{c.fsgid};
        group_info* groups = groups_alloc(c.supplementary ? 1 : 0);
        ASSERT_NE(groups, nullptr);
        if (c.supplementary)
            groups->gid[0] = kgid_t{c.supplementary};
        creds.group_info = groups;
        k->perm = c.perm;
        EXPECT_EQ(key_task_permission(make_key_handle(k, c.possessed), &creds, c.wanted), c.result) << c.what;
        groups_free(groups);
    }
    k->gid = INVALID_GID;
    k->perm = 0x00000200;
    cred creds = initial_cred;
    creds.fsuid = kuid_t{501};
    creds.fsgid = INVALID_GID;
    EXPECT_EQ(key_task_permission(make_key_handle(k, false), &creds, KEY_PERM_READ), -EACCES)
        << "a key without a group has no group byte";
    key_put(k);
}

TEST_F(KeyPermissions, ValidityFollowsTheFlagsAndTheExpiry)
{
    key* k = key_alloc(&key_type_user, "valid", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), 0, 0, nullptr);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(key_validate(k), 0);
    k->expiry = KEYS_TEST_NOW + 1;
    EXPECT_EQ(key_validate(k), 0);
    k->expiry = KEYS_TEST_NOW;
    EXPECT_EQ(key_validate(k), -EKEYEXPIRED);
    set_bit(KEY_IS_DEAD, &k->flags);
    EXPECT_EQ(key_validate(k), -EKEYREVOKED);
    set_bit(KEY_IS_INVALIDATED, &k->flags);
    EXPECT_EQ(key_validate(k), -ENOKEY) << "invalidation answers first";
    key_put(k);
}

TEST_F(KeyPermissions, APossessorOnlyKeyIsReadByItsOwnerOnlyThroughItsKeyrings)
{
    key* session = new_session();
    key_handle* h = key_create_or_update(make_key_handle(session, true), "user", "possessed", "data", 4,
                                         0x3f000000, 0);
    ASSERT_FALSE(IS_ERR(h));
    key_number_t serial = key_handle_key(h)->serial;

    key_handle* found = lookup_user_key(serial, 0, KEY_PERM_READ);
    ASSERT_FALSE(IS_ERR(found));
    EXPECT_TRUE(key_handle_possessed(found));
    key_handle_put(found);

    // In a session of its own the same owner no longer reaches the key.
    new_session();
    EXPECT_EQ(PTR_ERR(lookup_user_key(serial, 0, KEY_PERM_READ)), -EACCES);
    found = lookup_user_key(serial, 0, 0);
    ASSERT_FALSE(IS_ERR(found));
    EXPECT_FALSE(key_handle_possessed(found));
    key_handle_put(found);
    key_handle_put(h);
}

TEST_F(KeyPermissions, SpecialNumbersNameTheCallersKeyrings)
{
    EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_ID_THREAD_KEYRING, 0, 0)), -ENOKEY);
    key_handle* thread = lookup_user_key(KEY_ID_THREAD_KEYRING, KEY_FIND_CREATE, KEY_PERM_SEARCH);
    ASSERT_FALSE(IS_ERR(thread));
    EXPECT_EQ(key_handle_key(thread), current_cred()->thread_keyring);
    EXPECT_STREQ(key_handle_key(thread)->description(), "_tid");
    key_handle_put(thread);
    EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_ID_GROUP_KEYRING, 0, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(lookup_user_key(0, 0, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(lookup_user_key(-9, 0, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_ID_AUTH_KEY, 0, 0)), -ENOKEY);
    EXPECT_EQ(PTR_ERR(lookup_user_key(KEY_ID_REQUESTOR_KEYRING, 0, 0)), -ENOKEY);
    EXPECT_EQ(PTR_ERR(lookup_user_key(0x3ffffff0, 0, 0)), -ENOKEY);
}

TEST_F(KeyPermissions, ASessionLookupWithCreateLeavesTheUserSessionKeyring)
{
    // Without a session keyring, -3 installs the user session keyring ...
    key_handle* h = lookup_user_key(KEY_ID_SESSION_KEYRING, 0, KEY_PERM_SEARCH);
    ASSERT_FALSE(IS_ERR(h));
    key* user_session = key_handle_key(h);
    EXPECT_STREQ(user_session->description(), "_uid_ses.0");
    EXPECT_TRUE(key_flag(user_session, KEY_IS_USER_KEYRING));
    EXPECT_EQ(current_cred()->session_keyring, user_session);
    key_handle_put(h);
    // ... and with create a task living in it gets an anonymous session of its own.
    h = lookup_user_key(KEY_ID_SESSION_KEYRING, KEY_FIND_CREATE, KEY_PERM_SEARCH);
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_NE(key_handle_key(h), user_session);
    EXPECT_STREQ(key_handle_key(h)->description(), "_ses");
    key_handle_put(h);
}

TEST_F(KeyPermissions, EachUserGetsKeyringsNamedByItsUid)
{
    become(1003, 1003);
    key_handle* user = lookup_user_key(KEY_ID_USER_KEYRING, 0, KEY_PERM_SEARCH);
    key_handle* user_session = lookup_user_key(KEY_ID_USER_SESSION_KEYRING, 0, KEY_PERM_SEARCH);
    ASSERT_FALSE(IS_ERR(user));
    ASSERT_FALSE(IS_ERR(user_session));
    EXPECT_STREQ(key_handle_key(user)->description(), "_uid.1003");
    EXPECT_STREQ(key_handle_key(user_session)->description(), "_uid_ses.1003");
    EXPECT_EQ(key_handle_key(user)->perm, 0x1f3f0000u);
    EXPECT_EQ(key_handle_key(user)->uid.val, 1003u);
    EXPECT_FALSE(gid_valid(key_handle_key(user)->gid));
    // The user session keyring links the user keyring; both sit in the register.
    key_handle* inside = keyring_search(user_session, &key_type_keyring, "_uid.1003", false);
    ASSERT_FALSE(IS_ERR(inside));
    EXPECT_EQ(key_handle_key(inside), key_handle_key(user));
    key* reg = init_user_ns.user_keyring_register;
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(reg->description(), ".user_reg");
    EXPECT_EQ(reg->perm, 0x0c030000u);
    // Asked again, the same keyrings.
    key_handle* again = lookup_user_key(KEY_ID_USER_KEYRING, 0, KEY_PERM_SEARCH);
    EXPECT_EQ(key_handle_key(again), key_handle_key(user));
    for (key_handle* x : {user, user_session, inside, again})
        key_handle_put(x);
}

}  // namespace
}  // namespace varnu
