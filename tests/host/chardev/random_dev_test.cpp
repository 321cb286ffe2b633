// The random devices and getrandom: flags and readiness, the read caps, the urandom notices'
// budget, the ioctls' checks and credits, poll's mask, writes that mix without credit, and
// the /proc/sys/kernel/random handlers.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_random.h>
#include <host_uaccess.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/random.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/poll.h>
#include <varnu/random.h>
#include <varnu/sysctl.h>
#include <varnu/workqueue.h>

#include "../../../drivers/char/random_dev.h"
#include "../../../drivers/char/random_internal.h"

namespace varnu {
namespace {

// Gives each test an unseeded generator and a captured console. Pending work runs before the
// resets, since work queued earlier could otherwise change the state after it was reset. The
// capture holds a pointer to log, so log is declared first and outlives it.
struct RandomDev : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    void SetUp() override
    {
        workqueue_host_setup();
        workqueue_host_run_pending();
        random_test_reset();
        random_dev_test_reset();
        capture.emplace(&log);
    }
    void TearDown() override
    {
        // Ends the capture first, so messages from the work and resets below do not go to log.
        capture.reset();
        workqueue_host_run_pending();
        random_test_reset();
        random_dev_test_reset();
    }
    static size_t count(const std::string& hay, const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
    // Passes a null file, so the ioctl commands used here must work without one.
    static long ioctl(unsigned cmd, void* arg)
    {
        return random_ioctl(nullptr, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

TEST_F(RandomDev, GetrandomChecksFlagsAndWaitsOnlyWhenAskedTo)
{
    char buf[64] = {};
    // One unknown bit is enough to be refused, even next to a valid flag as in the second call.
    EXPECT_EQ(sys_getrandom(buf, sizeof(buf), 4), -EINVAL);
    EXPECT_EQ(sys_getrandom(buf, sizeof(buf), RANDOM_FLAG_NONBLOCK | 8), -EINVAL);
    EXPECT_EQ(sys_getrandom(buf, sizeof(buf), RANDOM_FLAG_NONBLOCK), -EAGAIN);
    // Asks for no bytes without the nonblocking flag: it must return 0 at once, although the
    // generator is not ready and a longer read could wait.
    EXPECT_EQ(sys_getrandom(buf, 0, RANDOM_FLAG_BLOCKING_POOL), 0);

    random_test_set_ready();
    EXPECT_EQ(sys_getrandom(buf, sizeof(buf), RANDOM_FLAG_NONBLOCK), 64);
    EXPECT_NE(std::string(buf, 64), std::string(64, '\0'));
    char again[64] = {};
    EXPECT_EQ(sys_getrandom(again, sizeof(again), 0), 64);
    EXPECT_NE(memcmp(buf, again, 64), 0);
    // An odd length across blocks is filled exactly.
    std::vector<char> odd(200, 0);
    // A guard byte just past the 199 requested: copying a whole last block instead of its needed
    // part would overwrite it.
    odd[199] = 'e';
    EXPECT_EQ(sys_getrandom(odd.data(), 199, 0), 199);
    EXPECT_EQ(odd[199], 'e');
}

TEST_F(RandomDev, AFaultingBufferGivesEfault)
{
    // Readiness comes first because flags 0 would otherwise wait for seeding before reaching the
    // copy that faults.
    random_test_set_ready();
    static char buf[128];
    host::user_unmapped = buf;
    host::user_unmapped_len = sizeof(buf);
    long r = sys_getrandom(buf, sizeof(buf), 0);
    // The range is lifted before the result is checked, so later copies to user memory are not
    // affected.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(r, -EFAULT);
}

TEST_F(RandomDev, TheBlockingPoolGivesAtMost512BytesAndNeverWaitsWhenNonblocking)
{
    filp f{};
    f.f_flags = O_NONBLOCK;
    std::vector<char> buf(1000);
    EXPECT_EQ(random_fops.read(&f, buf.data(), buf.size(), &f.f_pos), -EAGAIN);
    // A zero-length read returns 0 even from the state that gave -EAGAIN just above.
    EXPECT_EQ(random_fops.read(&f, buf.data(), 0, &f.f_pos), 0);
    random_test_set_ready();
    // Keep the input pool full so that the blocking pool can be filled.
    for (int i = 0; i < 4; i++)
        credit_entropy_bits(&input_pool, 4096);
    // How much comes back depends on the entropy at hand, so only the range is checked: more than
    // 0 and at most 512 of the 1000 bytes asked for.
    ssize_t n = random_fops.read(&f, buf.data(), buf.size(), &f.f_pos);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 512);
    EXPECT_EQ(sys_getrandom(buf.data(), buf.size(), RANDOM_FLAG_BLOCKING_POOL | RANDOM_FLAG_NONBLOCK) <= 512,
              true);
}

TEST_F(RandomDev, UnseededUrandomReadsWarnAtMostTenTimesAndThreeAtOnce)
{
    char buf[16];
    filp f{};
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(urandom_fops.read(&f, buf, sizeof(buf), &f.f_pos), 16);
    // All 20 reads succeed, but the rate limit lets just three notices through in one burst.
    EXPECT_EQ(count(log, "uninitialized urandom read (16 bytes read)"), 3u);

    // Restores the notice budget that the first loop drew on; with log cleared too, the count
    // below starts from zero and reaches the full ten.
    random_dev_test_reset();
    log.clear();
    urandom_warning.interval = 0;  // no rate limit: only the per-boot budget remains
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(urandom_fops.read(&f, buf, sizeof(buf), &f.f_pos), 16);
    EXPECT_EQ(count(log, "uninitialized urandom read"), 10u);
    EXPECT_NE(log.find("random: "), std::string::npos);
}

TEST_F(RandomDev, IoctlsCheckCapabilityArgumentsAndCaps)
{
    int v = -1;
    EXPECT_EQ(ioctl(RANDOM_ADD_TO_ENTROPY_COUNT, &v), -EINVAL);
    // An oversized credit is accepted but capped: 100000 bits leave the count at no more than the
    // pool's 4096, whereas a negative one is refused.
    v = 100000;
    EXPECT_EQ(ioctl(RANDOM_ADD_TO_ENTROPY_COUNT, &v), 0);
    int bits = -1;
    EXPECT_EQ(ioctl(RANDOM_GET_ENTROPY_COUNT, &bits), 0);
    EXPECT_GT(bits, 0);
    EXPECT_LE(bits, 4096);
    EXPECT_EQ(bits, entropy_bits(&input_pool));

    // Empties the count, so that the positive count after RANDOM_ADD_ENTROPY below can come only
    // from that call.
    EXPECT_EQ(ioctl(RANDOM_ZAP_ENTROPY_COUNT, nullptr), 0);
    EXPECT_EQ(ioctl(RANDOM_GET_ENTROPY_COUNT, &bits), 0);
    EXPECT_EQ(bits, 0);

    // The layout the ioctl reads: the credit in bits, the length of the data in bytes, then the
    // data. The 8 bytes are seven letters and the terminating zero.
    struct {
        int entropy;
        int size;
        char data[8];
    } rec = {-3, 8, "abcdefg"};
    EXPECT_EQ(ioctl(RANDOM_ADD_ENTROPY, &rec), -EINVAL);
    rec.entropy = 32;
    EXPECT_EQ(ioctl(RANDOM_ADD_ENTROPY, &rec), 0);
    EXPECT_GT(entropy_bits(&input_pool), 0);

    EXPECT_EQ(ioctl(0x5299, nullptr), -EINVAL);
    static int unmapped;
    host::user_unmapped = reinterpret_cast<const char*>(&unmapped);
    host::user_unmapped_len = sizeof(unmapped);
    long fault = ioctl(RANDOM_GET_ENTROPY_COUNT, &unmapped);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(fault, -EFAULT);
    {
        host::cred_scope cs;
        cs.unprivileged();
        // v still holds 100000, a value accepted above, so -EPERM comes from the missing
        // capability and not from the argument. Reading the count stays open to an unprivileged
        // caller.
        for (unsigned cmd : {RANDOM_ADD_TO_ENTROPY_COUNT, RANDOM_ADD_ENTROPY, RANDOM_ZAP_ENTROPY_COUNT,
                             RANDOM_CLEAR_POOL, RANDOM_RESEED_GENERATOR})
            EXPECT_EQ(ioctl(cmd, &v), -EPERM) << std::hex << cmd;
        EXPECT_EQ(ioctl(RANDOM_GET_ENTROPY_COUNT, &bits), 0);
    }
}

TEST_F(RandomDev, ReseedingNeedsAReadyGenerator)
{
    EXPECT_EQ(ioctl(RANDOM_RESEED_GENERATOR, nullptr), -ENODATA);
    random_test_set_ready();
    EXPECT_EQ(ioctl(RANDOM_RESEED_GENERATOR, nullptr), 0);
}

TEST_F(RandomDev, WritesMixWithoutCreditAndPollReportsBothThresholds)
{
    filp f{};
    int before = input_pool.entropy_count;
    // 128 words of 32 bits are the whole 4096-bit pool. The write must change its contents while
    // the entropy count stays the same.
    u32 pool_before[128];
    memcpy(pool_before, input_pool.pool, sizeof(pool_before));
    std::string data(300, 'q');
    EXPECT_EQ(random_fops.write(&f, data.data(), data.size(), &f.f_pos), 300);
    EXPECT_EQ(input_pool.entropy_count, before);
    EXPECT_NE(memcmp(pool_before, input_pool.pool, sizeof(pool_before)), 0);

    constexpr unsigned in = 0x41, out = 0x104;
    struct {
        int bits;
        // The edges matter: reading becomes possible at exactly 64 bits, and writing stops at
        // exactly 896. So 63 is only writable, 64 to 895 are both, and 896 is only readable.
        unsigned mask;
    } cases[] = {{0, out}, {63, out}, {64, in | out}, {100, in | out}, {895, in | out}, {896, in}, {4096, in}};
    for (auto& c : cases) {
        input_pool.entropy_count = c.bits << ENTROPY_SHIFT;
        EXPECT_EQ(random_poll(&f, nullptr), c.mask) << c.bits;
    }
}

// A poll table that queues one counting entry on every wait queue it is handed.
struct recording_poll {
    // Must stay the first member: queue() gets only a poll_table pointer and casts it back to the
    // whole object.
    poll_table pt{};
    struct slot {
        wait_queue_entry wait{};
        wait_queue_head* head = nullptr;
        int wakes = 0;
    } slots[4];
    // Number of slots taken. queue() does not check it against the array, so one object can serve
    // at most four queueings.
    int used = 0;
    recording_poll() { init_poll_funcptr(&pt, queue); }
    ~recording_poll()
    {
        // The entries live inside this object while the wait queues are global, so they must be
        // unhooked before it goes away.
        for (int i = 0; i < used; i++)
            remove_wait_queue(slots[i].head, &slots[i].wait);
    }
    static void queue(filp*, wait_queue_head* head, poll_table* table)
    {
        auto* self = reinterpret_cast<recording_poll*>(table);
        slot& s = self->slots[self->used++];
        s.head = head;
        // Counts the wake-up instead of waking a task. The entry is embedded in its slot, so
        // container_of leads from the one to the other.
        s.wait.func = [](wait_queue_entry* w, unsigned, int, void*) {
            container_of(w, &slot::wait)->wakes++;
            return 1;
        };
        list_init(&s.wait.entry);
        add_wait_queue(head, &s.wait);
    }
    // Sums over the slots, so a queue handed over more than once is counted in full.
    int wakes_on(wait_queue_head* head) const
    {
        int n = 0;
        for (int i = 0; i < used; i++)
            n += slots[i].head == head ? slots[i].wakes : 0;
        return n;
    }
};

// poll() and select() sleep on what random_poll queues them on: the readers' queue, woken when
// credited entropy makes the pool readable, and the writers', woken when a read leaves room.
TEST_F(RandomDev, PollQueuesTheCallerOnReadersAndWriters)
{
    random_test_set_ready();
    blocking_pool.initialized = 1;
    filp f{};
    input_pool.entropy_count = 0;
    recording_poll rp;
    EXPECT_EQ(random_poll(&f, &rp.pt), 0x104u) << "writable only";
    ASSERT_EQ(rp.used, 2);
    // Being queued must not itself count as a wake-up; otherwise the checks for exactly 1 below
    // would prove nothing.
    EXPECT_EQ(rp.wakes_on(&random_read_wait) + rp.wakes_on(&random_write_wait), 0);

    credit_entropy_bits(&input_pool, 4 * random_read_wakeup_bits);
    EXPECT_EQ(rp.wakes_on(&random_read_wait), 1) << "readable now";
    // A null table asks for the mask only and queues nothing, so rp keeps its two entries.
    EXPECT_EQ(random_poll(&f, nullptr) & 0x41u, 0x41u);

    // Puts the count exactly at the write threshold, where the pool is not yet writable. Taking 8
    // bytes removes 64 bits, 896 down to 832, which crosses it and wakes the writers.
    input_pool.entropy_count = random_write_wakeup_bits << ENTROPY_SHIFT;
    EXPECT_EQ(entropy_account(&input_pool, 8, 0, 0), 8u);
    EXPECT_EQ(rp.wakes_on(&random_write_wait), 1) << "room for writers";
}

// Runs a sysctl handler on a kernel buffer: the text read, or the error.
std::string sysctl_read(sysctl_table* t)
{
    char buf[128] = {};
    size_t len = sizeof(buf);
    s64 pos = 0;
    int err = t->proc_handler(t, 0, buf, &len, &pos);
    return err ? "error " + std::to_string(err) : std::string(buf, len);
}

// The handler gets a writable copy, so text and its terminator must fit in 64 bytes; len leaves
// the terminator out.
int sysctl_write(sysctl_table* t, const char* text)
{
    char buf[64];
    strcpy(buf, text);
    size_t len = strlen(text);
    s64 pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

// The table ends at an entry without a name. An unknown name gives null, which sysctl_read and
// sysctl_write dereference, so names must match exactly.
sysctl_table* entry(const char* name)
{
    for (sysctl_table* t = random_sysctl_table; t->procname; t++)
        if (!strcmp(t->procname, name))
            return t;
    return nullptr;
}

// Accepts 36 characters and a newline, in lower-case hex groups of 8, 4, 4, 4 and 12. That puts
// the dashes at 8, 13, 18 and 23, and the version digit at 14, the start of the third group.
bool uuid_text(const std::string& s)
{
    if (s.size() != 37 || s[36] != '\n')
        return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-'))
            return false;
        if (!dash && !isxdigit(u8(s[i])))
            return false;
        if (isupper(u8(s[i])))
            return false;
    }
    return s[14] == '4';  // version 4
}

TEST_F(RandomDev, ProcEntriesReportThePoolAndUuids)
{
    random_test_set_ready();
    EXPECT_EQ(sysctl_read(entry("poolsize")), "4096\n");
    // The count is kept in fractions of a bit, so the value is shifted up here and the entry must
    // report whole bits.
    input_pool.entropy_count = 1234 << ENTROPY_SHIFT;
    EXPECT_EQ(sysctl_read(entry("entropy_avail")), "1234\n");
    // Two reads of each: boot_id must stay the same, while uuid is made anew at each read.
    std::string b1 = sysctl_read(entry("boot_id")), b2 = sysctl_read(entry("boot_id"));
    std::string u1 = sysctl_read(entry("uuid")), u2 = sysctl_read(entry("uuid"));
    EXPECT_TRUE(uuid_text(b1)) << b1;
    EXPECT_TRUE(uuid_text(u1)) << u1;
    EXPECT_EQ(b1, b2);
    EXPECT_NE(u1, u2);
    EXPECT_NE(b1, u1);

    sysctl_table* rw = entry("read_wakeup_threshold");
    EXPECT_EQ(sysctl_write(rw, "8"), 0);
    EXPECT_EQ(random_read_wakeup_bits, 8);
    // 4 is below the lower bound and 2000 above the upper one; a refused write must leave the 8
    // stored before. The write threshold may go up to the pool's full 4096 bits, but not to 4097.
    EXPECT_EQ(sysctl_write(rw, "4"), -EINVAL);
    EXPECT_EQ(sysctl_write(rw, "2000"), -EINVAL);
    EXPECT_EQ(random_read_wakeup_bits, 8);
    sysctl_table* ww = entry("write_wakeup_threshold");
    EXPECT_EQ(sysctl_write(ww, "4096"), 0);
    EXPECT_EQ(sysctl_write(ww, "4097"), -EINVAL);
    EXPECT_EQ(sysctl_read(entry("urandom_min_reseed_secs")), "60\n");
}

}  // namespace
}  // namespace varnu
