// System V message queues without waiting: which message each receive mode takes, messages
// longer than one page in their segments (and faults while copying them), the byte limit
// counting messages, the old record layout's clamped fields, and the errors of the calls.
#include <host_uaccess.h>
#include <varnu/err.h>

#include "ipc_fixture.h"

namespace varnu::ipc_test {

namespace {

struct msgbuf {
    s32 type;
    char text[12000];
};

long send(long id, s32 type, const char* text, int flags = IPC_NOWAIT)
{
    static msgbuf m;
    m.type = type;
    size_t n = strlen(text);
    memcpy(m.text, text, n);
    return sys_msgsnd(int(id), &m, n, flags);
}

// The text received, or "error N".
std::string receive(long id, long type, int flags = 0, size_t size = 64)
{
    static msgbuf m;
    long r = sys_msgrcv(int(id), &m, size, type, flags | IPC_NOWAIT);
    if (r < 0)
        return "error " + std::to_string(r);
    return std::string(m.text, size_t(r));
}

}  // namespace

TEST_F(IpcTest, ReceiveModesChooseTheMessage)
{
    struct {
        const char* what;
        long type;
        int flags;
        const char* want;
    } cases[] = {
        {"the oldest of the lowest type up to 5", -5, 0, "b"},
        {"a type other than 7", 7, MSG_TYPE_NOT_EQUAL, "b"},
        {"exactly type 5", 5, 0, "c"},
        {"no message of type 4", 4, 0, "error -42"},
        {"any type: the oldest", 0, 0, "a"},
        // The most negative type cannot be negated: it matches every type.
        {"type 0x80000000", long(s32(0x80000000)), 0, "b"},
        {"up to type 2: none", -2, 0, "error -42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        long q = sys_msgget(IPC_PRIVATE, 0600);
        ASSERT_GE(q, 0);
        for (auto [type, text] : {std::pair{7, "a"}, {3, "b"}, {5, "c"}, {3, "d"}})
            ASSERT_EQ(send(q, type, text), 0);
        EXPECT_EQ(receive(q, c.type, c.flags), c.want);
        ASSERT_EQ(sys_msgctl(int(q), IPC_RMID, nullptr), 0);
    }
    // Type 1 is the lowest there is: the search takes the first one it meets.
    long q = sys_msgget(IPC_PRIVATE, 0600);
    for (auto [type, text] : {std::pair{2, "two"}, {1, "one"}, {1, "one again"}})
        ASSERT_EQ(send(q, type, text), 0);
    EXPECT_EQ(receive(q, -1000), "one");
    EXPECT_EQ(receive(q, long(s32(0x80000000))), "one again");
    // A type below 1 cannot be sent.
    EXPECT_EQ(send(q, 0, "x"), -EINVAL);
    EXPECT_EQ(send(q, -1, "x"), -EINVAL);
}

TEST_F(IpcTest, ALongMessageGoesInPageSizedSegments)
{
    static char text[10000], back[10000];
    for (size_t i = 0; i < sizeof(text); i++)
        text[i] = char(i * 13 + i / 4096);
    ipc_message* m = ipc_message_load(text, sizeof(text));
    ASSERT_FALSE(IS_ERR(m));
    // 4072 + 4092 + 1836 bytes.
    ASSERT_NE(m->next, nullptr);
    ASSERT_NE(m->next->next, nullptr);
    EXPECT_EQ(m->next->next->next, nullptr);
    EXPECT_EQ(memcmp(m->text, text, 4072), 0);
    EXPECT_EQ(memcmp(m->next->text, text + 4072, 4092), 0);
    EXPECT_EQ(memcmp(m->next->next->text, text + 8164, 1836), 0);
    ASSERT_EQ(ipc_message_store(back, m, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, text, sizeof(back)), 0);
    {
        // A copy out stops at the first fault.
        host::fault_window fault(back + 5000, 10);
        EXPECT_EQ(ipc_message_store(back, m, sizeof(back)), -1);
    }
    ipc_message_free(m);
    {
        // A fault in the second segment's text frees what was built.
        host::fault_window fault(text + 4100, 1);
        EXPECT_EQ(PTR_ERR(ipc_message_load(text, sizeof(text))), -EFAULT);
    }
    host::alloc_fail_after = 2;
    EXPECT_EQ(PTR_ERR(ipc_message_load(text, sizeof(text))), -ENOMEM);
    host::alloc_fail_after = -1;

    // Through the calls: msgmax bounds the size.
    long q = sys_msgget(IPC_PRIVATE, 0600);
    static msgbuf mb;
    mb.type = 4;
    memcpy(mb.text, text, sizeof(text));
    EXPECT_EQ(sys_msgsnd(int(q), &mb, sizeof(text), IPC_NOWAIT), -EINVAL);
    ns.msg_ctlmax = 12000;
    ASSERT_EQ(sys_msgsnd(int(q), &mb, sizeof(text), IPC_NOWAIT), 0);
    memset(&mb, 0, sizeof(mb));
    EXPECT_EQ(sys_msgrcv(int(q), &mb, sizeof(mb.text), 0, IPC_NOWAIT), 10000);
    EXPECT_EQ(mb.type, 4);
    EXPECT_EQ(memcmp(mb.text, text, sizeof(text)), 0);
}

TEST_F(IpcTest, TheByteLimitAlsoCountsMessages)
{
    long q = sys_msgget(IPC_PRIVATE, 0600);
    msg_queue_status st;
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    EXPECT_EQ(st.qbytes, 16384u);
    st.qbytes = 3;
    ASSERT_EQ(sys_msgctl(int(q), IPC_SET, &st), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(send(q, 1, ""), 0);
    EXPECT_EQ(send(q, 1, ""), -EAGAIN);
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    EXPECT_EQ(st.qnum, 3u);
    EXPECT_EQ(st.cbytes, 0u);
    // Bytes and messages are bounded each on their own: three bytes fit beside two messages,
    // but then neither one message more nor one byte more does.
    EXPECT_EQ(receive(q, 0), "");
    EXPECT_EQ(send(q, 1, "abc"), 0);
    EXPECT_EQ(send(q, 1, ""), -EAGAIN);
    EXPECT_EQ(receive(q, 0), "");
    EXPECT_EQ(send(q, 1, "x"), -EAGAIN);
    // Raising the limit above msgmnb needs CAP_SYS_RESOURCE; a refusal changes nothing.
    {
        host::cred_scope creds;
        creds.unprivileged();
        st.qbytes = 20000;
        EXPECT_EQ(sys_msgctl(int(q), IPC_SET, &st), -EPERM);
    }
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    EXPECT_EQ(st.qbytes, 3u);
}

TEST_F(IpcTest, TheOldLayoutClampsItsShortFields)
{
    long q = sys_msgget(0x99, IPC_CREAT | 0640);
    msg_queue_status st;
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    st.qbytes = 100000;
    ASSERT_EQ(sys_msgctl(int(q), IPC_SET, &st), 0);
    static msgbuf m;
    m.type = 1;
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(sys_msgsnd(int(q), &m, 8000, IPC_NOWAIT), 0);
    msg_queue_status_old old;
    memset(&old, 0xee, sizeof(old));
    ASSERT_EQ(msg_ctl(int(q), IPC_STAT_PLAIN, &old, 0), 0);
    EXPECT_EQ(old.perm.key, 0x99);
    EXPECT_EQ(old.perm.mode, 0640u);
    EXPECT_EQ(old.perm.pad, 0);
    EXPECT_EQ(old.first, 0u);
    EXPECT_EQ(old.last, 0u);
    EXPECT_EQ(old.cbytes, 72000u);
    EXPECT_EQ(old.cbytes16, 65535);
    EXPECT_EQ(old.qnum16, 9);
    EXPECT_EQ(old.qbytes, 100000u);
    EXPECT_EQ(old.qbytes16, 65535);
    EXPECT_EQ(old.pad, 0);
    // IPC_SET in the old layout takes the 16-bit byte limit, or the 32-bit one when it is 0.
    old.qbytes16 = 500;
    ASSERT_EQ(msg_ctl(int(q), IPC_SET, &old, 0), 0);
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    EXPECT_EQ(st.qbytes, 500u);
    old.qbytes16 = 0;
    old.qbytes = 90000;
    ASSERT_EQ(msg_ctl(int(q), IPC_SET, &old, 0), 0);
    ASSERT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN, &st), 0);
    EXPECT_EQ(st.qbytes, 90000u);
    // The direct call takes the command as it is: with the layout bit it is no command.
    EXPECT_EQ(sys_msgctl(int(q), IPC_STAT_PLAIN | IPC_NEW_LAYOUT, &st), -EINVAL);
    EXPECT_EQ(msg_ctl(int(q), IPC_STAT_PLAIN, &st, 0x200), -EINVAL);
}

TEST_F(IpcTest, ErrorsOfSendAndReceive)
{
    long q = sys_msgget(IPC_PRIVATE, 0600);
    static msgbuf m;
    m.type = 1;
    struct {
        const char* what;
        long result;
        long want;
    } cases[] = {
        {"a negative identifier", sys_msgsnd(-1, &m, 1, IPC_NOWAIT), -EINVAL},
        {"more than msgmax", sys_msgsnd(int(q), &m, 8193, IPC_NOWAIT), -EINVAL},
        {"an identifier of nothing", sys_msgsnd(int(q) + 1, &m, 1, IPC_NOWAIT), -EINVAL},
        {"an empty queue", sys_msgrcv(int(q), &m, 10, 0, IPC_NOWAIT), -ENOMSG},
        {"a negative size", sys_msgrcv(int(q), &m, size_t(-1), 0, IPC_NOWAIT), -EINVAL},
        {"copying without IPC_NOWAIT", sys_msgrcv(int(q), &m, 10, 0, MSG_PEEK_COPY), -EINVAL},
        {"copying with MSG_TYPE_NOT_EQUAL", sys_msgrcv(int(q), &m, 10, 1, MSG_PEEK_COPY | IPC_NOWAIT | MSG_TYPE_NOT_EQUAL), -EINVAL},
        {"copying", sys_msgrcv(int(q), &m, 10, 0, MSG_PEEK_COPY | IPC_NOWAIT), -ENOSYS},
        {"an unknown command", sys_msgctl(int(q), 4, &m), -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.want) << c.what;
    // A buffer too short: E2BIG, and the message stays; MSG_NOERROR cuts it.
    ASSERT_EQ(send(q, 2, "0123456789"), 0);
    EXPECT_EQ(receive(q, 0, 0, 4), "error -7");
    EXPECT_EQ(receive(q, 0, MSG_NOERROR, 4), "0123");
    EXPECT_EQ(receive(q, 0), "error -42");
    // The type word of the buffer is read before anything else.
    {
        host::fault_window fault(&m, 4);
        EXPECT_EQ(sys_msgsnd(int(q), &m, 1, IPC_NOWAIT), -EFAULT);
    }
    // Removal takes the queued messages with it.
    ASSERT_EQ(send(q, 1, "left"), 0);
    ASSERT_EQ(sys_msgctl(int(q), IPC_RMID, nullptr), 0);
    EXPECT_EQ(atomic_read(&ns.msg_hdrs), 0);
    EXPECT_EQ(atomic_read(&ns.msg_bytes), 0);
}

}  // namespace varnu::ipc_test
