// The random devices (/dev/random, /dev/urandom), getrandom and /proc/sys/kernel/random, on
// top of the pools and the generator of random.cpp.
//
// /dev/random and getrandom's blocking-pool flag read from the blocking pool with entropy
// accounting and wait for it; /dev/urandom and plain getrandom read the generator, which
// only getrandom waits to be seeded. Every read copies out through the user copies, so a bad
// buffer ends it with -EFAULT and what was read is still accounted.
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/random.h>
#include <varnu/capability.h>
#include <varnu/crypto/chacha.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/poll.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/ratelimit.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/uuid.h>
#include <varnu/wait.h>

#include "random_dev.h"
#include "random_internal.h"

namespace varnu {

namespace {

// Turns user reads, writes, polls, ioctls and sysctl accesses into calls on the input pool, the
// blocking pool and the generator. Blocking reads go through blocking_read, which retries
// extract_entropy_user until it yields bytes, fails or is interrupted; the other reads go through
// extract_crng_user, which has no such wait. User writes are mixed into the input pool without
// raising its entropy count, which takes a privileged ioctl. The wakeup thresholds are shared by
// the blocking wait, random_poll and the sysctl table, so a change through /proc affects both of
// the others.
constexpr size_t BLOCKING_READ_MAX = 512;
constexpr size_t URANDOM_READ_MAX = 0x1ffffff;
constexpr size_t LARGE_REQUEST = 256;
constexpr int ENTROPY_CREDIT_MAX = 4096;
constexpr size_t WRITE_CHUNK = 64;

// The poll bits of the user ABI.
constexpr unsigned POLL_IN_BITS = 0x0001 | 0x0040;   // POLLIN | POLLRDNORM
constexpr unsigned POLL_OUT_BITS = 0x0004 | 0x0100;  // POLLOUT | POLLWRNORM

int urandom_notices_left = 10;

void wipe(void* p, size_t n)
{
    memset(p, 0, n);
    // The empty asm takes the pointer and clobbers memory, so the compiler must assume the zeros
    // are read and cannot drop the memset of a buffer that is about to go out of scope.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Before each step of a large request: a due reschedule yields, unless a signal is pending,
// which ends the request.
bool large_request_interrupted(bool large)
{
    if (!large || !need_resched())
        return false;
    // Tested before schedule() so that a signalled task leaves the copy loop at once instead of
    // giving up the CPU first.
    if (signal_pending(current))
        return true;
    schedule();
    return false;
}

// Takes entropy-accounted bytes of the blocking pool for the user: the bytes copied, 0 while
// the pool is not initialized, or an error.
ssize_t extract_entropy_user(entropy_store* r, char __user* buf, size_t nbytes)
{
    // The first reads find the blocking pool uninitialized. All whole bytes the input pool is
    // credited with are moved over; if that is still not enough, the 0 returned makes
    // blocking_read wait or give -EAGAIN.
    if (!r->initialized && r->pull) {
        xfer_secondary_pool(r, size_t(entropy_bits(r->pull) / 8));
        if (!r->initialized)
            return 0;
    }
    xfer_secondary_pool(r, nbytes);
    // From here nbytes is what the accounting granted, not what was asked. The charge is made
    // before any byte is copied, and a grant of 0 skips the loop and returns 0.
    nbytes = entropy_account(r, nbytes, 0, 0);
    const bool large = nbytes > LARGE_REQUEST;
    ssize_t ret = 0;
    u8 tmp[EXTRACT_SIZE];
    while (nbytes) {
        if (large_request_interrupted(large)) {
            // A signal is reported only when nothing was copied yet; otherwise the caller gets the
            // short count, since those bytes are already in its buffer.
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        extract_buf(r, tmp);
        // Each extraction yields EXTRACT_SIZE (10) bytes, so a grant of 25 is copied as 10, 10 and
        // 5.
        size_t i = min(nbytes, size_t(EXTRACT_SIZE));
        if (user_copy_out(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += ssize_t(i);
    }
    wipe(tmp, sizeof(tmp));
    return ret;
}

ssize_t blocking_read(bool nonblock, char __user* buf, size_t nbytes)
{
    nbytes = min(nbytes, BLOCKING_READ_MAX);
    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        // Both a byte count and a negative error end the read. Only 0, meaning nothing could be
        // taken yet, goes on to the wait, so callers must turn away zero-length requests
        // themselves.
        if (n != 0)
            return n;
        if (nonblock)
            return -EAGAIN;
        int err = wait_event_interruptible(&random_read_wait, [] {
            // The wait watches the input pool, because the next extract_entropy_user call refills
            // the blocking pool from it. Another reader may drain it first, in which case the loop
            // simply waits again.
            return blocking_pool.initialized && entropy_bits(&input_pool) >= random_read_wakeup_bits;
        });
        if (err)
            return -ERESTARTSYS;
    }
}

ssize_t extract_crng_user(char __user* buf, size_t nbytes)
{
    nbytes = min(nbytes, URANDOM_READ_MAX);
    const bool large = nbytes > LARGE_REQUEST;
    ssize_t ret = 0;
    // Starts at a whole block so that, if the loop ends before extracting anything,
    // crng_backtrack_protect is told that tmp holds no unused bytes.
    size_t i = CHACHA_BLOCK_SIZE;
    u8 tmp[CHACHA_BLOCK_SIZE] __aligned(4);
    while (nbytes) {
        if (large_request_interrupted(large)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        _extract_crng(tmp);
        i = min(nbytes, size_t(CHACHA_BLOCK_SIZE));
        if (user_copy_out(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += ssize_t(i);
    }
    // i is the part of the last block meant for the user. After a 100-byte read it is 36, which
    // leaves 28 unused bytes in tmp. The call must come before the wipe, which would destroy them.
    crng_backtrack_protect(tmp, i);
    wipe(tmp, sizeof(tmp));
    return ret;
}

// Mixes user data into a pool, 64 bytes at a time; credits nothing.
int write_pool(entropy_store* r, const char __user* buf, size_t count)
{
    u32 chunk[WRITE_CHUNK / sizeof(u32)];
    while (count) {
        size_t n = min(count, sizeof(chunk));
        // The user copy stays outside the interrupt-off section below because it may fault and
        // sleep. When a later chunk fails, the earlier ones stay mixed in.
        if (user_copy_in(chunk, buf, n))
            return -EFAULT;
        {
            irq_save_guard irq;
            mix_pool_bytes(r, chunk, int(n));
        }
        count -= n;
        buf += n;
        cond_resched();
    }
    return 0;
}

ssize_t random_read(filp* file, char __user* buf, size_t nbytes, s64* pos)
{
    if (nbytes == 0)
        return 0;
    return blocking_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t random_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    int err = write_pool(&input_pool, buf, count);
    return err ? err : ssize_t(count);
}

s64 random_llseek(filp* file, s64 offset, int whence)
{
    // The devices are streams without a position, so any seek succeeds and changes nothing.
    return 0;
}

int random_fasync_op(int fd, filp* file, int on)
{
    return fasync_helper(fd, file, on, &random_fasync);
}

}  // namespace

ssize_t urandom_read(filp* file, char __user* buf, size_t nbytes, s64* pos)
{
    if (!rng_is_initialized() && urandom_notices_left > 0) {
        // At most ten early reads enter this block; later ones skip both the notice and the reset
        // of crng_init_cnt. The rate limit can silence a notice but not the reset.
        urandom_notices_left--;
        if (__ratelimit(&urandom_warning))
            printk(KERN_NOTICE "random: %s: uninitialized urandom read (%ld bytes read)\n",
                   current->comm, long(nbytes));
        irq_save_guard irq;
        // 64 new early bytes are needed before the generator leaves its first state.
        crng_init_cnt = 0;
    }
    return extract_crng_user(buf, nbytes);
}

unsigned random_poll(filp* file, poll_table* wait)
{
    // Joining both queues comes before the entropy count is read, so a wakeup between the two
    // steps is not lost. poll_wait only registers; it does not sleep.
    poll_wait(file, &random_read_wait, wait);
    poll_wait(file, &random_write_wait, wait);
    unsigned mask = 0;
    // The count is held in eighths of a bit: an entropy_count of 512 gives 64 bits here. Readable
    // means at or above the read threshold, writable means below the write threshold, and both can
    // hold at once.
    int bits = entropy_bits(&input_pool);
    if (bits >= random_read_wakeup_bits)
        mask |= POLL_IN_BITS;
    if (bits < random_write_wakeup_bits)
        mask |= POLL_OUT_BITS;
    return mask;
}

long random_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* p = reinterpret_cast<int __user*>(arg);
    int size, ent_count;
    switch (cmd) {
    case RANDOM_GET_ENTROPY_COUNT:
        ent_count = entropy_bits(&input_pool);
        return user_copy_out(p, &ent_count, sizeof(ent_count)) ? -EFAULT : 0;
    case RANDOM_ADD_TO_ENTROPY_COUNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (user_copy_in(&ent_count, p, sizeof(ent_count)))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        // One call credits at most 4096 bits, so an ent_count of 5000 counts as 4096.
        credit_entropy_bits(&input_pool, min(ent_count, ENTROPY_CREDIT_MAX));
        return 0;
    case RANDOM_ADD_ENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (user_copy_in(&ent_count, p, sizeof(ent_count)))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        // The argument is two ints, the entropy count and then the byte size, followed by the data
        // itself, hence p + 1 and p + 2.
        if (user_copy_in(&size, p + 1, sizeof(size)))
            return -EFAULT;
        int err = write_pool(&input_pool, reinterpret_cast<const char __user*>(p + 2), u32(size));
        if (err)
            return err;
        // Credited only after the whole buffer was mixed in, so a failed copy never raises the
        // count.
        credit_entropy_bits(&input_pool, min(ent_count, ENTROPY_CREDIT_MAX));
        return 0;
    }
    case RANDOM_ZAP_ENTROPY_COUNT:
    case RANDOM_CLEAR_POOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // Both commands only zero the two counts; the pool contents stay as they are.
        ordered_store(&input_pool.entropy_count, 0);
        ordered_store(&blocking_pool.entropy_count, 0);
        return 0;
    case RANDOM_RESEED_GENERATOR:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (crng_init < 2)
            return -ENODATA;
        crng_reseed(&primary_crng, &input_pool);
        crng_global_init_time = jiffies - 1;
        return 0;
    default:
        return -EINVAL;
    }
}

const file_operations random_fops = {
    .llseek = random_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync_op,
};

const file_operations urandom_fops = {
    .llseek = random_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync_op,
};

long sys_getrandom(char __user* buf, size_t count, unsigned flags)
{
    if (flags & ~unsigned(RANDOM_FLAG_NONBLOCK | RANDOM_FLAG_BLOCKING_POOL))
        return -EINVAL;
    // Keeps the result within a positive int. The read helpers cut further, to 512 bytes for the
    // blocking pool and 0x1ffffff for the generator, so callers must expect short reads.
    if (count > size_t(0x7fffffff))
        count = size_t(0x7fffffff);
    if (flags & RANDOM_FLAG_BLOCKING_POOL) {
        if (count == 0)
            return 0;
        return blocking_read(flags & RANDOM_FLAG_NONBLOCK, buf, count);
    }
    if (!rng_is_initialized()) {
        if (flags & RANDOM_FLAG_NONBLOCK)
            return -EAGAIN;
        int err = wait_for_random_bytes();
        if (err)
            return err;
    }
    // urandom_read uses neither the file nor the position, so null is fine for both.
    return urandom_read(nullptr, buf, count, nullptr);
}

// ---- /proc/sys/kernel/random ----

namespace {

int sysctl_poolsize = 4096;
int sysctl_entropy_avail;
int sysctl_urandom_min_reseed_secs = 60;
int read_wakeup_min = 8, read_wakeup_max = 1024;
int write_wakeup_min = 0, write_wakeup_max = 4096;
u8 boot_id_bytes[UUID_SIZE];
bool boot_id_made;

int proc_do_entropy(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // Works on a copy of the entry, pointed at a local value, so the shared table stays unchanged
    // and concurrent readers do not disturb each other. sysctl_entropy_avail itself is never
    // shown.
    sysctl_table fake = *table;
    int entropy = entropy_bits(&input_pool);
    fake.data = &entropy;
    fake.maxlen = sizeof(entropy);
    return proc_dointvec(&fake, write, buffer, lenp, ppos);
}

}  // namespace

int proc_do_uuid(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    u8 fresh[UUID_SIZE];
    const u8* uuid;
    // The same handler serves both entries and tells them apart by the data pointer: boot_id
    // carries boot_id_bytes, uuid carries null.
    if (table->data == boot_id_bytes) {
        // Made once, on the first read, and fixed until the next boot.
        irq_save_guard irq;
        if (!boot_id_made) {
            generate_random_uuid(boot_id_bytes);
            boot_id_made = true;
        }
        uuid = boot_id_bytes;
    } else {
        generate_random_uuid(fresh);
        uuid = fresh;
    }
    char text[UUID_STRING_LEN + 1];
    snprintf(text, sizeof(text), "%pU", uuid);
    sysctl_table fake = *table;
    fake.data = text;
    // The table's size of 16 covers the binary form; the copy has to give the size of the text, 36
    // characters and the terminator.
    fake.maxlen = sizeof(text);
    return proc_dostring(&fake, write, buffer, lenp, ppos);
}

sysctl_table random_sysctl_table[] = {
    {"poolsize", &sysctl_poolsize, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"entropy_avail", &sysctl_entropy_avail, sizeof(int), 0444, nullptr, proc_do_entropy, nullptr,
     nullptr, nullptr},
    {"read_wakeup_threshold", &random_read_wakeup_bits, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, nullptr, &read_wakeup_min, &read_wakeup_max},
    {"write_wakeup_threshold", &random_write_wakeup_bits, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, nullptr, &write_wakeup_min, &write_wakeup_max},
    {"urandom_min_reseed_secs", &sysctl_urandom_min_reseed_secs, sizeof(int), 0644, nullptr,
     proc_dointvec, nullptr, nullptr, nullptr},
    {"boot_id", boot_id_bytes, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
    {"uuid", nullptr, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
    {},
};

namespace {

sysctl_table random_kernel_dir[] = {
    {"random", nullptr, 0, 0555, random_sysctl_table, nullptr, nullptr, nullptr, nullptr},
    {},
};
sysctl_table random_root_dir[] = {
    {"kernel", nullptr, 0, 0555, random_kernel_dir, nullptr, nullptr, nullptr, nullptr},
    {},
};

// The result of registering is dropped, so start-up goes on even without these /proc entries.
int random_sysctl_init()
{
    (void)register_sysctl_table(random_root_dir);
    return 0;
}
device_initcall(random_sysctl_init);

}  // namespace

}  // namespace varnu
