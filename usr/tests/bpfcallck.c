/* /bin/bpfcallck: calls inside programs loaded through the bpf system call (361), with the
 * test image's program type of the tests' own (type 24: a 32-byte context of eight words, the
 * last four writable; map lookup among its helpers).
 *
 * The subprogram check loads a program whose main part hands a context word to a subprogram
 * and stores what it returns (2 * word[0] + 1), and runs it. The map check loads a program
 * that looks up key 0 of an array map, tests the result against NULL and returns the value,
 * and runs it after storing 7 there. The refusal check loads programs the verifier refuses
 * for their calls and looks for the reason in the log: a helper given a number for its map,
 * a chain of three subprograms of 200 stack bytes each, and a subprogram returning a pointer
 * to its own stack. It prints "bpfcallck: ok NAME" per check and "bpfcallck: all N checks
 * passed" (or "bpfcallck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bpflib.h"

#define TEST_TYPE 24

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
#define SUBCALL(off) INSN(0x85, 0, BPF_CALL_SUBPROG, 0, (off))
#define EXIT INSN(0x95, 0, 0, 0, 0)

struct ctx {
    unsigned word[4];
    unsigned out[4];
};

static char log_text[8192];

/* Loads n instructions with the verifier's log in log_text: the descriptor or -errno. */
static long load(const struct bpf_user_insn *insns, unsigned n)
{
    memset(log_text, 0, sizeof log_text);
    return bpf_prog_make(TEST_TYPE, insns, n, NULL, log_text, sizeof log_text, 1);
}

/* One test run on a context with word[0] = w: 0 with the result and the context after it. */
static long run(long fd, unsigned w, unsigned *retval, struct ctx *out)
{
    struct ctx in = {{w, 0, 0, 0}, {0, 0, 0, 0}};
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_size_in = sizeof in;
    a.test.ctx_in = (unsigned long)&in;
    a.test.ctx_size_out = sizeof *out;
    a.test.ctx_out = (unsigned long)out;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    *retval = a.test.retval;
    return r;
}

static const char *check_subprogram(void)
{
    static const struct bpf_user_insn prog[] = {
        INSN(0xbf, 6, 1, 0, 0),  /* r6 = r1 */
        INSN(0x61, 1, 6, 0, 0),  /* r1 = *(u32 *)(r6 + 0) */
        SUBCALL(2),              /* r0 = twice_plus_one(r1) */
        INSN(0x63, 6, 0, 16, 0), /* *(u32 *)(r6 + 16) = r0 */
        EXIT,
        INSN(0xbf, 0, 1, 0, 0),  /* twice_plus_one: r0 = r1 */
        INSN(0x0f, 0, 1, 0, 0),  /* r0 += r1 */
        INSN(0x07, 0, 0, 0, 1),  /* r0 += 1 */
        EXIT,
    };
    long fd = load(prog, sizeof prog / sizeof prog[0]);
    if (fd < 0)
        return usr_fail("load gave %ld: %s", fd, log_text);
    unsigned retval = 0;
    struct ctx out;
    memset(&out, 0xee, sizeof out);
    long r = run(fd, 20, &retval, &out);
    close(fd);
    if (r != 0 || retval != 41 || out.out[0] != 41)
        return usr_fail("run gave %ld, result %u, out[0] %u", r, retval, out.out[0]);
    return NULL;
}

static const char *check_map_lookup(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 1, 0, "calls", 0);
    if (map < 0)
        return usr_fail("map create gave %ld", map);
    unsigned key = 0, value = 7;
    long r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &key, &value, 0);
    if (r != 0) {
        close((int)map);
        return usr_fail("update gave %ld", r);
    }
    const struct bpf_user_insn prog[] = {
        INSN(0xbf, 6, 1, 0, 0),                          /* r6 = r1 */
        INSN(0x62, 10, 0, -4, 0),                        /* *(u32 *)(r10 - 4) = 0 */
        INSN(0x18, 1, BPF_LD_IMM64_MAP_FD, 0, (int)map), /* r1 = map */
        INSN(0x00, 0, 0, 0, 0),
        INSN(0xbf, 2, 10, 0, 0),                         /* r2 = r10 */
        INSN(0x07, 2, 0, 0, -4),                         /* r2 += -4 */
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_LOOKUP_ELEM), /* r0 = lookup(map, &key) */
        INSN(0x15, 0, 0, 3, 0),                          /* if r0 == 0 goto out */
        INSN(0x61, 0, 0, 0, 0),                          /* r0 = *(u32 *)(r0 + 0) */
        INSN(0x63, 6, 0, 16, 0),                         /* *(u32 *)(r6 + 16) = r0 */
        EXIT,
        INSN(0xb7, 0, 0, 0, 0),                          /* out: r0 = 0 */
        EXIT,
    };
    long fd = load(prog, sizeof prog / sizeof prog[0]);
    close((int)map);  /* the program holds the map from here */
    if (fd < 0)
        return usr_fail("load gave %ld: %s", fd, log_text);
    unsigned retval = 0;
    struct ctx out;
    memset(&out, 0, sizeof out);
    r = run(fd, 0, &retval, &out);
    close(fd);
    if (r != 0 || retval != 7 || out.out[0] != 7)
        return usr_fail("run gave %ld, result %u, out[0] %u", r, retval, out.out[0]);
    return NULL;
}

static const char *check_refusals(void)
{
    static const struct bpf_user_insn number_for_map[] = {
        INSN(0xb7, 1, 0, 0, 0),                          /* r1 = 0 */
        INSN(0xbf, 2, 10, 0, 0),                         /* r2 = r10 */
        INSN(0x07, 2, 0, 0, -4),                         /* r2 += -4 */
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_LOOKUP_ELEM), /* lookup(0, fp - 4) */
        INSN(0xb7, 0, 0, 0, 0),
        EXIT,
    };
    /* Subprogram i stores 8 bytes at fp - 200 and calls subprogram i + 1. */
    static const struct bpf_user_insn deep_stack[] = {
        INSN(0x7a, 10, 0, -200, 0), SUBCALL(2), INSN(0xb7, 0, 0, 0, 0), EXIT,
        INSN(0x7a, 10, 0, -200, 0), SUBCALL(2), INSN(0xb7, 0, 0, 0, 0), EXIT,
        INSN(0x7a, 10, 0, -200, 0), INSN(0xb7, 0, 0, 0, 0), INSN(0xb7, 0, 0, 0, 0), EXIT,
    };
    static const struct bpf_user_insn stack_returned[] = {
        SUBCALL(2), INSN(0xb7, 0, 0, 0, 0), EXIT,
        INSN(0xbf, 0, 10, 0, 0), /* r0 = r10 */
        EXIT,
    };
    const struct {
        const char *what;
        const struct bpf_user_insn *insns;
        unsigned n;
        long want;
        const char *reason;
    } cases[] = {
        {"number for a map", number_for_map, sizeof number_for_map / sizeof number_for_map[0], -EACCES,
         "R1 type=inv expected=map_ptr\n"},
        {"deep stack", deep_stack, sizeof deep_stack / sizeof deep_stack[0], -EACCES,
         "combined stack size of 3 calls is 672. Too large\n"},
        {"stack returned", stack_returned, sizeof stack_returned / sizeof stack_returned[0], -EINVAL,
         "cannot return stack pointer to the caller\n"},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = load(cases[i].insns, cases[i].n);
        if (r >= 0)
            close((int)r);
        if (r != cases[i].want)
            return usr_fail("%s gave %ld, not %ld: %s", cases[i].what, r, cases[i].want, log_text);
        if (!strstr(log_text, cases[i].reason))
            return usr_fail("%s: the log reads %s", cases[i].what, log_text);
    }
    return NULL;
}

static const struct usr_check checks[] = {
    {"subprogram", check_subprogram},
    {"map_lookup", check_map_lookup},
    {"refusals", check_refusals},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "bpfcallck");
}
