// Identifier sets through msgget and msgctl: identifiers join the index with the set's
// sequence number, the cyclic allocation moves the sequence on when it wraps so stale
// identifiers fail, the get operation's key and flag rules, the permission and owner tests,
// and the kind's limit.
#include "ipc_fixture.h"

namespace varnu::ipc_test {

namespace {

long stat_queue(long id, msg_queue_status* st) { return msg_ctl(int(id), IPC_STAT_PLAIN, st, IPC_NEW_LAYOUT); }

// Makes and removes queues until one takes index 0 again; its identifier.
long wrap_to_index_zero(int cycle)
{
    long id = -1;
    for (int i = 0; i <= cycle; i++) {
        id = sys_msgget(IPC_PRIVATE, 0600);
        if (id < 0 || ipc_index_of(int(id)) == 0)
            return id;
        EXPECT_EQ(sys_msgctl(int(id), IPC_RMID, nullptr), 0);
    }
    return -1;
}

}  // namespace

TEST_F(IpcTest, AWrappedIndexGetsTheNextSequenceNumber)
{
    EXPECT_EQ(sys_msgget(IPC_PRIVATE, 0600), 0);
    ASSERT_EQ(sys_msgctl(0, IPC_RMID, nullptr), 0);
    // The next allocation carries on after the last index instead of reusing it at once.
    long next = sys_msgget(IPC_PRIVATE, 0600);
    EXPECT_EQ(next, 1);
    ASSERT_EQ(sys_msgctl(int(next), IPC_RMID, nullptr), 0);
    long again = wrap_to_index_zero(64);
    EXPECT_EQ(again, 1 << 15);
    msg_queue_status st;
    EXPECT_EQ(stat_queue(0, &st), -EINVAL) << "the stale identifier reached the new queue";
    EXPECT_EQ(stat_queue(again, &st), 0);
    // The by-index command looks at the index only, and answers with the identifier.
    EXPECT_EQ(msg_ctl(0, MSG_STAT_BY_INDEX, &st, IPC_NEW_LAYOUT), again);
    EXPECT_EQ(st.perm.seq, 1u);
}

TEST_F(IpcTest, TheExtendedLimitShiftsTheSequenceNumber)
{
    // What "ipcmni_extend" sets at boot, for a namespace made afterwards.
    TearDown();
    ipc_index_limit = IPC_INDEX_LIMIT_EXTENDED;
    ipc_seq_shift = 24;
    ipc_index_min_cycle = 4096;
    SetUp();
    EXPECT_EQ(wrap_to_index_zero(0), 0);
    ASSERT_EQ(sys_msgctl(0, IPC_RMID, nullptr), 0);
    EXPECT_EQ(wrap_to_index_zero(4096), 1 << 24);
    // The identifier of index 5 with the wrong sequence part is refused.
    msg_queue_status st;
    EXPECT_EQ(stat_queue((2 << 24) + 0, &st), -EINVAL);
}

TEST_F(IpcTest, KeysFlagsAndLimits)
{
    EXPECT_EQ(sys_msgget(0x10, 0600), -ENOENT);
    long a = sys_msgget(0x10, IPC_CREAT | 0600);
    ASSERT_GE(a, 0);
    EXPECT_EQ(sys_msgget(0x10, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    EXPECT_EQ(sys_msgget(0x10, IPC_CREAT | 0600), a);
    // A requested mode of 0 asks for nothing: it passes whoever asks.
    EXPECT_EQ(sys_msgget(0x10, 0), a);
    // IPC_PRIVATE never finds, and IPC_EXCL does not stop it.
    long b = sys_msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(b, 0);
    EXPECT_NE(b, a);
    ns.msg_ctlmni = 3;
    long c = sys_msgget(0x11, IPC_CREAT | 0644);
    ASSERT_GE(c, 0);
    EXPECT_EQ(sys_msgget(0x12, IPC_CREAT | 0600), -ENOSPC);
    // The highest index in use is what the usage query answers.
    msg_limits_record lim;
    EXPECT_EQ(msg_ctl(0, MSG_QUERY_USAGE, &lim, IPC_NEW_LAYOUT), 2);
    EXPECT_EQ(lim.pool, 3);
    ASSERT_EQ(sys_msgctl(int(c), IPC_RMID, nullptr), 0);
    EXPECT_EQ(msg_ctl(0, MSG_QUERY_USAGE, &lim, IPC_NEW_LAYOUT), 1);
    // The key is free again.
    EXPECT_EQ(sys_msgget(0x11, 0), -ENOENT);
}

TEST_F(IpcTest, PermissionBitsAndTheOwnerTest)
{
    long a = sys_msgget(0x20, IPC_CREAT | 0604);
    ASSERT_GE(a, 0);
    msg_queue_status st;
    {
        // Another user, no capabilities: the "other" bits decide, and it is not the owner.
        host::cred_scope creds;
        creds.playing.euid = creds.playing.fsuid = {1000};
        creds.playing.egid = creds.playing.fsgid = {1000};
        creds.unprivileged();
        EXPECT_EQ(sys_msgget(0x20, 0400), a);
        EXPECT_EQ(sys_msgget(0x20, 0200), -EACCES);
        EXPECT_EQ(stat_queue(a, &st), 0);
        EXPECT_EQ(sys_msgctl(int(a), IPC_RMID, nullptr), -EPERM);
        // The owner's bits apply to the owner, even without capabilities.
        creds.playing.euid = {0};
        EXPECT_EQ(sys_msgget(0x20, 0600), a);
        // The group's bits to a member of the creator's group.
        creds.playing.euid = {1000};
        creds.playing.fsgid = {0};
        EXPECT_EQ(sys_msgget(0x20, 0040), -EACCES);
    }
    // IPC_SET changes owner and permission bits; a uid that maps to nothing is refused.
    ASSERT_EQ(stat_queue(a, &st), 0);
    st.perm.uid = 1000;
    st.perm.mode = 0640;
    ASSERT_EQ(sys_msgctl(int(a), IPC_SET, &st), 0);
    ASSERT_EQ(stat_queue(a, &st), 0);
    EXPECT_EQ(st.perm.uid, 1000u);
    EXPECT_EQ(st.perm.cuid, 0u);
    EXPECT_EQ(st.perm.mode, 0640u);
    st.perm.uid = 0xffffffffu;
    EXPECT_EQ(sys_msgctl(int(a), IPC_SET, &st), -EINVAL);
    ASSERT_EQ(stat_queue(a, &st), 0);
    EXPECT_EQ(st.perm.uid, 1000u);
}

}  // namespace varnu::ipc_test
