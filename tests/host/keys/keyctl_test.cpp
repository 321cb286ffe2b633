// The key system calls as user space calls them (user addresses are host addresses here):
// argument limits, the operation table's plain answers, describe and read with short
// buffers, and what the kept flag refuses.
#include "keys_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host_uaccess.h"

namespace varnu {
namespace {

using KeyCalls = KeysTest;

// Unused arguments default to 0, so a case passes only what its operation reads.
long ctl(int op, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    return key_control_syscall(op, a2, a3, a4, a5);
}
// Turns a host pointer into the plain number that a system call argument is.
template <typename T>
unsigned long arg(T* p)
{
    return reinterpret_cast<unsigned long>(p);
}

long add(const char* type, const char* desc, const void* data, size_t len, key_number_t ring = KEY_ID_SESSION_KEYRING)
{
    return key_add_syscall(type, desc, data, len, ring);
}

TEST_F(KeyCalls, AddKeyChecksTypeDescriptionAndLength)
{
    // The buffer is as long as the longest length tried, so a refusal comes from a limit and not
    // from reading past the end.
    std::vector<char> big(1048576, 'x');
    struct add_case {
        const char* what;
        const char* type;
        const char* desc;
        size_t len;
        long result;  // 1: a serial
    };
    // The two lengths meet different limits: 1048576 is over the call's own, while 1048575 passes
    // that and is refused by the user type, which takes up to 32767. For type names the bound is
    // 32 bytes with the terminator, so 31 characters get as far as the lookup and 32 do not.
    const add_case cases[] = {
        {"too long a payload", "user", "big", 1048576, -EINVAL},
        {"the user type's own limit", "user", "big", 1048575, -EINVAL},
        {"a keyring named with a dot", "keyring", ".x", 0, -EPERM},
        {"a user key named with a dot", "user", ".x", 4, 1},
        {"an empty type name", "", "d", 4, -EINVAL},
        {"a type name of 32 characters", "0123456789abcdef0123456789abcdef", "d", 4, -EINVAL},
        {"a type name of 31 characters", "0123456789abcdef0123456789abcde", "d", 4, -ENODEV},
        {"a type name with a dot", ".request_key_auth", "d", 4, -EPERM},
        {"an unknown type", "nosuch", "d", 4, -ENODEV},
        {"a user key without a description", "user", nullptr, 4, -EINVAL},
        {"an empty description is none", "user", "", 4, -EINVAL},
    };
    for (const add_case& c : cases) {
        long r = add(c.type, c.desc, big.data(), c.len);
        // Serials are drawn at random, so success is checked only as a positive number.
        if (c.result == 1)
            EXPECT_GT(r, 0) << c.what;
        else
            EXPECT_EQ(r, c.result) << c.what;
    }
    EXPECT_EQ(key_request_syscall("nosuch", "d", nullptr, 0), -ENOKEY) << "request_key finds no such type";
    {
        char desc[] = "faulting";
        // Access to these bytes fails while the object lives, and the block limits that to the one
        // call.
        host::fault_window fault(desc, sizeof(desc));
        EXPECT_EQ(add("user", desc, "v", 1), -EFAULT);
    }
}

TEST_F(KeyCalls, DescribeGivesTheWholeLengthAndCopiesOnlyWhenItFits)
{
    long serial = add("user", "described", "v", 1);
    ASSERT_GT(serial, 0);
    // The fields are type, owner, group, permissions in hex and description. That is 27
    // characters, so the total with the terminator is 28.
    const std::string want = "user;0;0;3f010000;described";
    long total = long(want.size()) + 1;
    std::string buf(total, '#');
    // A length of 27 is one short; the answer is still 28, which tells the caller how large a
    // buffer to bring.
    EXPECT_EQ(ctl(KEY_OP_DESCRIBE, serial, arg(buf.data()), total - 1), total);
    EXPECT_EQ(buf, std::string(total, '#')) << "one byte short: nothing copied";
    EXPECT_EQ(ctl(KEY_OP_DESCRIBE, serial, arg(buf.data()), total), total);
    EXPECT_EQ(std::string(buf.c_str()), want);
    // A null buffer of length 0 is the way to ask for the size alone.
    EXPECT_EQ(ctl(KEY_OP_DESCRIBE, serial, 0, 0), total);
}

TEST_F(KeyCalls, ReadCopiesWhatFitsAndANegativeKeyGivesItsError)
{
    long serial = add("user", "readable", "0123456789", 10);
    ASSERT_GT(serial, 0);
    char buf[16] = {};
    EXPECT_EQ(ctl(KEY_OP_READ, serial, arg(buf), 4), 10) << "too small: the length, nothing copied";
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(ctl(KEY_OP_READ, serial, arg(buf), sizeof(buf)), 10);
    // A read adds no terminator, so the string is built with an explicit length.
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(ctl(KEY_OP_READ, serial, 0, 0), 10);

    long logon = add("logon", "svc:secret", "pw", 2);
    ASSERT_GT(logon, 0);
    EXPECT_EQ(ctl(KEY_OP_READ, logon, arg(buf), sizeof(buf)), -EOPNOTSUPP) << "even for its owner";

    // The lookup takes a reference, which is put after the check. The key is revoked directly
    // because only the answer of the read matters here.
    key* k = key_find_by_serial(key_number_t(serial));
    key_revoke(k);
    EXPECT_EQ(ctl(KEY_OP_READ, serial, arg(buf), sizeof(buf)), -EKEYREVOKED);
    key_put(k);

    // A negative key, as rejection leaves it.
    key* pending = key_alloc(&key_type_user, "pending", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
                             0x3f010000, 0, nullptr);
    // Rejection also links the key into the session keyring, so the caller possesses it and the
    // read gets as far as the stored error.
    ASSERT_EQ(key_reject_and_link(pending, 60, ENOKEY, current_cred()->session_keyring, nullptr), 0);
    EXPECT_EQ(ctl(KEY_OP_READ, pending->serial, arg(buf), sizeof(buf)), -ENOKEY);
    key_put(pending);
    // Here -ENOKEY has another cause: no key has this serial.
    EXPECT_EQ(ctl(KEY_OP_READ, 0x3ffffff0, arg(buf), sizeof(buf)), -ENOKEY);
}

TEST_F(KeyCalls, AFaultInTheCallersBufferIsAnError)
{
    long serial = add("user", "faulting", "0123456789", 10);
    ASSERT_GT(serial, 0);
    char buf[32];
    // The window opens only after the key exists. Both results fit into 32 bytes, 10 for the
    // payload and 27 for the description, so the calls really try to copy and do not stop at a
    // short buffer.
    host::fault_window fault(buf, sizeof(buf));
    EXPECT_EQ(ctl(KEY_OP_READ, serial, arg(buf), sizeof(buf)), -EFAULT);
    EXPECT_EQ(ctl(KEY_OP_DESCRIBE, serial, arg(buf), sizeof(buf)), -EFAULT);
    EXPECT_EQ(ctl(KEY_OP_CAPABILITIES, arg(buf), sizeof(buf)), -EFAULT);
    // This call and the next one fault in the other direction, when the kernel reads the payload
    // or the keyring's name from the caller.
    EXPECT_EQ(ctl(KEY_OP_UPDATE, serial, arg(buf), 4), -EFAULT);
    EXPECT_EQ(ctl(KEY_OP_JOIN_SESSION, arg(buf)), -EFAULT);
}

TEST_F(KeyCalls, AKeyringReadsAsItsSerials)
{
    long ring = add("keyring", "listed", nullptr, 0);
    ASSERT_GT(ring, 0);
    long a = add("user", "a", "1", 1, key_number_t(ring));
    long b = add("user", "b", "2", 1, key_number_t(ring));
    long c = add("user", "c", "3", 1, key_number_t(ring));
    ASSERT_GT(c, 0);
    u32 serials[4] = {};
    // Serials are 4 bytes each, so a length of 6 is refused as no multiple of 4.
    EXPECT_EQ(ctl(KEY_OP_READ, ring, arg(serials), 6), -EINVAL);
    // The buffer has room for one serial, but three need 12 bytes, and the call does not hand out
    // part of the list.
    EXPECT_EQ(ctl(KEY_OP_READ, ring, arg(serials), 4), 12) << "larger than the buffer: nothing copied";
    EXPECT_EQ(serials[0], 0u);
    EXPECT_EQ(ctl(KEY_OP_READ, ring, arg(serials), sizeof(serials)), 12);
    std::vector<long> got = {long(serials[0]), long(serials[1]), long(serials[2])};
    // A keyring lists its keys in the order of its internal tree and not as they were added, so
    // both sides are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<long> want = {a, b, c};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(KeyCalls, TheOperationTableAnswersItsFixedCases)
{
    unsigned char caps[8];
    memset(caps, 0x55, sizeof(caps));
    // The answer is the number of capability bytes there are. A larger buffer is filled up with
    // zeros, which the 0x55 pattern makes visible.
    EXPECT_EQ(ctl(KEY_OP_CAPABILITIES, arg(caps), sizeof(caps)), 2);
    const unsigned char want[8] = {0xe1, 0x03, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(caps, want, sizeof(want)), 0);
    memset(caps, 0x55, sizeof(caps));
    // With room for one byte the answer is still 2, and the byte after the buffer keeps its
    // pattern.
    EXPECT_EQ(ctl(KEY_OP_CAPABILITIES, arg(caps), 1), 2);
    EXPECT_EQ(caps[0], 0xe1);
    EXPECT_EQ(caps[1], 0x55);

    for (int op : {22, 23, 25, 26, 27, 28, 32, 1000, -1})
        EXPECT_EQ(ctl(op), -EOPNOTSUPP) << op;
    // The third argument is checked first: 1 is invalid, and only with 0 does the call get as far
    // as saying that the operation is not supported.
    EXPECT_EQ(ctl(24, 0, 1), -EINVAL);
    EXPECT_EQ(ctl(24, 0, 0), -EOPNOTSUPP);

    // The call returns the setting that was in force before, and this value reads it without a
    // change. The cast keeps the upper half of the argument zero, where a negative int would be
    // extended to 64 bits.
    EXPECT_EQ(ctl(KEY_OP_SET_REQUEST_DEST, unsigned(KEY_DEST_NO_CHANGE)), KEY_DEST_DEFAULT);
    EXPECT_EQ(ctl(KEY_OP_SET_REQUEST_DEST, KEY_DEST_GROUP_KEYRING), -EINVAL);
    EXPECT_EQ(ctl(KEY_OP_SET_REQUEST_DEST, 8), -EINVAL);
    // The old setting comes back here, so the new one shows only in the query two steps below.
    EXPECT_EQ(ctl(KEY_OP_SET_REQUEST_DEST, KEY_DEST_THREAD_KEYRING), KEY_DEST_DEFAULT);
    EXPECT_NE(current_cred()->thread_keyring, nullptr) << "setting 1 installs a thread keyring";
    EXPECT_EQ(ctl(KEY_OP_SET_REQUEST_DEST, unsigned(KEY_DEST_NO_CHANGE)), KEY_DEST_THREAD_KEYRING);

    long serial = add("user", "perms", "v", 1);
    // Each byte of the mask may use the bits of 0x3f; the 0x40 in the lowest byte is outside them.
    EXPECT_EQ(ctl(KEY_OP_SET_PERM, serial, 0x3f3f3f40), -EINVAL);
    EXPECT_EQ(ctl(KEY_OP_SET_PERM, serial, 0x3f3f0000), 0);
    // Rejection checks its error before anything else.
    EXPECT_EQ(ctl(KEY_OP_REJECT, serial, 1, 516, 0), -EINVAL);
    EXPECT_EQ(ctl(KEY_OP_REJECT, serial, 1, 0, 0), -EINVAL);
    // 515 is the largest error accepted, so the call goes on to the next check and fails there.
    EXPECT_EQ(ctl(KEY_OP_REJECT, serial, 1, 515, 0), -EPERM) << "a good error, but no authority";
    // The length is refused before authority is looked at, or the answer would be -EPERM as for
    // the rejection above.
    EXPECT_EQ(ctl(KEY_OP_INSTANTIATE, serial, 0, 1048576, 0), -EINVAL);
    EXPECT_EQ(ctl(KEY_OP_ASSUME_AUTHORITY, unsigned(-1)), -EINVAL);
    EXPECT_EQ(ctl(KEY_OP_ASSUME_AUTHORITY, 0), 0);
    // Authority comes from a request in progress for this key, and there is none.
    EXPECT_EQ(ctl(KEY_OP_ASSUME_AUTHORITY, serial), -ENOKEY);
    EXPECT_EQ(ctl(KEY_OP_MOVE, serial, KEY_ID_SESSION_KEYRING, KEY_ID_SESSION_KEYRING, 2), -EINVAL);
    // The length is checked before the buffer is touched; the null pointer would otherwise give
    // -EFAULT.
    EXPECT_EQ(ctl(KEY_OP_UPDATE, serial, 0, 4097), -EINVAL);
}

TEST_F(KeyCalls, KeptKeysRefuseRevocationTimeoutsAndUnlinkFromAKeptKeyring)
{
    long ring = add("keyring", "keeper", nullptr, 0);
    long serial = add("user", "kept", "v", 1, key_number_t(ring));
    ASSERT_GT(serial, 0);
    key* kr = key_find_by_serial(key_number_t(ring));
    key* k = key_find_by_serial(key_number_t(serial));
    // The test sets the flag directly on both keys, because the next steps need the keyring and
    // its member kept at the same time.
    set_bit(KEY_IS_KEPT, &kr->flags);
    set_bit(KEY_IS_KEPT, &k->flags);
    EXPECT_EQ(ctl(KEY_OP_REVOKE, serial), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_SET_TIMEOUT, serial, 10), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_INVALIDATE, serial), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_CLEAR, ring), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_UNLINK, serial, ring), -EPERM);
    // An unlink is refused only when key and keyring are both kept: with the key's flag gone it
    // succeeds, although the keyring still has its own.
    clear_bit(KEY_IS_KEPT, &k->flags);
    EXPECT_EQ(ctl(KEY_OP_UNLINK, serial, ring), 0);
    // A key instantiated into a kept keyring is kept too.
    long next = add("user", "inherits", "v", 1, key_number_t(ring));
    key* n = key_find_by_serial(key_number_t(next));
    EXPECT_TRUE(key_flag(n, KEY_IS_KEPT));
    clear_bit(KEY_IS_KEPT, &kr->flags);
    clear_bit(KEY_IS_KEPT, &n->flags);
    for (key* x : {kr, k, n})
        key_put(x);
}

TEST_F(KeyCalls, ARestrictedKeyringTakesNoNewLinks)
{
    long ring = add("keyring", "restricted", nullptr, 0);
    long outside = add("user", "outside", "v", 1);
    ASSERT_GT(outside, 0);
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, arg("user"), 0), -EINVAL) << "a type needs a text";
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, 0, arg("text")), -EINVAL) << "a text needs a type";
    // The type is looked up first, so a known type without restrictions gives -ENOENT and an
    // unknown one -ENOKEY.
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, arg("user"), arg("text")), -ENOENT)
        << "no built-in type offers restrictions";
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, arg("nosuch"), arg("text")), -ENOKEY);
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, 0, 0), 0);
    // A keyring takes a restriction once; even the same one again is refused.
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, ring, 0, 0), -EEXIST);
    // Adding a new key and linking an existing one both end in a new link, so the restriction
    // stops both.
    EXPECT_EQ(add("user", "inside", "v", 1, key_number_t(ring)), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_LINK, outside, ring), -EPERM);
    EXPECT_EQ(ctl(KEY_OP_RESTRICT_KEYRING, outside, 0, 0), -ENOTDIR);
}

TEST_F(KeyCalls, AChangeOfOwnerMovesTheQuotaCharge)
{
    long serial = add("user", "given away", "12345", 5);
    ASSERT_GT(serial, 0);
    key* k = key_find_by_serial(key_number_t(serial));
    // The charge is 16 bytes: 10 for the description, 1 for its terminator and 5 of payload. It is
    // saved first, to show that the same amount arrives at the new owner.
    unsigned charged = k->quotalen;
    // An id of -1 means leave it alone, so only the owner changes.
    EXPECT_EQ(ctl(KEY_OP_CHOWN, serial, 2000, unsigned(-1)), 0);
    EXPECT_EQ(k->uid.val, 2000u);
    key_user_quota* q = quota_of(2000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->qnkeys, 1);
    EXPECT_EQ(q->qnbytes, charged);
    // The key is instantiated, so the count of instantiated keys has to move along with the total.
    EXPECT_EQ(atomic_read(&q->nikeys), 1);
    EXPECT_EQ(ctl(KEY_OP_CHOWN, serial, unsigned(-1), unsigned(-1)), 0);

    // A new owner at its limit cannot take it.
    key_setting_maxkeys = 1;
    long other = add("user", "second", "v", 1);
    EXPECT_EQ(ctl(KEY_OP_CHOWN, other, 2000, unsigned(-1)), -EDQUOT);
    key_put(k);
}

TEST_F(KeyCalls, TheUserKeyringOfAnotherUidIsMadeOnDemand)
{
    become(1004, 1004);
    long serial = ctl(KEY_OP_GET_KEYRING_ID, unsigned(KEY_ID_USER_KEYRING), 0);
    ASSERT_GT(serial, 0);
    char buf[64] = {};
    ASSERT_GT(ctl(KEY_OP_DESCRIBE, serial, arg(buf), sizeof(buf)), 0);
    // The group is shown as 65534 and not as the caller's 1004, so it does not come from the
    // caller.
    EXPECT_STREQ(buf, "keyring;1004;65534;1f3f0000;_uid.1004");
    // The second call finds the keyring made by the first and does not create another.
    EXPECT_EQ(ctl(KEY_OP_GET_KEYRING_ID, unsigned(KEY_ID_USER_KEYRING), 0), serial);
}

TEST_F(KeyCalls, SearchLinksTheFoundKeyAndReportsAMissOnlyAsNoKey)
{
    // The target sits one level down, in a keyring inside the searched one, so the search has to
    // descend to find it.
    long ring = add("keyring", "searched", nullptr, 0);
    long inner = add("keyring", "inner", nullptr, 0, key_number_t(ring));
    long serial = add("user", "target", "v", 1, key_number_t(inner));
    long dest = add("keyring", "dest", nullptr, 0);
    ASSERT_GT(serial, 0);
    EXPECT_EQ(ctl(KEY_OP_SEARCH, ring, arg("user"), arg("target"), dest), serial);
    EXPECT_EQ(ctl(KEY_OP_SEARCH, dest, arg("user"), arg("target"), 0), serial) << "linked into dest";
    EXPECT_EQ(ctl(KEY_OP_SEARCH, ring, arg("user"), arg("nothing"), 0), -ENOKEY);
    EXPECT_EQ(ctl(KEY_OP_SEARCH, ring, arg("nosuch"), arg("target"), 0), -ENOKEY);
    // A keyring linked into itself would form a loop that a descending search could never leave.
    EXPECT_EQ(ctl(KEY_OP_LINK, ring, ring), -EDEADLK);
}

}  // namespace
}  // namespace varnu
