/* /bin/bpfprogck: programs through the bpf system call (361), with the test image's program
 * type of the tests' own (type 24: a 32-byte context of eight words, the last four writable).
 *
 * The load check loads a program that adds two context words, stores the sum in the
 * context and returns it, and runs it with a context in and out. The information check reads
 * the program's record (type, id, tag, name, the translated instructions) and its fdinfo
 * text, and again as an unprivileged user, who gets no instructions. The refusal check gives
 * loads with a reserved flag, names without a NUL or with a hyphen, no instructions, an empty
 * type, an unprivileged caller, a program without an exit (with the verifier's log), and a
 * log buffer the kernel cannot write. The id check finds the program by id and sees the id
 * go with the last descriptor. The test-run check gives context sizes without addresses.
 * "bpfprogck dump" runs the dump check alone: a program that names a map and a place in its
 * value and calls a helper; the translated instructions show the map's id (source 1, and
 * source 2 with the offset) and the call without its target.
 * It prints "bpfprogck: ok NAME" per check and "bpfprogck: all N checks passed" (or
 * "bpfprogck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bpflib.h"

#define TEST_TYPE 24
#define NOBODY 65534

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
/* out[0] = word[0] + word[1]; the sum is the result. */
static const struct bpf_user_insn adder[] = {
    INSN(0x61, 2, 1, 0, 0),  /* r2 = *(u32 *)(r1 + 0) */
    INSN(0x61, 3, 1, 4, 0),  /* r3 = *(u32 *)(r1 + 4) */
    INSN(0x0f, 2, 3, 0, 0),  /* r2 += r3 */
    INSN(0x63, 1, 2, 16, 0), /* *(u32 *)(r1 + 16) = r2 */
    INSN(0xbf, 0, 2, 0, 0),  /* r0 = r2 */
    INSN(0x95, 0, 0, 0, 0),  /* exit */
};
#define ADDER_LEN (sizeof adder / sizeof adder[0])

struct ctx {
    unsigned word[4];
    unsigned out[4];
};

static long load_adder(const char *name)
{
    return bpf_prog_make(TEST_TYPE, adder, ADDER_LEN, name, NULL, 0, 0);
}

static long prog_info(long fd, struct bpf_prog_info *info)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof *info;
    a.info.info = (unsigned long)info;
    long r = bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof a);
    return r ? r : (long)a.info.info_len;
}

static const char *check_load_and_run(void)
{
    long fd = load_adder("adder");
    if (fd < 0)
        return usr_fail("load gave %ld", fd);
    struct ctx in = {{40, 2, 0, 0}, {0, 0, 0, 0}}, out;
    memset(&out, 0xee, sizeof out);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_size_in = sizeof in;
    a.test.ctx_in = (unsigned long)&in;
    a.test.ctx_size_out = sizeof out;
    a.test.ctx_out = (unsigned long)&out;
    a.test.repeat = 100;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    if (r != 0)
        return usr_fail("test run gave %ld", r);
    if (a.test.retval != 42 || out.out[0] != 42 || out.word[0] != 40 || a.test.ctx_size_out != sizeof out)
        return usr_fail("result %u, out[0] %u, word[0] %u, size %u", a.test.retval, out.out[0], out.word[0],
                        a.test.ctx_size_out);
    close(fd);
    return NULL;
}

static const char *check_information(void)
{
    long fd = load_adder("info.v2");
    if (fd < 0)
        return usr_fail("load gave %ld", fd);
    struct bpf_user_insn dump[ADDER_LEN + 2];
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    info.xlated_prog_len = sizeof dump;
    info.xlated_prog_insns = (unsigned long)dump;
    long r = prog_info(fd, &info);
    if (r != (long)sizeof info)
        return usr_fail("information gave %ld", r);
    if (info.type != TEST_TYPE || info.id == 0 || strcmp(info.name, "info.v2") != 0)
        return usr_fail("type %u, id %u, name %.16s", info.type, info.id, info.name);
    if (info.xlated_prog_len != sizeof adder || memcmp(dump, adder, sizeof adder) != 0)
        return usr_fail("translated length %u, or other instructions", info.xlated_prog_len);
    if (info.created_by_uid != 0 || info.load_time == 0)
        return usr_fail("creator %u, load time %llu", info.created_by_uid, info.load_time);

    char path[64], text[512], want[256], tag[17];
    for (int i = 0; i < 8; i++)
        snprintf(tag + 2 * i, 3, "%02x", info.tag[i]);
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    if (usr_read_text(path, text, sizeof text) < 0)
        return usr_fail("%s: %s", path, strerror(errno));
    snprintf(want, sizeof want, "prog_type:\t24\nprog_jited:\t0\nprog_tag:\t%s\nmemlock:\t4096\nprog_id:\t%u\n",
             tag, info.id);
    if (!strstr(text, want) || !strstr(text, "run_cnt:\t"))
        return usr_fail("fdinfo reads %s", text);

    /* Unprivileged: the same identity, no instructions and no lengths. */
    int status = -1;
    pid_t child = fork();
    if (child == 0) {
        if (setuid(NOBODY) != 0)
            _exit(100);
        struct bpf_prog_info u;
        memset(&u, 0, sizeof u);
        memset(dump, 0x77, sizeof dump);
        u.xlated_prog_len = sizeof dump;
        u.xlated_prog_insns = (unsigned long)dump;
        if (prog_info(fd, &u) != (long)sizeof u)
            _exit(101);
        if (u.id != info.id || u.type != TEST_TYPE || memcmp(u.tag, info.tag, 8) != 0)
            _exit(102);
        _exit(u.xlated_prog_len == 0 && dump[0].code == 0x77 ? 0 : 103);
    }
    waitpid(child, &status, 0);
    close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("unprivileged information: status %#x", status);
    return NULL;
}

static const char *check_load_refusals(void)
{
    static const struct bpf_user_insn no_exit[] = {INSN(0xb7, 0, 0, 0, 0), INSN(0xb7, 0, 0, 0, 1)};
    static char log[512];
    union bpf_attr a;
    long r;
    struct {
        const char *what;
        unsigned flags, count, type;
        const char *name;
        long want;
    } cases[] = {
        {"flag 0x10", 0x10, ADDER_LEN, TEST_TYPE, "x", -EINVAL},
        {"16 characters, no NUL", 0, ADDER_LEN, TEST_TYPE, "abcdefghijklmnop", -EINVAL},
        {"hyphen", 0, ADDER_LEN, TEST_TYPE, "a-b", -EINVAL},
        {"no instructions", 0, 0, TEST_TYPE, "x", -E2BIG},
        {"empty type", 0, ADDER_LEN, 2, "x", -EINVAL},
        {"type past the table", 0, ADDER_LEN, 26, "x", -EINVAL},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        bpf_prog_load_attr(&a, TEST_TYPE, adder, cases[i].count, cases[i].name, NULL, 0, 0);
        a.load.prog_flags = cases[i].flags;
        a.load.prog_type = cases[i].type;
        if ((r = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a)) != cases[i].want)
            return usr_fail("%s gave %ld, not %ld", cases[i].what, r, cases[i].want);
    }
    /* The verifier's refusal, with its reason in the log. */
    bpf_prog_load_attr(&a, TEST_TYPE, no_exit, 2, "x", NULL, 0, 0);
    a.load.log_level = 1;
    a.load.log_size = sizeof log;
    a.load.log_buf = (unsigned long)log;
    if ((r = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a)) != -EINVAL)
        return usr_fail("a program without an exit gave %ld", r);
    if (!strstr(log, "last insn is not an exit or jmp\n"))
        return usr_fail("the log reads %s", log);
    /* A log the kernel cannot write. */
    bpf_prog_load_attr(&a, TEST_TYPE, adder, ADDER_LEN, "x", NULL, 0, 0);
    a.load.log_level = 1;
    a.load.log_size = 4096;
    a.load.log_buf = 0xc0000000ul;
    if ((r = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a)) != -EFAULT)
        return usr_fail("an unwritable log gave %ld", r);
    /* Only socket filters and cgroup packet programs load without the capability. */
    int status = -1;
    pid_t child = fork();
    if (child == 0) {
        if (setuid(NOBODY) != 0)
            _exit(100);
        _exit(load_adder("x") == -EPERM ? 0 : 101);
    }
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("unprivileged load: status %#x", status);
    return NULL;
}

static const char *check_ids(void)
{
    long fd = load_adder("ids");
    if (fd < 0)
        return usr_fail("load gave %ld", fd);
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    long r = prog_info(fd, &info);
    if (r < 0)
        return usr_fail("information gave %ld", r);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.next_id.start_id = info.id - 1;
    if ((r = bpf_call(BPF_CMD_PROG_NEXT_ID, &a, sizeof a)) != 0 || a.next_id.next_id != info.id)
        return usr_fail("next id after %u: %ld, %u", info.id - 1, r, a.next_id.next_id);
    memset(&a, 0, sizeof a);
    a.by_id.id = info.id;
    long again = bpf_call(BPF_CMD_PROG_FD_BY_ID, &a, sizeof a);
    if (again < 0)
        return usr_fail("descriptor by id gave %ld", again);
    close(fd);
    struct bpf_prog_info second;
    memset(&second, 0, sizeof second);
    if (prog_info(again, &second) < 0 || second.id != info.id)
        return usr_fail("the second descriptor names id %u", second.id);
    close(again);
    /* The id goes with the last reference, once its release has run. */
    for (int i = 0; i < 100; i++) {
        if ((r = bpf_call(BPF_CMD_PROG_FD_BY_ID, &a, sizeof a)) == -ENOENT)
            return NULL;
        if (r >= 0)
            close((int)r);
        usleep(10000);
    }
    return usr_fail("the id outlived its program: %ld", r);
}

static const char *check_test_run_record(void)
{
    long fd = load_adder("rec");
    if (fd < 0)
        return usr_fail("load gave %ld", fd);
    static struct ctx c;
    union bpf_attr a;
    long r;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_size_in = sizeof c;
    if ((r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a)) != -EINVAL)
        return usr_fail("a context size without an address gave %ld", r);
    a.test.ctx_size_in = 0;
    a.test.ctx_out = (unsigned long)&c;
    if ((r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a)) != -EINVAL)
        return usr_fail("an output address without a size gave %ld", r);
    a.test.ctx_out = 0;
    if ((r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a)) != 0 || a.test.retval != 0)
        return usr_fail("a run on a zero context gave %ld, result %u", r, a.test.retval);
    close(fd);
    return NULL;
}

/* The translated dump shows map references as map ids, helper calls without their target. */
static const char *check_translated_map_refs(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 1, 0, "refs", 0);
    if (map < 0)
        return usr_fail("map create gave %ld", map);
    long map_id = bpf_map_id(map);
    const struct bpf_user_insn insns[] = {
        INSN(0x18, 1, 1, 0, (int)map), INSN(0, 0, 0, 0, 0), /* r1 = the map */
        INSN(0x18, 2, 2, 0, (int)map), INSN(0, 0, 0, 0, 4), /* r2 = its value + 4 */
        INSN(0x85, 0, 0, 0, 5),                             /* the clock helper */
        INSN(0xb7, 0, 0, 0, 0),                             /* r0 = 0 */
        INSN(0x95, 0, 0, 0, 0),
    };
    union bpf_attr a;
    bpf_prog_load_attr(&a, TEST_TYPE, insns, sizeof insns / sizeof insns[0], "refs", NULL, 0, 0);
    long fd = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a);
    if (fd < 0)
        return usr_fail("load gave %ld", fd);
    struct bpf_user_insn dump[16];
    unsigned ids[2] = {0, 0};
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    info.xlated_prog_len = sizeof dump;
    info.xlated_prog_insns = (unsigned long)dump;
    info.nr_map_ids = 2;
    info.map_ids = (unsigned long)ids;
    long r = prog_info(fd, &info);
    if (r < 0)
        return usr_fail("information gave %ld", r);
    if (info.nr_map_ids != 1 || ids[0] != (unsigned)map_id)
        return usr_fail("%u map ids, the first %u, not %ld", info.nr_map_ids, ids[0], map_id);
    unsigned n = info.xlated_prog_len / 8;
    int saw_map = 0, saw_value = 0, saw_call = 0;
    for (unsigned i = 0; i < n && i < 16; i++) {
        if (dump[i].code == 0x18 && i + 1 < n) {
            unsigned src = BPF_USER_INSN_SRC(dump[i]);
            if (src == 1 && dump[i].imm == map_id && dump[i + 1].imm == 0)
                saw_map = 1;
            else if (src == 2 && dump[i].imm == map_id && dump[i + 1].imm == 4)
                saw_value = 1;
            else
                return usr_fail("64-bit load at %u: source %u, %d, %d", i, src, dump[i].imm, dump[i + 1].imm);
            i++;
        } else if (dump[i].code == 0x85) {
            if (dump[i].imm != 0)
                return usr_fail("the call at %u shows %d", i, dump[i].imm);
            saw_call = 1;
        }
    }
    if (!saw_map || !saw_value || !saw_call)
        return usr_fail("map %d, value %d, call %d in %u instructions", saw_map, saw_value, saw_call, n);
    close(fd);
    close(map);
    return NULL;
}

static const struct usr_check checks[] = {
    {"load_and_run", check_load_and_run},
    {"information", check_information},
    {"load_refusals", check_load_refusals},
    {"ids", check_ids},
    {"test_run_record", check_test_run_record},
};

static const struct usr_check dump_checks[] = {
    {"translated_map_refs", check_translated_map_refs},
};

/* "bpfprogck dump" runs the dump check alone. */
int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "dump") == 0)
        return usr_run_and_report(dump_checks, 1, "bpfprogck");
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "bpfprogck");
}
