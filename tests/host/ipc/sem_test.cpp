// System V semaphores without waiting: the two paths of an operation array (all checks
// first, or one by one with the changes undone), value and adjustment ranges, the undo
// adjustments at exit and what SETVAL does to them, and the control commands' records and
// errors.
#include "ipc_fixture.h"

#include <host_waits.h>
#include <varnu/time64.h>

#include <vector>

namespace varnu::ipc_test {

namespace {

long semop(long id, std::initializer_list<sem_op_record> ops)
{
    sem_op_record buf[8];
    unsigned n = 0;
    for (const sem_op_record& op : ops)
        buf[n++] = op;
    return sem_operate(int(id), buf, n, nullptr);
}

long value(long id, int num) { return sys_semctl(int(id), num, SEM_GETVAL, 0); }

constexpr s16 NOWAIT = IPC_NOWAIT;
constexpr s16 UNDO = SEM_UNDO;

}  // namespace

TEST_F(IpcTest, OperationsAreAllOrNothingOnBothPaths)
{
    long id = sys_semget(IPC_PRIVATE, 33, 0600);
    ASSERT_GE(id, 0);
    // No semaphore twice: every operation is checked before any is applied.
    EXPECT_EQ(semop(id, {{0, 1, 0}, {1, -1, NOWAIT}}), -EAGAIN);
    EXPECT_EQ(value(id, 0), 0);
    // Semaphores 0 and 32 share a bit of the duplicate mask: applied one by one, the change
    // to 0 undone when 32 blocks.
    EXPECT_EQ(semop(id, {{0, 1, 0}, {32, -1, NOWAIT}}), -EAGAIN);
    EXPECT_EQ(value(id, 0), 0);
    EXPECT_EQ(semop(id, {{0, 2, 0}, {32, 1, 0}}), 0);
    EXPECT_EQ(value(id, 0), 2);
    EXPECT_EQ(value(id, 32), 1);
    // One semaphore twice: +1 then -1 from 0 succeeds, -1 then +1 blocks.
    EXPECT_EQ(semop(id, {{3, 1, 0}, {3, -1, 0}}), 0);
    EXPECT_EQ(semop(id, {{3, -1, NOWAIT}, {3, 1, 0}}), -EAGAIN);
    EXPECT_EQ(value(id, 3), 0);
    // A wait for zero before a change of its semaphore stays on the first path and sees the
    // value as it was; after the change it takes the one-by-one path and sees the change.
    EXPECT_EQ(semop(id, {{4, 0, NOWAIT}, {4, 1, 0}}), 0);
    EXPECT_EQ(value(id, 4), 1);
    EXPECT_EQ(semop(id, {{7, 1, 0}, {7, 0, NOWAIT}}), -EAGAIN);
    EXPECT_EQ(value(id, 7), 0);
    // Out of range values fail with ERANGE and change nothing, on both paths.
    EXPECT_EQ(semop(id, {{5, 32767, 0}}), 0);
    EXPECT_EQ(semop(id, {{6, 1, 0}, {5, 1, 0}}), -ERANGE);
    EXPECT_EQ(semop(id, {{6, 1, 0}, {6, 1, 0}, {5, 1, 0}}), -ERANGE);
    EXPECT_EQ(value(id, 6), 0);
    EXPECT_EQ(value(id, 5), 32767);
    sem_set_status st;
    ASSERT_EQ(sys_semctl(int(id), 0, IPC_STAT_PLAIN, reinterpret_cast<unsigned long>(&st)), 0);
    EXPECT_EQ(st.nsems, 33u);
}

TEST_F(IpcTest, AdjustmentsAreAppliedAtExitWithinRange)
{
    long id = sys_semget(IPC_PRIVATE, 3, 0600);
    ASSERT_GE(id, 0);
    ASSERT_EQ(sys_semctl(int(id), 0, SEM_SETVAL, 10), 0);
    // Semaphore 0: -5 with undo, then raised without undo so that exit would pass the top.
    EXPECT_EQ(semop(id, {{0, -5, UNDO}}), 0);
    EXPECT_EQ(semop(id, {{0, 32760, 0}}), 0);
    // Semaphore 1: +1 with undo, then taken without: exit would go below 0.
    EXPECT_EQ(semop(id, {{1, 1, UNDO}}), 0);
    EXPECT_EQ(semop(id, {{1, -1, 0}}), 0);
    // Semaphore 2: an adjustment beyond -32768 is ERANGE, with nothing changed.
    EXPECT_EQ(semop(id, {{2, 20000, UNDO}}), 0);
    EXPECT_EQ(semop(id, {{2, -20000, 0}}), 0);
    EXPECT_EQ(semop(id, {{2, 20000, UNDO}}), -ERANGE);
    EXPECT_EQ(value(id, 2), 0);
    // SETVAL clears that semaphore's adjustment in every undo record.
    ASSERT_EQ(sys_semctl(int(id), 2, SEM_SETVAL, 7), 0);
    sem_exit_undo(current);
    EXPECT_EQ(current->sem_undo, nullptr);
    EXPECT_EQ(value(id, 0), 32767);
    EXPECT_EQ(value(id, 1), 0);
    EXPECT_EQ(value(id, 2), 7);
}

TEST_F(IpcTest, RemovalDiscardsTheUndoRecords)
{
    long id = sys_semget(IPC_PRIVATE, 1, 0600);
    ASSERT_EQ(semop(id, {{0, 3, UNDO}}), 0);
    ASSERT_EQ(sys_semctl(int(id), 0, IPC_RMID, 0), 0);
    EXPECT_EQ(value(id, 0), -EINVAL);
    // The undo set is left with nothing to apply; a new set does not take the old record.
    long other = sys_semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(other, 0);
    sem_exit_undo(current);
    EXPECT_EQ(value(other, 0), 0);
}

TEST_F(IpcTest, SemaphoreControlRecordsAndErrors)
{
    long id = sys_semget(0x5e, 4, IPC_CREAT | 0640);
    ASSERT_GE(id, 0);
    unsigned short vals[4] = {1, 2, 3, 40000};
    EXPECT_EQ(sys_semctl(int(id), 0, SEM_SETALL, reinterpret_cast<unsigned long>(vals)), -ERANGE);
    vals[3] = 4;
    EXPECT_EQ(sys_semctl(int(id), 0, SEM_SETALL, reinterpret_cast<unsigned long>(vals)), 0);
    unsigned short got[4] = {};
    EXPECT_EQ(sys_semctl(int(id), 0, SEM_GETALL, reinterpret_cast<unsigned long>(got)), 0);
    EXPECT_EQ(memcmp(got, vals, sizeof(got)), 0);
    EXPECT_EQ(sys_semctl(int(id), 0, SEM_GETNCNT, 0), 0);
    EXPECT_EQ(sys_semctl(int(id), 0, SEM_GETZCNT, 0), 0);
    struct {
        const char* what;
        long result;
        long want;
    } cases[] = {
        {"SETVAL of -1", sys_semctl(int(id), 0, SEM_SETVAL, static_cast<unsigned long>(-1)), -ERANGE},
        {"SETVAL of 32768", sys_semctl(int(id), 0, SEM_SETVAL, 32768), -ERANGE},
        {"a semaphore number past the set", sys_semctl(int(id), 4, SEM_GETVAL, 0), -EINVAL},
        {"command 5", sys_semctl(int(id), 0, 5, 0), -EINVAL},
        {"command 21", sys_semctl(int(id), 0, 21, 0), -EINVAL},
        {"a negative identifier", sys_semctl(-1, 0, SEM_GETVAL, 0), -EINVAL},
        {"no operations", semop(id, {}), -EINVAL},
        {"a semaphore number past the set in an operation", semop(id, {{4, 1, 0}}), -EFBIG},
        {"more semaphores than semmsl", sys_semget(IPC_PRIVATE, 32001, 0600), -EINVAL},
        {"a set of no semaphores", sys_semget(IPC_PRIVATE, 0, 0600), -EINVAL},
        {"more than the set on an existing key", sys_semget(0x5e, 5, 0), -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.want) << c.what;
    sem_semopm(&ns) = 2;
    EXPECT_EQ(semop(id, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}), -E2BIG);
    // semmns counts the semaphores of every set.
    sem_semmns(&ns) = 6;
    EXPECT_EQ(sys_semget(IPC_PRIVATE, 3, 0600), -ENOSPC);
    EXPECT_GE(sys_semget(IPC_PRIVATE, 2, 0600), 0);

    // The limits record, with fixed figures or usage figures.
    sem_limits_record lim;
    EXPECT_EQ(sys_semctl(0, 0, IPC_QUERY_LIMITS, reinterpret_cast<unsigned long>(&lim)), 1);
    EXPECT_EQ(lim.mni, 32000);
    EXPECT_EQ(lim.mns, 6);
    EXPECT_EQ(lim.opm, 2);
    EXPECT_EQ(lim.usz, 20);
    EXPECT_EQ(lim.aem, 32767);
    EXPECT_EQ(sys_semctl(0, 0, SEM_QUERY_USAGE, reinterpret_cast<unsigned long>(&lim)), 1);
    EXPECT_EQ(lim.usz, 2);
    EXPECT_EQ(lim.aem, 6);

    // The old record: 16-bit count at 52, times as single words.
    sem_set_status_old old;
    memset(&old, 0xee, sizeof(old));
    ASSERT_EQ(sem_ctl(int(id), 0, IPC_STAT_PLAIN, reinterpret_cast<unsigned long>(&old), 0), 0);
    EXPECT_EQ(old.nsems, 4);
    EXPECT_EQ(old.pad, 0);
    EXPECT_EQ(old.perm.key, 0x5e);
    EXPECT_EQ(old.perm.mode, 0640u);
    EXPECT_EQ(old.zero[0] | old.zero[1] | old.zero[2] | old.zero[3], 0u);
    // The index query answers with the identifier, the plain one with 0.
    sem_set_status st;
    EXPECT_EQ(sys_semctl(ipc_index_of(int(id)), 0, SEM_STAT_BY_INDEX, reinterpret_cast<unsigned long>(&st)), id);
    EXPECT_EQ(st.nsems, 4u);
}

// The timer stands still here: the sleep's request is noted and the time counted as gone, so
// what is checked is the number of ticks a timed request asks to sleep. The first tick of a
// sleep comes after any part of a tick, so a wait of t must ask for one tick more than t
// rounds up to, or it ends early.
TEST_F(IpcTest, ATimedOperationSleepsAtLeastItsTimeout)
{
    long id = sys_semget(IPC_PRIVATE, 1, 0600);
    ASSERT_GE(id, 0);
    static std::vector<long> asked;
    asked.clear();
    host_schedule_timeout = [](long ticks) -> long {
        asked.push_back(ticks);
        current->state = TASK_RUNNING;
        return 0;
    };
    const struct {
        const char* what;
        timespec64 timeout;
        long ticks;  // at HZ 250
    } cases[] = {
        {"no time: one sleep of no ticks", {0, 0}, 0},
        {"a nanosecond", {0, 1}, 2},
        {"exactly one tick", {0, 4000000}, 2},
        {"20 ms", {0, 20000000}, 6},
        {"a second and a nanosecond", {1, 1}, 252},
    };
    for (const auto& c : cases) {
        asked.clear();
        sem_op_record op = {0, -1, 0};
        EXPECT_EQ(sem_operate(int(id), &op, 1, &c.timeout), -EAGAIN) << c.what;
        EXPECT_EQ(asked, std::vector<long>{c.ticks}) << c.what;
    }
    host_schedule_timeout = nullptr;
    EXPECT_EQ(value(id, 0), 0);
}

}  // namespace varnu::ipc_test
