/* /bin/bpfhashck: the hash map types through the bpf system call (361): creation checks; the
 * hash and per-CPU hash, preallocated or not, refusing a new key when full while replacing
 * still works; update flags and delete; per-CPU values in 8-byte slots; LRU hashes that never
 * fill and evict keys that a program did not look up; LRU and zero-seed maps refused without
 * CAP_SYS_ADMIN; the same walk order from two zero-seed maps; a hash of maps storing an inner
 * map by descriptor; updates and deletes from a program. Runs on the test image (its program type 24 looks keys up). Run as root.
 * Each check runs in a child process of its own; it prints "bpfhashck: ok NAME" per check,
 * one line per failure and "bpfhashck: all N checks passed" (or "bpfhashck: F of N checks
 * failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include "bpflib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define TEST_TYPE 24
#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
#define EXIT INSN(0x95, 0, 0, 0, 0)
#define ENOTSUPP 524

#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

static long lookup(long fd, unsigned key, void *value)
{
    return bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, value, 0);
}

static long update(long fd, unsigned key, const void *value, unsigned long long flags)
{
    return bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, (void *)value, flags);
}

static long update64(long fd, unsigned key, unsigned long long value, unsigned long long flags)
{
    return update(fd, key, &value, flags);
}

static long delete_key(long fd, unsigned key)
{
    return bpf_elem(BPF_CMD_MAP_DELETE, fd, &key, NULL, 0);
}

/* The keys of a map with 4-byte keys, walked with the next-key command: their count (at most
 * max), or -errno. */
static long walk(long fd, unsigned *keys, unsigned max)
{
    unsigned n = 0, next;
    long r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0);
    while (r == 0 && n < max) {
        keys[n++] = next;
        unsigned cur = next;
        r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &cur, &next, 0);
    }
    return r == -ENOENT ? (long)n : r;
}

static const char *create_checks(void)
{
    static const struct {
        const char *name;
        unsigned type, key_size, value_size, max_entries, flags;
        long expect;
    } cases[] = {
        {"LRU without preallocation", BPF_MAPTYPE_LRU_HASH, 4, 8, 4, BPF_MAPF_NO_PREALLOC, -ENOTSUPP},
        {"own LRU lists on a plain hash", BPF_MAPTYPE_HASH, 4, 8, 4, BPF_MAPF_NO_COMMON_LRU, -EINVAL},
        {"key of 513 bytes", BPF_MAPTYPE_HASH, 513, 8, 4, 0, -E2BIG},
        {"value of 4193768 bytes", BPF_MAPTYPE_HASH, 4, 4193768, 1, 0, -E2BIG},
        {"no entries", BPF_MAPTYPE_HASH, 4, 8, 0, 0, -EINVAL},
        {"hash of maps with 8-byte values", BPF_MAPTYPE_HASH_OF_MAPS, 4, 8, 4, 0, -EINVAL},
        {"key of 512 bytes", BPF_MAPTYPE_HASH, 512, 8, 4, 0, 0},
        {"per-CPU hash", BPF_MAPTYPE_PERCPU_HASH, 4, 8, 4, 0, 0},
        {"LRU hash with its own lists", BPF_MAPTYPE_LRU_HASH, 4, 8, 4, BPF_MAPF_NO_COMMON_LRU, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = bpf_map_make(cases[i].type, cases[i].key_size, cases[i].value_size, cases[i].max_entries,
                              cases[i].flags, NULL, 0);
        if (r >= 0) {
            close((int)r);
            r = 0;
        }
        EXPECT(r == cases[i].expect, "%s: %ld, expected %ld", cases[i].name, r, cases[i].expect);
    }
    return NULL;
}

static const char *full_table(void)
{
    static const struct {
        const char *name;
        unsigned type, flags;
    } cases[] = {
        {"hash", BPF_MAPTYPE_HASH, 0},
        {"hash without preallocation", BPF_MAPTYPE_HASH, BPF_MAPF_NO_PREALLOC},
        {"per-CPU hash", BPF_MAPTYPE_PERCPU_HASH, 0},
        {"per-CPU hash without preallocation", BPF_MAPTYPE_PERCPU_HASH, BPF_MAPF_NO_PREALLOC},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *name = cases[i].name;
        long fd = bpf_map_make(cases[i].type, 4, 8, 4, cases[i].flags, "full", 0);
        EXPECT(fd >= 0, "%s: create %ld", name, fd);
        for (unsigned k = 0; k < 4; k++)
            EXPECT(update64(fd, k, 100 + k, BPF_ELEM_ANY) == 0, "%s: key %u", name, k);
        long r = update64(fd, 4, 104, BPF_ELEM_ANY);
        EXPECT(r == -E2BIG, "%s: a fifth key gave %ld", name, r);
        for (unsigned k = 0; k < 4; k++) {
            r = update64(fd, k, 200 + k, BPF_ELEM_EXIST);
            EXPECT(r == 0, "%s: replacing key %u in the full table gave %ld", name, k, r);
        }
        for (unsigned k = 0; k < 4; k++) {
            unsigned long long v = 0;
            EXPECT(lookup(fd, k, &v) == 0 && v == 200 + k, "%s: key %u reads %llu", name, k, v);
        }
        EXPECT(delete_key(fd, 1) == 0, "%s: delete", name);
        EXPECT(update64(fd, 4, 104, BPF_ELEM_ANY) == 0, "%s: a key fits after a delete", name);
        unsigned keys[8];
        long n = walk(fd, keys, 8);
        EXPECT(n == 4, "%s: the walk found %ld keys", name, n);
        close((int)fd);
    }
    return NULL;
}

static const char *flags_and_delete(void)
{
    static const unsigned types[] = {BPF_MAPTYPE_HASH, BPF_MAPTYPE_PERCPU_HASH, BPF_MAPTYPE_LRU_HASH,
                                     BPF_MAPTYPE_LRU_PERCPU_HASH};
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        unsigned t = types[i];
        long fd = bpf_map_make(t, 4, 8, 4, 0, NULL, 0);
        EXPECT(fd >= 0, "type %u: create %ld", t, fd);
        EXPECT(update64(fd, 1, 11, BPF_ELEM_ANY) == 0, "type %u: first update", t);
        long r;
        EXPECT((r = update64(fd, 1, 12, BPF_ELEM_NOEXIST)) == -EEXIST, "type %u: only-if-absent gave %ld", t, r);
        EXPECT((r = update64(fd, 2, 12, BPF_ELEM_EXIST)) == -ENOENT, "type %u: only-if-present gave %ld", t, r);
        EXPECT((r = update64(fd, 1, 12, BPF_ELEM_LOCK)) == -EINVAL, "type %u: lock bit gave %ld", t, r);
        EXPECT((r = update64(fd, 1, 12, 3)) == -EINVAL, "type %u: flags 3 gave %ld", t, r);
        unsigned long long v = 0;
        EXPECT(lookup(fd, 1, &v) == 0 && v == 11, "type %u: a failed update changed the value: %llu", t, v);
        EXPECT((r = lookup(fd, 2, &v)) == -ENOENT, "type %u: missing key gave %ld", t, r);
        EXPECT((r = delete_key(fd, 2)) == -ENOENT, "type %u: deleting a missing key gave %ld", t, r);
        EXPECT(delete_key(fd, 1) == 0, "type %u: delete", t);
        EXPECT((r = lookup(fd, 1, &v)) == -ENOENT, "type %u: deleted key gave %ld", t, r);
        close((int)fd);
    }
    return NULL;
}

static const char *percpu_values(void)
{
    /* A 4-byte value travels in one 8-byte slot per CPU (one CPU here). */
    long fd = bpf_map_make(BPF_MAPTYPE_PERCPU_HASH, 4, 4, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create %ld", fd);
    unsigned in[2] = {0x11223344, 0x55667788}, out[3] = {0, 0, 0xeeeeeeee};
    EXPECT(update(fd, 7, in, BPF_ELEM_ANY) == 0, "update");
    EXPECT(lookup(fd, 7, out) == 0, "lookup");
    EXPECT(out[0] == in[0] && out[1] == in[1], "read back %08x %08x", out[0], out[1]);
    EXPECT(out[2] == 0xeeeeeeee, "the lookup wrote past one slot");
    close((int)fd);
    return NULL;
}

/* A program of the tests' type that looks up the key in context word 0: 1 when found. */
static long lookup_prog(long map)
{
    const struct bpf_user_insn prog[] = {
        INSN(0x61, 1, 1, 0, 0),                          /* r1 = *(u32 *)(r1 + 0) */
        INSN(0x63, 10, 1, -4, 0),                        /* *(u32 *)(r10 - 4) = r1 */
        INSN(0x18, 1, BPF_LD_IMM64_MAP_FD, 0, (int)map), /* r1 = map */
        INSN(0x00, 0, 0, 0, 0),
        INSN(0xbf, 2, 10, 0, 0),                         /* r2 = r10 */
        INSN(0x07, 2, 0, 0, -4),                         /* r2 += -4 */
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_LOOKUP_ELEM), /* r0 = lookup(map, &key) */
        INSN(0x15, 0, 0, 2, 0),                          /* if r0 == 0 goto miss */
        INSN(0xb7, 0, 0, 0, 1),                          /* r0 = 1 */
        EXIT,
        INSN(0xb7, 0, 0, 0, 0),                          /* miss: r0 = 0 */
        EXIT,
    };
    static char log[4096];
    long fd = bpf_prog_make(TEST_TYPE, prog, sizeof prog / sizeof prog[0], "hashlookup", log, sizeof log, 1);
    if (fd < 0)
        fprintf(stderr, "bpfhashck: load: %s\n", log);
    return fd;
}

/* Runs the lookup program for `key`: its result, or -errno. */
static long prog_lookup(long prog, unsigned key)
{
    unsigned ctx[8] = {key};
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog;
    a.test.ctx_size_in = sizeof ctx;
    a.test.ctx_in = (unsigned long)ctx;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    return r < 0 ? r : (long)a.test.retval;
}

/* A program of the tests' type that updates key word 0 to the value word 1 (as 8 bytes), or,
 * with word 2 set, deletes key word 0: the helper's result. */
static long update_prog(long map)
{
    const struct bpf_user_insn prog[] = {
        INSN(0xbf, 6, 1, 0, 0),                          /* r6 = r1 */
        INSN(0x61, 1, 6, 0, 0),                          /* r1 = *(u32 *)(r6 + 0) */
        INSN(0x63, 10, 1, -4, 0),                        /* *(u32 *)(r10 - 4) = r1 */
        INSN(0x61, 1, 6, 4, 0),                          /* r1 = *(u32 *)(r6 + 4) */
        INSN(0x7b, 10, 1, -16, 0),                       /* *(u64 *)(r10 - 16) = r1 */
        INSN(0x18, 1, BPF_LD_IMM64_MAP_FD, 0, (int)map), /* r1 = map */
        INSN(0x00, 0, 0, 0, 0),
        INSN(0xbf, 2, 10, 0, 0),                         /* r2 = r10 */
        INSN(0x07, 2, 0, 0, -4),                         /* r2 += -4 */
        INSN(0x61, 7, 6, 8, 0),                          /* r7 = *(u32 *)(r6 + 8) */
        INSN(0x55, 7, 0, 5, 0),                          /* if r7 != 0 goto delete */
        INSN(0xbf, 3, 10, 0, 0),                         /* r3 = r10 */
        INSN(0x07, 3, 0, 0, -16),                        /* r3 += -16 */
        INSN(0xb7, 4, 0, 0, 0),                          /* r4 = 0 */
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_UPDATE_ELEM), /* r0 = update(map, &key, &value, 0) */
        EXIT,
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_DELETE_ELEM), /* delete: r0 = delete(map, &key) */
        EXIT,
    };
    static char log[4096];
    long fd = bpf_prog_make(TEST_TYPE, prog, sizeof prog / sizeof prog[0], "hashupdate", log, sizeof log, 1);
    if (fd < 0)
        fprintf(stderr, "bpfhashck: load: %s\n", log);
    return fd;
}

static long prog_run3(long prog, unsigned w0, unsigned w1, unsigned w2)
{
    unsigned ctx[8] = {w0, w1, w2};
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog;
    a.test.ctx_size_in = sizeof ctx;
    a.test.ctx_in = (unsigned long)ctx;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    return r < 0 ? r : (long)(int)a.test.retval;
}

static const char *program_updates(void)
{
    static const struct {
        const char *name;
        unsigned type, flags;
    } cases[] = {
        {"hash", BPF_MAPTYPE_HASH, 0},
        {"hash without preallocation", BPF_MAPTYPE_HASH, BPF_MAPF_NO_PREALLOC},
        {"per-CPU hash", BPF_MAPTYPE_PERCPU_HASH, 0},
        {"LRU hash", BPF_MAPTYPE_LRU_HASH, 0},
        {"LRU per-CPU hash", BPF_MAPTYPE_LRU_PERCPU_HASH, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *name = cases[i].name;
        long fd = bpf_map_make(cases[i].type, 4, 8, 4, cases[i].flags, "progupd", 0);
        EXPECT(fd >= 0, "%s: create %ld", name, fd);
        long prog = update_prog(fd);
        EXPECT(prog >= 0, "%s: program load %ld", name, prog);
        long r = prog_run3(prog, 5, 77, 0);
        EXPECT(r == 0, "%s: the program's update gave %ld", name, r);
        unsigned long long v = 0;
        EXPECT(lookup(fd, 5, &v) == 0 && v == 77, "%s: the system call reads %llu", name, v);
        EXPECT((r = prog_run3(prog, 5, 0, 1)) == 0, "%s: the program's delete gave %ld", name, r);
        EXPECT((r = lookup(fd, 5, &v)) == -ENOENT, "%s: the deleted key gave %ld", name, r);
        EXPECT((r = prog_run3(prog, 5, 0, 1)) == -ENOENT, "%s: a second delete gave %ld", name, r);
        close((int)prog);
        close((int)fd);
    }
    return NULL;
}

static const char *lru_eviction(void)
{
    static const struct {
        const char *name;
        unsigned type, flags;
    } cases[] = {
        {"LRU hash", BPF_MAPTYPE_LRU_HASH, 0},
        {"LRU hash with its own lists", BPF_MAPTYPE_LRU_HASH, BPF_MAPF_NO_COMMON_LRU},
        {"LRU per-CPU hash", BPF_MAPTYPE_LRU_PERCPU_HASH, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const char *name = cases[i].name;
        long fd = bpf_map_make(cases[i].type, 4, 8, 8, cases[i].flags, "lru", 0);
        EXPECT(fd >= 0, "%s: create %ld", name, fd);
        long prog = lookup_prog(fd);
        EXPECT(prog >= 0, "%s: program load %ld", name, prog);
        for (unsigned k = 0; k < 8; k++)
            EXPECT(update64(fd, k, k, BPF_ELEM_ANY) == 0, "%s: key %u", name, k);
        /* A program uses keys 0 to 3; the system call's lookups of 4 to 7 do not count. */
        for (unsigned k = 0; k < 4; k++) {
            long r = prog_lookup(prog, k);
            EXPECT(r == 1, "%s: the program's lookup of %u gave %ld", name, k, r);
        }
        unsigned long long v;
        for (unsigned k = 4; k < 8; k++)
            EXPECT(lookup(fd, k, &v) == 0, "%s: key %u before the eviction", name, k);
        EXPECT(update64(fd, 8, 8, BPF_ELEM_ANY) == 0, "%s: a key beyond the table", name);
        EXPECT(lookup(fd, 8, &v) == 0 && v == 8, "%s: the new key", name);
        for (unsigned k = 0; k < 4; k++)
            EXPECT(lookup(fd, k, &v) == 0 && v == k, "%s: recently used key %u was evicted", name, k);
        unsigned gone = 0;
        for (unsigned k = 4; k < 8; k++)
            gone += lookup(fd, k, &v) == -ENOENT;
        EXPECT(gone >= 1, "%s: nothing was evicted", name);
        /* The table never fills. */
        for (unsigned k = 100; k < 200; k++)
            EXPECT(update64(fd, k, k, BPF_ELEM_ANY) == 0, "%s: key %u", name, k);
        unsigned keys[16];
        long n = walk(fd, keys, 16);
        EXPECT(n > 0 && n <= 8, "%s: the walk found %ld keys", name, n);
        EXPECT(lookup(fd, 199, &v) == 0, "%s: the last key", name);
        close((int)prog);
        close((int)fd);
    }
    return NULL;
}

static const char *needs_admin(void)
{
    /* This check runs in a child of its own: dropping to another user stays there. */
    char text[16] = "";
    usr_read_text("/proc/sys/kernel/unprivileged_bpf_disabled", text, sizeof text);
    EXPECT(setuid(65534) == 0, "setuid: %s", strerror(errno));
    long r = bpf_map_make(BPF_MAPTYPE_LRU_HASH, 4, 8, 4, 0, NULL, 0);
    EXPECT(r == -EPERM, "LRU hash without CAP_SYS_ADMIN: %ld", r);
    r = bpf_map_make(BPF_MAPTYPE_HASH, 4, 8, 4, BPF_MAPF_ZERO_SEED, NULL, 0);
    EXPECT(r == -EPERM, "zero-seed hash without CAP_SYS_ADMIN: %ld", r);
    if (text[0] == '0') {
        /* Not refused for being unprivileged alone. */
        r = bpf_map_make(BPF_MAPTYPE_HASH, 4, 8, 4, 0, NULL, 0);
        EXPECT(r >= 0, "plain hash without CAP_SYS_ADMIN: %ld", r);
        close((int)r);
    }
    return NULL;
}

static const char *zero_seed_order(void)
{
    static const unsigned keys[] = {5, 17, 3, 99, 42, 7, 64, 1000, 12, 8};
    unsigned order[2][16];
    for (int m = 0; m < 2; m++) {
        long fd = bpf_map_make(BPF_MAPTYPE_HASH, 4, 8, 16, BPF_MAPF_ZERO_SEED, NULL, 0);
        EXPECT(fd >= 0, "create %ld", fd);
        for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
            EXPECT(update64(fd, keys[i], i, BPF_ELEM_ANY) == 0, "key %u", keys[i]);
        long n = walk(fd, order[m], 16);
        EXPECT(n == (long)(sizeof keys / sizeof keys[0]), "map %d: the walk found %ld keys", m, n);
        /* A key not in the map starts the walk again. */
        unsigned missing = 123456, next = 0;
        EXPECT(bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &missing, &next, 0) == 0 && next == order[m][0],
               "map %d: a missing key gave %u, the first is %u", m, next, order[m][0]);
        close((int)fd);
    }
    EXPECT(!memcmp(order[0], order[1], sizeof keys), "two zero-seed maps walk in different orders");
    return NULL;
}

static const char *hash_of_maps(void)
{
    long inner = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 2, 0, "inner", 0);
    EXPECT(inner >= 0, "inner create %ld", inner);
    long other = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 3, 0, NULL, 0);
    EXPECT(other >= 0, "other create %ld", other);
    long outer = bpf_map_make(BPF_MAPTYPE_HASH_OF_MAPS, 4, 4, 2, 0, "outer", (int)inner);
    EXPECT(outer >= 0, "outer create %ld", outer);
    unsigned ufd = (unsigned)inner, id = 0;
    EXPECT(update(outer, 40, &ufd, BPF_ELEM_ANY) == 0, "store the inner map");
    EXPECT(lookup(outer, 40, &id) == 0, "lookup");
    long want = bpf_map_id(inner);
    EXPECT(id == (unsigned)want, "lookup gave id %u, the inner map's is %ld", id, want);
    ufd = (unsigned)other;
    long r = update(outer, 41, &ufd, BPF_ELEM_ANY);
    EXPECT(r == -EINVAL, "a map unlike the template gave %ld", r);
    EXPECT((r = lookup(outer, 41, &id)) == -ENOENT, "the refused key gave %ld", r);
    EXPECT(delete_key(outer, 40) == 0, "delete");
    EXPECT((r = delete_key(outer, 40)) == -ENOENT, "second delete gave %ld", r);
    close((int)outer);
    close((int)other);
    close((int)inner);
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"create checks", create_checks},
        {"a full table still replaces", full_table},
        {"update flags and delete", flags_and_delete},
        {"per-CPU values", percpu_values},
        {"updates and deletes from a program", program_updates},
        {"LRU eviction spares used keys", lru_eviction},
        {"LRU and zero seed need CAP_SYS_ADMIN", needs_admin},
        {"zero-seed walk order", zero_seed_order},
        {"hash of maps", hash_of_maps},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "bpfhashck");
}
