/* "pcick": the PCI configuration system calls from user space. 198 reads and 199 writes a
 * function's configuration space by bus number and devfn (an administrator's calls: the
 * functions of domain 0, or of the first domain with that bus number), 200 answers questions about a bus's host bridge. A read that
 * fails leaves all-ones of its width in the buffer, except for a width the call does not
 * know, which leaves the buffer as it was. */
#include "usrlib.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Drives the PCI configuration calls straight through usr_syscall and judges two things: the raw
   result, which is a negative errno on failure, and the bytes left in the caller's buffer. Bus 0
   serves the cases that must succeed, and a bus number nothing answers to serves the failures.
   Where a failed read is tested with a real buffer, the buffer is preset to something other than
   all-ones, so a store and no store look different. Each check returns NULL on success or the
   result of usr_fail, and main hands the table of them to the runner. */
enum {
    NR_PCICONFIG_READ = 198,
    NR_PCICONFIG_WRITE = 199,
    NR_PCICONFIG_IOBASE = 200,
};

/* A bus number no bridge of this machine reaches. */
#define ABSENT_BUS 0xa5
#define FILL 0x5a
/* The emulator's network function, 00:11.0. */
#define NET_DEVFN 0x88

static long config_read(long bus, long devfn, long offset, long len, void *buf)
{
    /* The buffer travels as a plain number, so a test can pass an address it could not itself
       touch. Errors come back in the result, not in errno, which is why callers compare with
       -EINVAL and the like. */
    return usr_syscall(NR_PCICONFIG_READ, bus, devfn, offset, len, (long)buf, 0);
}

static long config_write(long bus, long devfn, long offset, long len, void *buf)
{
    return usr_syscall(NR_PCICONFIG_WRITE, bus, devfn, offset, len, (long)buf, 0);
}

static int all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
    /* With n of 0 the loop does not run and the answer is 1. */
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return 0;
    return 1;
}

static const char *reads_reach_the_functions(void)
{
    unsigned int id = 0;
    long r = config_read(0, 0, 0, 4, &id);
    /* One 32-bit read covers two ids: the vendor 0x1957 in the low half and the device 0x0030 in
       the high half. */
    if (r != 0 || id != 0x00301957u)
        return usr_fail("the host bridge's ids: %ld, %#x", r, id);
    unsigned short vendor = 0;
    /* A devfn is the device number shifted left by 3 plus the function, so device 0x11, function 0
       is 0x88. */
    r = config_read(0, NET_DEVFN, 0, 2, &vendor);
    if (r != 0 || vendor != 0x1af4)
        return usr_fail("00:11.0's vendor: %ld, %#x", r, vendor);
    unsigned char class_base = 0;
    r = config_read(0, 0, 0x0b, 1, &class_base);
    /* The offset and the expected value are both 0x0b by coincidence: one is the register's place,
       the other the class it holds. */
    if (r != 0 || class_base != 0x0b)
        return usr_fail("the host bridge's base class: %ld, %#x", r, class_base);
    return NULL;
}

static const char *write_reaches_the_function(void)
{
    unsigned char old = 0, v = 8, back = 0;
    if (config_read(0, NET_DEVFN, 0x0c, 1, &old) != 0)
        return usr_fail("reading the cache line size");
    long r = config_write(0, NET_DEVFN, 0x0c, 1, &v);
    if (r != 0)
        return usr_fail("writing the cache line size: %ld", r);
    if (config_read(0, NET_DEVFN, 0x0c, 1, &back) != 0 || back != 8)
        return usr_fail("the cache line size reads %#x after writing 8", back);
    /* Puts back the value saved in old before the refusals below, so the function ends as it was
       found. */
    if (config_write(0, NET_DEVFN, 0x0c, 1, &old) != 0)
        return usr_fail("restoring the cache line size");
    /* The function and offset were just written with success, so only the width can cause this
       refusal. */
    r = config_write(0, NET_DEVFN, 0x0c, 3, &v);
    if (r != -EINVAL)
        return usr_fail("a write of length 3: %ld", r);
    /* Width 1 is valid here, which leaves the source address as the one thing wrong. */
    if (config_write(0, NET_DEVFN, 0x0c, 1, (void *)0xc0000000ul) != -EFAULT)
        return usr_fail("a write from a kernel address did not fault");
    return NULL;
}

static const char *read_unknown_width_leaves_buffer(void)
{
    unsigned char buf[8];
    memset(buf, FILL, sizeof buf);
    long r = config_read(0, NET_DEVFN, 0, 3, buf);
    if (r != -EINVAL)
        return usr_fail("length 3 gave %ld, not -EINVAL", r);
    /* All 8 bytes are compared, not just the 3 asked for, so a store of any width up to 8 would
       show. */
    if (!all_bytes(buf, sizeof buf, FILL))
        return usr_fail("length 3 changed the buffer");
    return NULL;
}

static const char *read_of_absent_function_gives_all_ones(void)
{
    static const long widths[] = {1, 2, 4};
    for (size_t i = 0; i < sizeof widths / sizeof widths[0]; i++) {
        unsigned char buf[8];
        memset(buf, FILL, sizeof buf);
        long r = config_read(ABSENT_BUS, 0, 0, widths[i], buf);
        if (r != -ENODEV)
            return usr_fail("width %ld: %ld, not -ENODEV", widths[i], r);
        /* Checks both sides of the width: for width 2, bytes 0 and 1 must be 0xff and bytes 2 to 7
           must still be 0x5a. The message prints five bytes, the widest read plus the one after
           it. */
        if (!all_bytes(buf, (size_t)widths[i], 0xff) || !all_bytes(buf + widths[i], sizeof buf - widths[i], FILL))
            return usr_fail("width %ld: the buffer holds %02x %02x %02x %02x %02x", widths[i], buf[0], buf[1], buf[2],
                            buf[3], buf[4]);
    }
    unsigned short word = 0;
    /* word started at 0, so 0xffff proves that the failing call stored it. */
    if (config_read(ABSENT_BUS, 0x88, 2, 2, &word) != -ENODEV || word != 0xffff)
        return usr_fail("a word read of an absent device left %#x", word);
    return NULL;
}

static const char *read_into_unwritable_buffer_is_safe(void)
{
    /* A kernel address: nothing may be stored there, and the call must still answer. */
    long r = config_read(ABSENT_BUS, 0, 0, 4, (void *)0xc0000000ul);
    /* The all-ones store cannot succeed either, but the missing device must still decide the
       answer, not -EFAULT. */
    if (r != -ENODEV)
        return usr_fail("%ld, not -ENODEV", r);
    return NULL;
}

static const char *calls_need_an_administrator(void)
{
    /* Root is given up for good here, so this check relies on running in a process of its own;
       later checks need the administrator's rights again. */
    if (setuid(1000) != 0)
        return usr_fail("setuid: errno %d", errno);
    unsigned int v = 0x5a5a5a5a;
    long r = config_read(0, 0, 0, 4, &v);
    /* Even a refusal for lack of rights overwrites the buffer: the preset 0x5a5a5a5a must have
       become all-ones. */
    if (r != -EPERM || v != 0xffffffffu)
        return usr_fail("read as a user: %ld, buffer %#x", r, v);
    v = 0;
    r = config_write(0, 0, 4, 4, &v);
    if (r != -EPERM)
        return usr_fail("write as a user: %ld", r);
    return NULL;
}

static const char *write_checks(void)
{
    unsigned int v = 0;
    /* Width 2 at offset 4 is a valid request, so the absent bus alone must produce the error. */
    long r = config_write(ABSENT_BUS, 0, 4, 2, &v);
    if (r != -ENODEV)
        return usr_fail("write of an absent function: %ld", r);
    return NULL;
}

static const char *iobase_unknown_question(void)
{
    /* The arguments are the question, the bus and the devfn. Bus 0 exists, so question 5 itself is
       what gets refused. */
    long r = usr_syscall(NR_PCICONFIG_IOBASE, 5, 0, 0, 0, 0, 0);
    if (r != -EOPNOTSUPP)
        return usr_fail("which 5: %ld, not -EOPNOTSUPP", r);
    /* Now the question is a known one and the bus is wrong, which must give a different error. */
    r = usr_syscall(NR_PCICONFIG_IOBASE, 0, ABSENT_BUS, 0, 0, 0, 0);
    if (r != -ENODEV)
        return usr_fail("a bus outside every host bridge: %ld, not -ENODEV", r);
    return NULL;
}

static const struct usr_check checks[] = {
    {"reads_reach_the_functions", reads_reach_the_functions},
    {"write_reaches_the_function", write_reaches_the_function},
    {"read_unknown_width_leaves_buffer", read_unknown_width_leaves_buffer},
    {"read_of_absent_function_gives_all_ones", read_of_absent_function_gives_all_ones},
    {"read_into_unwritable_buffer_is_safe", read_into_unwritable_buffer_is_safe},
    {"calls_need_an_administrator", calls_need_an_administrator},
    {"write_checks", write_checks},
    {"iobase_unknown_question", iobase_unknown_question},
};

int main(void)
{
    /* Any nonzero result of the runner becomes exit status 1. */
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "pcick") ? 1 : 0;
}
