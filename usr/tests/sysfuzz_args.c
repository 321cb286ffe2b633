/* The system-call fuzzer's generator: which call comes next and what its arguments are.
 *
 * Each kind of argument of sysfuzz.tables has a generator here. Values come mostly from
 * what the kernel is meant to accept (the constants of the tables, the families and options
 * a socket has, the commands of a device's class, addresses inside the pool's mappings) and
 * partly from around and beyond it (boundary numbers, lengths off by one around the records,
 * addresses that the process has not mapped or may not touch, random bits), so that both the
 * deep paths and the refusals run. Structures are built in the arena from the kinds of their
 * fields; a word that names a pool resource is written when the call is made (a fix-up).
 * Nothing here makes a system call: a description depends on the seed alone. */
#include "sysfuzz.h"

#include <string.h>

#define PAGE 4096u

/* ---- small helpers ---- */

uint32_t sf_alloc(struct sf_gen *g, uint32_t len)
{
    uint32_t off = (g->bump + 7) & ~7u;
    if (len > SF_ARENA_CALL || off > SF_ARENA_CALL - len)
        off = SF_ARENA_CALL - (len > SF_ARENA_CALL ? SF_ARENA_CALL : len);
    g->bump = off + len;
    return off;
}

void sf_fill_random(struct sf_gen *g, uint32_t off, uint32_t len)
{
    unsigned char *p = sf_at(off);
    uint32_t i = 0;
    switch (sf_below(&g->rng, 4)) {
    case 0:
        memset(p, 0, len);
        return;
    case 1:
        memset(p, sf_chance(&g->rng, 1, 2) ? 0xff : (int)sf_below(&g->rng, 256), len);
        return;
    default:
        for (; i + 4 <= len; i += 4) {
            uint32_t v = sf_rand(&g->rng);
            memcpy(p + i, &v, 4);
        }
        for (; i < len; i++)
            p[i] = (unsigned char)sf_rand(&g->rng);
    }
}

static void put32(uint32_t off, uint32_t v) { memcpy(sf_at(off), &v, 4); }
static void put16(uint32_t off, uint16_t v) { memcpy(sf_at(off), &v, 2); }
static void put8(uint32_t off, uint8_t v) { *(uint8_t *)sf_at(off) = v; }
static void put64(uint32_t off, uint64_t v) { memcpy(sf_at(off), &v, 8); }
static uint32_t addr_of(uint32_t off) { return (uint32_t)(SF_ARENA + off); }

void sf_add_fix(struct sf_gen *g, uint32_t off, uint8_t ref, uint8_t slot, uint8_t width, int32_t add)
{
    struct sf_rec *r = g->rec;
    if (r->nfix >= SF_MAX_FIX)
        return;
    r->fix[r->nfix++] = (struct sf_fix){off, ref, slot, width, add};
}

static void set_imm(struct sf_val *v, uint32_t x) { *v = (struct sf_val){SF_REF_IMM, 0, 0, x}; }
static void set_ref(struct sf_val *v, uint8_t ref, uint8_t slot, uint32_t add) { *v = (struct sf_val){ref, slot, 0, add}; }
static void set_buf(struct sf_val *v, uint32_t off, uint32_t len)
{
    *v = (struct sf_val){SF_REF_IMM, 0, (uint16_t)(len > 0xffff ? 0xffff : len), addr_of(off)};
}

static const uint32_t interesting[] = {
    0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 127, 128, 255, 256, 511, 512, 1023, 1024, 4095, 4096,
    4097, 32767, 32768, 65535, 65536, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu, 0x7ffff000u,
    0xfffff000u, 0x10000000u,
};

static uint32_t pick_interesting(struct sf_gen *g)
{
    return interesting[sf_below(&g->rng, sizeof interesting / sizeof interesting[0])];
}

static uint32_t gen_int(struct sf_gen *g)
{
    switch (sf_below(&g->rng, 6)) {
    case 0:
    case 1:
        return sf_below(&g->rng, 8);
    case 2:
        return (uint32_t)-(int32_t)sf_below(&g->rng, 4) - 1;
    case 3:
        return sf_rand(&g->rng);
    default:
        return pick_interesting(g);
    }
}

static uint32_t gen_len(struct sf_gen *g)
{
    static const uint32_t sizes[] = {8, 12, 16, 20, 24, 28, 32, 40, 44, 48, 56, 64, 88, 108, 112, 120, 128, 256};
    switch (sf_below(&g->rng, 10)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
    case 3:
        return 2 + sf_below(&g->rng, 200);
    case 4:
        return sizes[sf_below(&g->rng, sizeof sizes / sizeof sizes[0])] + sf_below(&g->rng, 3) - 1;
    case 5:
        return PAGE + sf_below(&g->rng, 3) - 1;
    case 6:
        return sf_below(&g->rng, 65537);
    case 7:
        return pick_interesting(g);
    default:
        return sf_below(&g->rng, 2048);
    }
}

static uint32_t gen_count(struct sf_gen *g)
{
    if (sf_chance(&g->rng, 1, 12))
        return pick_interesting(g);
    return sf_below(&g->rng, 9);
}

static uint32_t gen_off(struct sf_gen *g)
{
    switch (sf_below(&g->rng, 6)) {
    case 0:
    case 1:
        return 0;
    case 2:
        return sf_below(&g->rng, 8192);
    case 3:
        return PAGE * sf_below(&g->rng, 16);
    default:
        return pick_interesting(g);
    }
}

/* An address the process may not or cannot use. */
static uint32_t bad_pointer(struct sf_gen *g)
{
    static const uint32_t bad[] = {
        0, 1, 0xc0000000u, 0xc0001000u, 0xfffff000u, 0xffffffffu, 0xbffffffcu, 0x8000u,
        (uint32_t)(SF_ARENA + SF_ARENA_SIZE - 1), (uint32_t)(SF_ARENA + SF_ARENA_SIZE),
        (uint32_t)(SF_POOLMAP + 2 * SF_POOLMAP_STEP), (uint32_t)(SF_POOLMAP + 3 * SF_POOLMAP_STEP),
        (uint32_t)(SF_ARENA + 1),
    };
    return bad[sf_below(&g->rng, sizeof bad / sizeof bad[0])];
}

/* A buffer of `len` random bytes (or a bad pointer now and then). */
static void gen_buffer(struct sf_gen *g, struct sf_val *v, uint32_t len, int fill)
{
    if (sf_chance(&g->rng, 1, 20)) {
        set_imm(v, bad_pointer(g));
        return;
    }
    uint32_t off = sf_alloc(g, len ? len : 1);
    if (fill)
        sf_fill_random(g, off, len);
    set_buf(v, off, len);
}

unsigned sf_pick_fd(struct sf_gen *g, unsigned cls)
{
    if (g->force_slot >= 0) {
        unsigned s = (unsigned)g->force_slot;
        g->force_slot = -1;
        return s;
    }
    if (cls != SF_FD_ANY && !sf_chance(&g->rng, 1, 8)) {
        unsigned n = 0, pick;
        for (unsigned i = 0; i < SF_FDS; i++)
            n += g->sh.fd[i].cls == cls;
        if (n) {
            pick = sf_below(&g->rng, n);
            for (unsigned i = 0; i < SF_FDS; i++)
                if (g->sh.fd[i].cls == cls && pick-- == 0)
                    return i;
        }
    }
    return sf_below(&g->rng, SF_FDS);
}

static void gen_fd(struct sf_gen *g, struct sf_val *v, unsigned cls)
{
    unsigned r = sf_below(&g->rng, 40);
    if (r == 0) {
        set_imm(v, (uint32_t)-1);
        return;
    }
    if (r == 1) {
        set_imm(v, sf_chance(&g->rng, 1, 2) ? 1023 + sf_below(&g->rng, 3) : 0x7fffffff);
        return;
    }
    unsigned s = sf_pick_fd(g, cls);
    set_ref(v, SF_REF_FD, (uint8_t)s, 0);
    if (g->sh.fd[s].cls == SF_FD_SOCK && g->sock_slot < 0)
        g->sock_slot = s;
    if (g->fd_slot < 0)
        g->fd_slot = s;
}

static uint32_t gen_set(struct sf_gen *g, unsigned id)
{
    const struct sf_set *s = &sf_sets[id];
    if (!s->n || sf_chance(&g->rng, 1, 16))
        return sf_chance(&g->rng, 1, 2) ? sf_rand(&g->rng) : gen_int(g);
    if (!s->flags)
        return (uint32_t)s->v[sf_below(&g->rng, s->n)].value;
    uint32_t x = 0;
    for (unsigned k = sf_below(&g->rng, 4); k; k--)
        x |= (uint32_t)s->v[sf_below(&g->rng, s->n)].value;
    return x;
}

static const char *const strings[] = {
    "", "a", "sf", "lo", "eth0", "simeth0", "user", "tmpfs", "cubic", "reno", "tls", "sf:key",
    "/sf0", "br0", "none", "GPL", "sched_switch", "\xff\xfe", "01234567890123456789012345678901",
};

static uint32_t gen_string(struct sf_gen *g, const char *const *list, unsigned n)
{
    uint32_t off;
    switch (sf_below(&g->rng, 8)) {
    case 0: {
        uint32_t len = 1 + sf_below(&g->rng, 300);
        off = sf_alloc(g, len + 1);
        char *p = sf_at(off);
        for (uint32_t i = 0; i < len; i++)
            p[i] = (char)(0x21 + sf_below(&g->rng, 94));
        p[len] = 0;
        return off;
    }
    case 1:
        /* Not terminated before the end of the arena. */
        off = SF_ARENA_SIZE - 1 - sf_below(&g->rng, 4);
        memset(sf_at(off), 'z', SF_ARENA_SIZE - off);
        return off;
    default: {
        const char *s = list[sf_below(&g->rng, n)];
        size_t len = strlen(s);
        off = sf_alloc(g, (uint32_t)len + 1);
        memcpy(sf_at(off), s, len + 1);
        return off;
    }
    }
}

static void gen_str(struct sf_gen *g, struct sf_val *v, const char *const *list, unsigned n)
{
    if (sf_chance(&g->rng, 1, 25)) {
        set_imm(v, bad_pointer(g));
        return;
    }
    uint32_t off = gen_string(g, list, n);
    set_buf(v, off, (uint32_t)strnlen(sf_at(off), SF_ARENA_SIZE - off));
}

static void gen_path(struct sf_gen *g, struct sf_val *v)
{
    unsigned r = sf_below(&g->rng, 30);
    if (r == 0) {
        set_imm(v, bad_pointer(g));
        return;
    }
    if (r == 1) {
        /* Longer than any path may be. */
        uint32_t off = sf_alloc(g, 4200);
        memset(sf_at(off), 'p', 4199);
        ((char *)sf_at(off))[4199] = 0;
        set_buf(v, off, 4200);
        return;
    }
    const char *p = g->paths[sf_below(&g->rng, g->npaths)];
    size_t len = strlen(p);
    uint32_t off = sf_alloc(g, (uint32_t)len + 1);
    memcpy(sf_at(off), p, len + 1);
    set_buf(v, off, (uint32_t)len + 1);
}

static uint32_t gen_pid(struct sf_gen *g, struct sf_val *v)
{
    switch (sf_below(&g->rng, 12)) {
    case 0:
    case 1:
        set_ref(v, SF_REF_SELF, 0, 0);
        break;
    case 2:
        set_imm(v, 0);
        break;
    case 3:
        set_imm(v, sf_chance(&g->rng, 1, 4) ? (uint32_t)-1 : 1);
        break;
    case 4:
        set_ref(v, SF_REF_SELF, 0, 1);
        break;
    case 5:
        set_imm(v, sf_chance(&g->rng, 1, 2) ? 0x7fffffff : 2 + sf_below(&g->rng, 400));
        break;
    case 6:
        set_ref(v, SF_REF_SELF, 0, (uint32_t)-1);
        break;
    default:
        set_ref(v, SF_REF_PID, (uint8_t)sf_below(&g->rng, SF_PIDS), 0);
    }
    return 0;
}

static uint32_t gen_id(struct sf_gen *g)
{
    static const uint32_t ids[] = {0, 1, 1000, 1001, 65534, 65535, 0xffffffffu, 0xfffffffeu, 100000};
    return sf_chance(&g->rng, 1, 8) ? sf_rand(&g->rng) : ids[sf_below(&g->rng, sizeof ids / sizeof ids[0])];
}

static uint32_t gen_sig(struct sf_gen *g)
{
    static const uint32_t common[] = {0, 10, 12, 17, 14, 18, 19, 9, 15, 1, 2, 13, 32, 33, 34, 64, 65};
    return sf_chance(&g->rng, 2, 3) ? common[sf_below(&g->rng, sizeof common / sizeof common[0])]
                                    : sf_below(&g->rng, 70);
}

static uint32_t gen_mode(struct sf_gen *g)
{
    static const uint32_t types[] = {0, 0100000, 0040000, 0020000, 0060000, 0010000, 0140000, 0120000};
    uint32_t m = sf_chance(&g->rng, 1, 2) ? 0644 : sf_below(&g->rng, 010000);
    if (sf_chance(&g->rng, 1, 4))
        m |= types[sf_below(&g->rng, sizeof types / sizeof types[0])];
    return sf_chance(&g->rng, 1, 30) ? sf_rand(&g->rng) : m;
}

static uint32_t gen_dev(struct sf_gen *g)
{
    static const uint32_t devs[][2] = {{1, 3}, {1, 5}, {0, 0}, {4, 64}, {5, 2}, {31, 0}, {90, 0}, {10, 130}, {7, 0}, {1, 1}};
    if (sf_chance(&g->rng, 1, 6))
        return sf_rand(&g->rng);
    unsigned i = sf_below(&g->rng, sizeof devs / sizeof devs[0]);
    return (devs[i][0] << 8) | devs[i][1];
}

/* An address for the memory calls: inside or at the edges of a pool mapping, or elsewhere. */
static void gen_addr(struct sf_gen *g, struct sf_val *v)
{
    unsigned r = sf_below(&g->rng, 16);
    if (r == 0) {
        set_imm(v, 0);
        return;
    }
    if (r == 1) {
        set_imm(v, bad_pointer(g));
        return;
    }
    if (r == 2) {
        set_imm(v, (uint32_t)(0x40000000u + PAGE * sf_below(&g->rng, 0x1000)));
        return;
    }
    unsigned m = sf_below(&g->rng, SF_MAPS);
    uint32_t len = g->sh.maplen[m] ? g->sh.maplen[m] : PAGE;
    uint32_t off;
    switch (sf_below(&g->rng, 6)) {
    case 0:
        off = len;
        break;
    case 1:
        off = len - PAGE;
        break;
    case 2:
        off = PAGE * sf_below(&g->rng, len / PAGE + 1);
        break;
    case 3:
        off = sf_below(&g->rng, len);
        break;
    default:
        off = 0;
    }
    set_ref(v, SF_REF_MAP, (uint8_t)m, off);
    g->map_slot = (int)m;
}

static void gen_time(struct sf_gen *g, struct sf_val *v, unsigned words, int wide)
{
    if (sf_chance(&g->rng, 1, 10)) {
        set_imm(v, sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
        return;
    }
    uint32_t off = sf_alloc(g, words * (wide ? 16 : 8));
    for (unsigned i = 0; i < words; i++) {
        uint32_t sec = sf_chance(&g->rng, 3, 4) ? 0 : sf_below(&g->rng, 3);
        uint32_t frac = sf_below(&g->rng, 4) == 0 ? 0 : sf_below(&g->rng, 20000000);
        if (sf_chance(&g->rng, 1, 20))
            frac = sf_chance(&g->rng, 1, 2) ? 1000000000u : 0xffffffffu;
        if (sf_chance(&g->rng, 1, 30))
            sec = sf_rand(&g->rng);
        if (wide) {
            put64(off + i * 16, sec);
            put64(off + i * 16 + 8, frac);
        } else {
            put32(off + i * 8, sec);
            put32(off + i * 8 + 4, frac);
        }
    }
    set_buf(v, off, words * (wide ? 16 : 8));
}

static void gen_sigset(struct sf_gen *g, struct sf_val *v)
{
    if (sf_chance(&g->rng, 1, 12)) {
        set_imm(v, sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
        return;
    }
    uint32_t off = sf_alloc(g, 16);
    sf_fill_random(g, off, 16);
    if (sf_chance(&g->rng, 1, 2))
        put32(off, 1u << sf_below(&g->rng, 32)), put32(off + 4, 0);
    set_buf(v, off, 8);
}

static void gen_sigact(struct sf_gen *g, struct sf_val *v)
{
    if (sf_chance(&g->rng, 1, 8)) {
        set_imm(v, sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
        return;
    }
    uint32_t off = sf_alloc(g, 24);
    static const uint32_t flags[] = {0, 0x4, 0x10000000, 0x40000000, 0x80000000u, 0x8000000, 0x1, 0x2};
    uint32_t handler = sf_below(&g->rng, 4) == 0 ? 0 : sf_below(&g->rng, 3) == 0 ? 1 : g->handler;
    if (sf_chance(&g->rng, 1, 20))
        handler = sf_rand(&g->rng);
    put32(off, handler);
    put32(off + 4, flags[sf_below(&g->rng, 8)] | (sf_chance(&g->rng, 1, 10) ? sf_rand(&g->rng) : 0));
    put32(off + 8, 0);
    put32(off + 12, sf_chance(&g->rng, 1, 2) ? 0 : sf_rand(&g->rng));
    put32(off + 16, 0);
    set_buf(v, off, 20);
}

static void gen_siginfo(struct sf_gen *g, struct sf_val *v)
{
    uint32_t off = sf_alloc(g, 128);
    sf_fill_random(g, off, 128);
    put32(off, gen_sig(g));
    put32(off + 4, 0);
    put32(off + 8, sf_chance(&g->rng, 2, 3) ? (uint32_t)-1 : gen_int(g));
    set_buf(v, off, 128);
}

/* ---- sockets ---- */

static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

static void put_in6(struct sf_gen *g, uint32_t off)
{
    static const unsigned char addrs[][16] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
        {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6b},
    };
    if (sf_chance(&g->rng, 1, 8))
        sf_fill_random(g, off, 16);
    else
        memcpy(sf_at(off), addrs[sf_below(&g->rng, sizeof addrs / sizeof addrs[0])], 16);
}

static uint16_t gen_port(struct sf_gen *g)
{
    static const uint16_t ports[] = {0, 1234, 1235, 1236, 1237, 7, 53, 65535};
    return sf_chance(&g->rng, 5, 6) ? ports[sf_below(&g->rng, sizeof ports / sizeof ports[0])]
                                    : (uint16_t)sf_rand(&g->rng);
}

static uint32_t pick_ipv4(struct sf_gen *g)
{
    static const uint32_t a[] = {0x7f000001, 0, 0xffffffffu, 0xe0000001, 0x7f000002, 0xc0000201, 0x0a000001};
    return sf_chance(&g->rng, 7, 8) ? a[sf_below(&g->rng, sizeof a / sizeof a[0])] : sf_rand(&g->rng);
}

/* An address of family `fam` (one of enum sf_fam, or SF_FAM_NONE for AF_UNSPEC) at off: its
 * natural length. */
static uint32_t put_sockaddr(struct sf_gen *g, uint32_t off, unsigned fam)
{
    memset(sf_at(off), 0, 128);
    switch (fam) {
    case SF_FAM_UNIX: {
        put16(off, 1);
        static const char *const names[] = {"s0", "s1", "d0/s", "nx/s", "\0sf-abstract", "\0"};
        unsigned i = sf_below(&g->rng, 6);
        size_t len = i >= 4 ? (i == 4 ? 12 : 1) : strlen(names[i]) + 1;
        memcpy((char *)sf_at(off) + 2, names[i], len);
        return sf_chance(&g->rng, 1, 6) ? 2 : (uint32_t)(2 + len);
    }
    case SF_FAM_INET:
        put16(off, 2);
        put16(off + 2, gen_port(g));
        put32(off + 4, pick_ipv4(g));
        return 16;
    case SF_FAM_INET6:
        put16(off, 10);
        put16(off + 2, gen_port(g));
        put32(off + 4, sf_chance(&g->rng, 1, 6) ? sf_rand(&g->rng) : 0);
        put_in6(g, off + 8);
        put32(off + 24, sf_chance(&g->rng, 1, 4) ? sf_below(&g->rng, 4) : 0);
        return 28;
    case SF_FAM_NETLINK:
        put16(off, 16);
        put32(off + 4, sf_chance(&g->rng, 1, 2) ? 0 : gen_int(g));
        put32(off + 8, sf_chance(&g->rng, 1, 2) ? 0 : sf_rand(&g->rng));
        return 12;
    case SF_FAM_PACKET:
        put16(off, 17);
        put16(off + 2, sf_chance(&g->rng, 1, 2) ? 0x0800 : (sf_chance(&g->rng, 1, 2) ? 0x86dd : 0x0003));
        put32(off + 4, sf_below(&g->rng, 5));
        put16(off + 8, 1);
        put8(off + 11, 6);
        sf_fill_random(g, off + 12, 6);
        return 20;
    default:
        /* AF_UNSPEC and the rest: a family number and random bytes. */
        sf_fill_random(g, off, 128);
        put16(off, sf_chance(&g->rng, 1, 2) ? 0 : (uint16_t)sf_below(&g->rng, 46));
        return sf_chance(&g->rng, 1, 2) ? 16 : 28;
    }
}

static unsigned sock_family(struct sf_gen *g)
{
    if (g->sock_slot >= 0 && !sf_chance(&g->rng, 1, 5))
        return g->sh.fd[g->sock_slot].family;
    return sf_below(&g->rng, 6);
}

static void gen_sockaddr(struct sf_gen *g, struct sf_val *v)
{
    if (sf_chance(&g->rng, 1, 12)) {
        set_imm(&v[0], sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
        set_imm(&v[1], gen_len(g));
        return;
    }
    uint32_t off = sf_alloc(g, 128);
    uint32_t len = put_sockaddr(g, off, sock_family(g));
    switch (sf_below(&g->rng, 10)) {
    case 0:
        len = len ? len - 1 - sf_below(&g->rng, len) : 0;
        break;
    case 1:
        len = 128 + sf_below(&g->rng, 2);
        break;
    case 2:
        len = gen_len(g);
        break;
    }
    set_buf(&v[0], off, 128);
    set_imm(&v[1], len);
}

static void gen_sockaddrp(struct sf_gen *g, struct sf_val *v)
{
    uint32_t off = sf_alloc(g, 132);
    uint32_t lenp = off + 128;
    static const uint32_t lens[] = {128, 16, 28, 0, 2, 0xffffffffu, 12, 110};
    put32(lenp, lens[sf_below(&g->rng, sizeof lens / sizeof lens[0])]);
    set_buf(&v[0], off, 128);
    set_buf(&v[1], lenp, 4);
    if (sf_chance(&g->rng, 1, 8))
        set_imm(&v[0], 0), set_imm(&v[1], 0);
    else if (sf_chance(&g->rng, 1, 20))
        set_imm(&v[1], bad_pointer(g));
}

/* Netlink: a message of the socket's protocol. */
static uint32_t put_attrs(struct sf_gen *g, uint32_t off, uint32_t room, const struct sf_named *types, unsigned ntypes,
                          unsigned depth)
{
    uint32_t used = 0;
    for (unsigned n = sf_below(&g->rng, 6); n && used + 4 <= room; n--) {
        static const uint32_t sizes[] = {0, 1, 2, 4, 8, 16, 6, 20, 32};
        uint32_t len = sf_chance(&g->rng, 4, 5) ? sizes[sf_below(&g->rng, sizeof sizes / sizeof sizes[0])]
                                                 : sf_below(&g->rng, 80);
        if (used + 4 + len > room)
            len = room - used - 4;
        uint16_t type = ntypes && !sf_chance(&g->rng, 1, 10) ? (uint16_t)types[sf_below(&g->rng, ntypes)].value
                                                             : (uint16_t)sf_below(&g->rng, 64);
        uint32_t payload = len;
        if (depth < 2 && sf_chance(&g->rng, 1, 6) && room - used > 12) {
            payload = put_attrs(g, off + used + 4, (room - used - 4) / 2, types, ntypes, depth + 1);
            type |= sf_chance(&g->rng, 1, 2) ? 0x8000 : 0;
        } else {
            sf_fill_random(g, off + used + 4, len);
            if (len >= 1 && sf_chance(&g->rng, 1, 3)) {
                /* A name or a kind: text the attribute's owner may look up. */
                static const char *const words[] = {"lo", "simeth", "bridge", "vlan", "dummy", "pfifo_fast", "fq_codel",
                                                    "ingress", "bpf", "gact", "sf0", "eth0"};
                const char *w = words[sf_below(&g->rng, sizeof words / sizeof words[0])];
                size_t wl = strlen(w) + 1 < len ? strlen(w) + 1 : len;
                memcpy(sf_at(off + used + 4), w, wl);
            }
        }
        uint16_t alen = (uint16_t)(4 + payload);
        if (sf_chance(&g->rng, 1, 20))
            alen = (uint16_t)sf_rand(&g->rng);
        put16(off + used, alen);
        put16(off + used + 2, type);
        used += (4 + payload + 3) & ~3u;
        if (used > room)
            used = room;
    }
    return used;
}

static uint32_t put_netlink(struct sf_gen *g, uint32_t off, uint32_t room, unsigned proto)
{
    uint32_t used = 0;
    for (unsigned n = 1 + (sf_chance(&g->rng, 1, 6) ? sf_below(&g->rng, 3) : 0); n && used + 16 <= room; n--) {
        uint32_t m = off + used, body = 16, hdr;
        uint16_t type, flags;
        const struct sf_named *attrs = NULL;
        unsigned nattrs = 0;
        if (proto == 0 && sf_n_rtnls) {
            const struct sf_rtnl *rt = &sf_rtnls[sf_below(&g->rng, sf_n_rtnls)];
            type = (uint16_t)rt->types[sf_below(&g->rng, rt->ntypes)];
            hdr = rt->hdrlen;
            attrs = rt->attrs, nattrs = rt->nattrs;
            sf_fill_random(g, m + body, hdr);
            /* Family and interface index: small and meaningful more often than not. */
            if (hdr >= 4 && sf_chance(&g->rng, 2, 3)) {
                static const uint8_t fams[] = {0, 2, 10, 7, 128, 129, 1};
                put8(m + body, fams[sf_below(&g->rng, sizeof fams)]);
            }
            if (hdr >= 8 && sf_chance(&g->rng, 2, 3))
                put32(m + body + 4, sf_below(&g->rng, 4));
        } else if (proto == 16 && sf_n_genls) {
            unsigned k = sf_below(&g->rng, sf_n_genls + 1);
            if (k == sf_n_genls) {
                type = 16; /* the controller */
                put8(m + body, sf_chance(&g->rng, 1, 2) ? 3 : (uint8_t)sf_below(&g->rng, 12));
            } else {
                const struct sf_genl *gl = &sf_genls[k];
                type = 0;
                sf_add_fix(g, m + 4, SF_REF_GENL, (uint8_t)k, 2, 0);
                put8(m + body, gl->ncmds ? (uint8_t)gl->cmds[sf_below(&g->rng, gl->ncmds)].value : 0);
                attrs = gl->attrs, nattrs = gl->nattrs;
            }
            put8(m + body + 1, 1);
            put16(m + body + 2, 0);
            hdr = 4;
        } else if (proto == 4) {
            /* Socket diagnostics: a request for a family's sockets, or another type. */
            type = sf_chance(&g->rng, 3, 4) ? 20 : (uint16_t)gen_set(g, SF_SET_SDIAG);
            hdr = 56;
            sf_fill_random(g, m + body, hdr);
            static const uint8_t fams[] = {1, 2, 10, 16, 17, 0, 44};
            put8(m + body, fams[sf_below(&g->rng, sizeof fams)]);
            put8(m + body + 1, sf_chance(&g->rng, 1, 2) ? 6 : 17);
            if (sf_chance(&g->rng, 1, 2))
                put32(m + body + 4, 0xffffffffu);
        } else {
            type = sf_chance(&g->rng, 1, 3) ? (uint16_t)gen_set(g, SF_SET_NLMSGTYPE) : (uint16_t)sf_below(&g->rng, 128);
            hdr = sf_below(&g->rng, 32);
            sf_fill_random(g, m + body, hdr);
        }
        if (body + hdr > room - used)
            hdr = room - used - body;
        uint32_t alen = put_attrs(g, m + body + hdr, room - used - body - hdr, attrs, nattrs, 0);
        flags = (uint16_t)(1 | gen_set(g, SF_SET_NLFLAGS));
        uint32_t len = body + hdr + alen;
        put32(m, sf_chance(&g->rng, 1, 25) ? gen_len(g) : len);
        put16(m + 4, type);
        put16(m + 6, flags);
        put32(m + 8, sf_rand(&g->rng));
        put32(m + 12, 0);
        used += (len + 3) & ~3u;
    }
    return used;
}

/* A frame for a packet socket, or a datagram for a raw one: headers that parse, then noise. */
static uint32_t put_packet(struct sf_gen *g, uint32_t off, uint32_t room, int with_link, int six)
{
    uint32_t p = off;
    sf_fill_random(g, off, room);
    if (with_link) {
        memset(sf_at(p), 0, 12);
        put16(p + 12, six ? 0x86dd : (sf_chance(&g->rng, 1, 8) ? 0x0806 : 0x0800));
        p += 14;
    }
    if (six) {
        put32(p, 0x60000000);
        put16(p + 4, (uint16_t)(room > (p - off) + 40 ? room - (p - off) - 40 : 0));
        static const uint8_t next[] = {17, 58, 6, 0, 43, 44, 60, 59, 136};
        put8(p + 6, next[sf_below(&g->rng, sizeof next)]);
        put8(p + 7, 64);
        memcpy(sf_at(p + 8), loop6, 16);
        memcpy(sf_at(p + 24), loop6, 16);
    } else {
        put8(p, sf_chance(&g->rng, 7, 8) ? 0x45 : (uint8_t)(0x40 | sf_below(&g->rng, 16)));
        put16(p + 2, (uint16_t)(room - (p - off)));
        put16(p + 6, sf_chance(&g->rng, 1, 4) ? (uint16_t)sf_rand(&g->rng) : 0);
        static const uint8_t protos[] = {17, 1, 6, 2, 136, 4, 47};
        put8(p + 8, 64);
        put8(p + 9, protos[sf_below(&g->rng, sizeof protos)]);
        put32(p + 12, 0x7f000001);
        put32(p + 16, 0x7f000001);
    }
    return room;
}

/* What a socket carries: netlink messages on netlink, frames on packet sockets, headers on
 * raw ones, bytes on the rest. */
static uint32_t put_payload(struct sf_gen *g, uint32_t off, uint32_t room)
{
    if (g->sock_slot < 0 || sf_chance(&g->rng, 1, 10)) {
        sf_fill_random(g, off, room);
        return room;
    }
    const struct sf_slot *s = &g->sh.fd[g->sock_slot];
    if (s->family == SF_FAM_NETLINK)
        return put_netlink(g, off, room, s->extra);
    if (s->family == SF_FAM_PACKET && room >= 60)
        return put_packet(g, off, room, s->type == 3, sf_chance(&g->rng, 1, 3));
    if (s->type == 3 && room >= 40 && sf_chance(&g->rng, 1, 2))
        return put_packet(g, off, room, 0, s->family == SF_FAM_INET6);
    sf_fill_random(g, off, room);
    return room;
}

static uint32_t payload_len(struct sf_gen *g)
{
    static const uint32_t lens[] = {0, 1, 8, 64, 100, 261, 512, 1024, 1280, 1472, 1500, 1501, 2048, 4096, 8192,
                                    16384, 24000, 48000, 65507, 65508, 65535, 70000};
    return sf_chance(&g->rng, 3, 4) ? lens[sf_below(&g->rng, sizeof lens / sizeof lens[0])] : gen_len(g) & 0x1ffff;
}

static void gen_ibuf(struct sf_gen *g, struct sf_val *v, struct sf_val *lenv)
{
    if (sf_chance(&g->rng, 1, 25)) {
        set_imm(v, bad_pointer(g));
        return;
    }
    uint32_t len = g->sock_slot >= 0 ? payload_len(g) : gen_len(g) & 0x1ffff;
    if (len > 96 * 1024)
        len = 96 * 1024;
    uint32_t off = sf_alloc(g, len ? len : 1);
    uint32_t used = put_payload(g, off, len);
    set_buf(v, off, used);
    g->pending_len = used;
    (void)lenv;
}

/* Control messages of every level a socket takes. */
static uint32_t put_cmsgs(struct sf_gen *g, uint32_t off, uint32_t room)
{
    uint32_t used = 0;
    for (unsigned n = 1 + sf_below(&g->rng, 3); n && used + 16 <= room; n--) {
        uint32_t c = off + used, dlen;
        uint32_t level, type;
        switch (sf_below(&g->rng, 12)) {
        case 0: /* descriptors */
            level = 1, type = 1;
            dlen = 4 * (1 + sf_below(&g->rng, 3));
            for (uint32_t i = 0; i < dlen; i += 4)
                sf_add_fix(g, c + 12 + i, SF_REF_FD, (uint8_t)sf_below(&g->rng, SF_FDS), 4, 0);
            break;
        case 1: /* credentials */
            level = 1, type = 2, dlen = 12;
            put32(c + 12, 0);
            sf_add_fix(g, c + 12, SF_REF_SELF, 0, 4, 0);
            put32(c + 16, gen_id(g));
            put32(c + 20, gen_id(g));
            break;
        case 2: /* IPv4 packet information */
            level = 0, type = 8, dlen = 12;
            put32(c + 12, sf_below(&g->rng, 4));
            put32(c + 16, pick_ipv4(g));
            put32(c + 20, pick_ipv4(g));
            break;
        case 3:
            level = 0, type = sf_chance(&g->rng, 1, 2) ? 2 : 1, dlen = sf_chance(&g->rng, 1, 2) ? 4 : 1;
            put32(c + 12, gen_int(g));
            break;
        case 4: /* IPv6 packet information */
            level = 41, type = 50, dlen = 20;
            put_in6(g, c + 12);
            put32(c + 28, sf_below(&g->rng, 4));
            break;
        case 5:
            level = 41, type = sf_chance(&g->rng, 1, 2) ? 52 : 67, dlen = 4;
            put32(c + 12, sf_chance(&g->rng, 1, 2) ? sf_below(&g->rng, 256) : gen_int(g));
            break;
        case 6: { /* IPv6 extension headers: destination, hop-by-hop, routing */
            static const uint32_t types[] = {59, 54, 57, 55};
            level = 41, type = types[sf_below(&g->rng, 4)];
            dlen = 8 * (1 + sf_below(&g->rng, sf_chance(&g->rng, 1, 3) ? 40 : 4));
            if (dlen > room - used - 16)
                dlen = (room - used - 16) & ~7u;
            sf_fill_random(g, c + 12, dlen);
            if (dlen) {
                put8(c + 12, 17);
                put8(c + 13, (uint8_t)(dlen / 8 - 1));
            }
            break;
        }
        case 7:
            level = 0, type = 7, dlen = 8 + sf_below(&g->rng, 33); /* IP_RETOPTS */
            sf_fill_random(g, c + 12, dlen);
            break;
        case 8:
            level = 17, type = 103, dlen = 2; /* UDP_SEGMENT */
            put16(c + 12, (uint16_t)gen_len(g));
            break;
        default:
            level = sf_chance(&g->rng, 1, 2) ? sf_below(&g->rng, 300) : (uint32_t)sf_sockopts[sf_below(&g->rng, sf_n_sockopts)].level;
            type = sf_below(&g->rng, 80);
            dlen = sf_below(&g->rng, 64);
            sf_fill_random(g, c + 12, dlen);
        }
        if (dlen > room - used - 12)
            dlen = room - used - 12;
        uint32_t clen = 12 + dlen;
        if (sf_chance(&g->rng, 1, 20))
            clen = gen_len(g);
        put32(c, clen);
        put32(c + 4, level);
        put32(c + 8, type);
        used += (12 + dlen + 3) & ~3u;
    }
    return used;
}

static void put_msghdr(struct sf_gen *g, uint32_t m)
{
    /* struct msghdr: name, namelen, iov, iovlen, control, controllen, flags */
    memset(sf_at(m), 0, 28);
    if (!sf_chance(&g->rng, 1, 3)) {
        uint32_t a = sf_alloc(g, 128);
        uint32_t len = put_sockaddr(g, a, sock_family(g));
        put32(m, addr_of(a));
        put32(m + 4, sf_chance(&g->rng, 1, 8) ? gen_len(g) : len);
    }
    unsigned n = sf_below(&g->rng, 5);
    uint32_t iov = sf_alloc(g, 8 * (n ? n : 1));
    uint32_t total = payload_len(g);
    if (total > 65536)
        total = 65536;
    uint32_t data = sf_alloc(g, total ? total : 1);
    put_payload(g, data, total);
    for (unsigned i = 0; i < n; i++) {
        uint32_t part = i + 1 == n ? total : sf_below(&g->rng, total + 1);
        put32(iov + 8 * i, addr_of(data));
        put32(iov + 8 * i + 4, part);
        if (sf_chance(&g->rng, 1, 30))
            put32(iov + 8 * i, bad_pointer(g));
        data += part, total -= part;
    }
    put32(m + 8, addr_of(iov));
    put32(m + 12, sf_chance(&g->rng, 1, 20) ? gen_count(g) : n);
    if (sf_chance(&g->rng, 1, 2)) {
        uint32_t room = 64 + sf_below(&g->rng, 400);
        uint32_t c = sf_alloc(g, room);
        uint32_t used = put_cmsgs(g, c, room);
        put32(m + 16, addr_of(c));
        put32(m + 20, sf_chance(&g->rng, 1, 10) ? gen_len(g) : used);
    }
    put32(m + 24, sf_chance(&g->rng, 1, 4) ? gen_set(g, SF_SET_MSGFLAGS) : 0);
}

static void gen_msghdr(struct sf_gen *g, struct sf_val *v)
{
    if (sf_chance(&g->rng, 1, 20)) {
        set_imm(v, bad_pointer(g));
        return;
    }
    uint32_t m = sf_alloc(g, 28);
    put_msghdr(g, m);
    set_buf(v, m, 28);
}

static void gen_mmsghdr(struct sf_gen *g, struct sf_val *v)
{
    unsigned n = 1 + sf_below(&g->rng, 4);
    uint32_t a = sf_alloc(g, 32 * n);
    for (unsigned i = 0; i < n; i++) {
        put_msghdr(g, a + 32 * i);
        put32(a + 32 * i + 28, 0);
    }
    set_buf(&v[0], a, 32 * n);
    set_imm(&v[1], sf_chance(&g->rng, 1, 10) ? gen_count(g) : n);
}

static void gen_iov(struct sf_gen *g, struct sf_val *v)
{
    unsigned n = sf_below(&g->rng, 6);
    uint32_t a = sf_alloc(g, 8 * (n ? n : 1));
    for (unsigned i = 0; i < n; i++) {
        uint32_t len = sf_chance(&g->rng, 1, 5) ? 0 : sf_below(&g->rng, 2048);
        uint32_t b = sf_alloc(g, len ? len : 1);
        sf_fill_random(g, b, len);
        put32(a + 8 * i, sf_chance(&g->rng, 1, 25) ? bad_pointer(g) : addr_of(b));
        put32(a + 8 * i + 4, sf_chance(&g->rng, 1, 40) ? pick_interesting(g) : len);
    }
    set_buf(&v[0], a, 8 * n);
    set_imm(&v[1], sf_chance(&g->rng, 1, 12) ? pick_interesting(g) : n);
}

static void gen_pollfd(struct sf_gen *g, struct sf_val *v)
{
    unsigned n = sf_below(&g->rng, 6);
    uint32_t a = sf_alloc(g, 8 * (n ? n : 1));
    for (unsigned i = 0; i < n; i++) {
        put32(a + 8 * i, 0);
        sf_add_fix(g, a + 8 * i, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_ANY), 4, 0);
        put16(a + 8 * i + 4, (uint16_t)(sf_chance(&g->rng, 1, 2) ? 1 | 4 : sf_rand(&g->rng)));
        put16(a + 8 * i + 6, 0);
    }
    set_buf(&v[0], a, 8 * n);
    set_imm(&v[1], sf_chance(&g->rng, 1, 12) ? pick_interesting(g) : n);
}

/* ---- option values ---- */

enum opt_special {
    OPT_INT, OPT_RING, OPT_RING_FORMAT, OPT_EXTHDR, OPT_IPOPTS, OPT_MREQ, OPT_MREQ6, OPT_GROUP_REQ,
    OPT_CLASSIC_FILTER, OPT_PROGRAM_FD, OPT_DEVICE, OPT_LINGER, OPT_TIMEVAL, OPT_STRING, OPT_COUNT
};
static uint8_t opt_kind[512];

static int ends_with(const char *s, const char *tail)
{
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

void sf_args_init(void)
{
    for (unsigned i = 0; i < sf_n_sockopts && i < sizeof opt_kind; i++) {
        const char *n = sf_sockopts[i].name;
        uint8_t k = OPT_INT;
        if (ends_with(n, "_RING") && strncmp(n, "PKTOPT_", 7) == 0)
            k = OPT_RING;
        else if (strcmp(n, "PKTOPT_RING_FORMAT") == 0)
            k = OPT_RING_FORMAT;
        else if (ends_with(n, "DSTOPTS") || ends_with(n, "HOPOPTS") || ends_with(n, "RTHDR"))
            k = OPT_EXTHDR;
        else if (strcmp(n, "IP_OPTIONS") == 0 || strcmp(n, "IP_RETOPTS") == 0)
            k = OPT_IPOPTS;
        else if (strncmp(n, "IP_", 3) == 0 && (strstr(n, "MEMBERSHIP") || strstr(n, "SOURCE")))
            k = OPT_MREQ;
        else if (strcmp(n, "IPV6_JOIN_GROUP") == 0 || strcmp(n, "IPV6_LEAVE_GROUP") == 0 ||
                 strncmp(n, "IPV6_ANYCAST", 12) == 0)
            k = OPT_MREQ6;
        else if (strncmp(n, "MCAST_", 6) == 0)
            k = OPT_GROUP_REQ;
        else if (strstr(n, "CLASSIC_FILTER"))
            k = OPT_CLASSIC_FILTER;
        else if (strstr(n, "ATTACH") && strstr(n, "PROGRAM"))
            k = OPT_PROGRAM_FD;
        else if (strcmp(n, "SO_BIND_DEVICE") == 0)
            k = OPT_DEVICE;
        else if (strcmp(n, "SO_LINGER") == 0)
            k = OPT_LINGER;
        else if (strstr(n, "TIMEO"))
            k = OPT_TIMEVAL;
        else if (strcmp(n, "TCP_OPT_CONGESTION") == 0 || strcmp(n, "TCP_OPT_ULP") == 0)
            k = OPT_STRING;
        opt_kind[i] = k;
    }
}

/* An option of a level the socket has, most of the time. */
static unsigned pick_sockopt(struct sf_gen *g)
{
    const struct sf_slot *s = g->sock_slot >= 0 ? &g->sh.fd[g->sock_slot] : NULL;
    for (int tries = 0; tries < 6; tries++) {
        unsigned i = sf_below(&g->rng, sf_n_sockopts);
        long lv = sf_sockopts[i].level;
        if (!s || sf_chance(&g->rng, 1, 6) || lv == 1)
            return i;
        int fits = (lv == 0 && s->family == SF_FAM_INET) || (lv == 41 && s->family == SF_FAM_INET6) ||
                   (lv == 6 && s->type == 1) || ((lv == 17 || lv == 136) && s->type == 2) ||
                   (lv == 263 && s->family == SF_FAM_PACKET) || (lv == 270 && s->family == SF_FAM_NETLINK) ||
                   (lv == 58 && s->family == SF_FAM_INET6) || (lv == 255 && s->type == 3);
        if (fits)
            return i;
    }
    return sf_below(&g->rng, sf_n_sockopts);
}

static uint32_t put_classic_filter(struct sf_gen *g, uint32_t off)
{
    unsigned n = 1 + sf_below(&g->rng, 8);
    uint32_t ins = sf_alloc(g, 8 * n);
    for (unsigned i = 0; i < n; i++) {
        static const uint16_t codes[] = {0x06, 0x20, 0x28, 0x30, 0x15, 0x45, 0x04, 0x54, 0x87, 0x07, 0x00, 0x01};
        put16(ins + 8 * i, i + 1 == n ? 0x06 : codes[sf_below(&g->rng, sizeof codes / sizeof codes[0])]);
        put8(ins + 8 * i + 2, (uint8_t)sf_below(&g->rng, n - i));
        put8(ins + 8 * i + 3, (uint8_t)sf_below(&g->rng, n - i));
        put32(ins + 8 * i + 4, sf_chance(&g->rng, 1, 2) ? sf_below(&g->rng, 64) : sf_rand(&g->rng));
    }
    put16(off, (uint16_t)(sf_chance(&g->rng, 1, 10) ? gen_count(g) : n));
    put16(off + 2, 0);
    put32(off + 4, addr_of(ins));
    return 8;
}

static void gen_sockopt(struct sf_gen *g, struct sf_val *v, int get)
{
    unsigned i = g->force_opt >= 0 ? (unsigned)g->force_opt : pick_sockopt(g);
    g->force_opt = -1;
    uint32_t level = (uint32_t)sf_sockopts[i].level, opt = (uint32_t)sf_sockopts[i].opt;
    if (sf_chance(&g->rng, 1, 20))
        level = gen_int(g);
    if (sf_chance(&g->rng, 1, 20))
        opt = sf_below(&g->rng, 300);
    set_imm(&v[0], level);
    set_imm(&v[1], opt);
    uint32_t off = sf_alloc(g, 2048), len = 4;
    if (get) {
        static const uint32_t lens[] = {4, 0, 1, 8, 16, 64, 256, 2048, 0xffffffffu, 3};
        uint32_t lp = sf_alloc(g, 4);
        put32(lp, lens[sf_below(&g->rng, sizeof lens / sizeof lens[0])]);
        set_buf(&v[2], off, 2048);
        set_buf(&v[3], lp, 4);
        if (sf_chance(&g->rng, 1, 20))
            set_imm(&v[3], bad_pointer(g));
        return;
    }
    unsigned k = i < sizeof opt_kind ? opt_kind[i] : OPT_INT;
    switch (k) {
    case OPT_RING: {
        /* Rings of every format: usual sizes, sizes around the limits, and more than the
         * machine has now and then. */
        static const uint32_t blocks[] = {4096, 8192, 16384, 65536, 4095, 0, 131072, 1u << 22};
        uint32_t bs = blocks[sf_below(&g->rng, sizeof blocks / sizeof blocks[0])];
        uint32_t nr = sf_chance(&g->rng, 1, 40) ? (sf_chance(&g->rng, 1, 2) ? 65536 : 16384) : sf_below(&g->rng, 9);
        uint32_t fs = sf_chance(&g->rng, 2, 3) ? 2048 : gen_len(g);
        put32(off, bs);
        put32(off + 4, nr);
        put32(off + 8, fs);
        put32(off + 12, bs && fs ? (bs / fs) * nr : gen_count(g));
        put32(off + 16, sf_below(&g->rng, 100));
        put32(off + 20, sf_chance(&g->rng, 1, 2) ? 0 : sf_below(&g->rng, 256));
        put32(off + 24, sf_chance(&g->rng, 1, 2) ? 0 : sf_rand(&g->rng));
        len = sf_chance(&g->rng, 1, 2) ? 16 : 28;
        break;
    }
    case OPT_RING_FORMAT:
        put32(off, sf_below(&g->rng, 4));
        break;
    case OPT_EXTHDR:
        len = 8 * (1 + sf_below(&g->rng, sf_chance(&g->rng, 1, 3) ? 64 : 8));
        sf_fill_random(g, off, len);
        put8(off, 17);
        put8(off + 1, (uint8_t)(len / 8 - 1));
        if (sf_chance(&g->rng, 1, 2)) {
            /* Padding options that parse. */
            put8(off + 2, 1);
            put8(off + 3, (uint8_t)(len - 4));
            memset(sf_at(off + 4), 0, len - 4);
        }
        if (sf_chance(&g->rng, 1, 10))
            len = gen_len(g) & 0x7ff;
        break;
    case OPT_IPOPTS:
        len = sf_below(&g->rng, 44);
        sf_fill_random(g, off, len);
        if (len)
            put8(off, sf_chance(&g->rng, 1, 2) ? 7 : 131);
        break;
    case OPT_MREQ:
        put32(off, sf_chance(&g->rng, 1, 2) ? 0xe0000001 : pick_ipv4(g));
        put32(off + 4, pick_ipv4(g));
        put32(off + 8, sf_chance(&g->rng, 1, 2) ? 1 : pick_ipv4(g));
        len = sf_chance(&g->rng, 1, 2) ? 8 : 12;
        break;
    case OPT_MREQ6:
        put_in6(g, off);
        put32(off + 16, sf_below(&g->rng, 4));
        len = 20;
        break;
    case OPT_GROUP_REQ:
        sf_fill_random(g, off, 264);
        put32(off, sf_below(&g->rng, 4));
        put_sockaddr(g, off + 4, sf_chance(&g->rng, 1, 2) ? SF_FAM_INET : SF_FAM_INET6);
        len = sf_chance(&g->rng, 1, 2) ? 132 : 260;
        break;
    case OPT_CLASSIC_FILTER:
        len = put_classic_filter(g, off);
        break;
    case OPT_PROGRAM_FD:
        sf_add_fix(g, off, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        break;
    case OPT_DEVICE: {
        static const char *const devs[] = {"lo", "eth0", "", "simeth0", "nonexistent0", "lo\0x"};
        const char *d = devs[sf_below(&g->rng, 6)];
        len = (uint32_t)strlen(d) + sf_below(&g->rng, 2);
        memcpy(sf_at(off), d, strlen(d) + 1);
        break;
    }
    case OPT_LINGER:
    case OPT_TIMEVAL:
        put32(off, sf_below(&g->rng, 3));
        put32(off + 4, sf_chance(&g->rng, 1, 2) ? 0 : sf_below(&g->rng, 2000000));
        put32(off + 8, 0), put32(off + 12, 0);
        len = sf_chance(&g->rng, 1, 2) ? 8 : 16;
        break;
    case OPT_STRING: {
        static const char *const names[] = {"cubic", "reno", "tls", "", "nonexistent"};
        const char *s = names[sf_below(&g->rng, 5)];
        memcpy(sf_at(off), s, strlen(s) + 1);
        len = (uint32_t)strlen(s) + 1;
        break;
    }
    default:
        if (sf_chance(&g->rng, 3, 4)) {
            put32(off, gen_int(g));
            len = sf_chance(&g->rng, 1, 8) ? sf_below(&g->rng, 9) : 4;
        } else {
            len = sf_below(&g->rng, 300);
            sf_fill_random(g, off, len);
        }
    }
    set_buf(&v[2], off, len);
    set_imm(&v[3], len);
    if (sf_chance(&g->rng, 1, 25))
        set_imm(&v[2], bad_pointer(g));
}

/* ---- ioctls ---- */

static uint16_t ioctl_index[SF_FD_CLASSES][2]; /* first and count of each class's commands */

static void index_ioctls(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    for (unsigned i = 0; i < sf_n_ioctls; i++) {
        unsigned c = sf_ioctls[i].cls;
        if (!ioctl_index[c][1])
            ioctl_index[c][0] = (uint16_t)i;
        ioctl_index[c][1]++;
    }
}

static void gen_ioctl(struct sf_gen *g, struct sf_val *v)
{
    index_ioctls();
    unsigned cls = g->fd_slot >= 0 ? g->sh.fd[g->fd_slot].cls : SF_FD_ANY;
    uint32_t cmd;
    if (cls == SF_FD_PIPE || cls == SF_FD_DIR || cls == SF_FD_MEMFD)
        cls = SF_FD_FILE;
    unsigned r = sf_below(&g->rng, 10);
    if (r < 7 && ioctl_index[cls][1])
        cmd = (uint32_t)sf_ioctls[ioctl_index[cls][0] + sf_below(&g->rng, ioctl_index[cls][1])].cmd;
    else if (r < 9)
        cmd = (uint32_t)sf_ioctls[sf_below(&g->rng, sf_n_ioctls)].cmd;
    else
        cmd = sf_chance(&g->rng, 1, 2) ? sf_rand(&g->rng) : (sf_rand(&g->rng) & 0xffff);
    set_imm(&v[0], cmd);
    uint32_t dir = cmd >> 29, size = (cmd >> 16) & 0x1fff;
    if (dir == 1 && sf_chance(&g->rng, 3, 4)) {
        set_imm(&v[1], gen_int(g)); /* no data: the argument is a number */
        return;
    }
    if (dir == 0 || dir >= 8)
        size = 64; /* an old-style number: an interface request or a record of the terminal */
    if (size == 0)
        size = 64;
    uint32_t off = sf_alloc(g, size + 64);
    sf_fill_random(g, off, size + 64);
    if ((cmd >> 8 & 0xff) == 0x89 || (cmd >> 8 & 0xff) == 0x8b) {
        /* struct ifreq: a device's name first. */
        static const char *const names[] = {"lo", "eth0", "simeth0", "br0", "sf0", ""};
        const char *n = names[sf_below(&g->rng, 6)];
        memset(sf_at(off), 0, 16);
        memcpy(sf_at(off), n, strlen(n));
        if (sf_chance(&g->rng, 1, 2))
            put32(off + 16, sf_chance(&g->rng, 1, 2) ? 1 | 0x40 : gen_int(g));
    }
    set_buf(&v[1], off, size);
    if (sf_chance(&g->rng, 1, 20))
        set_imm(&v[1], bad_pointer(g));
}

/* ---- the other composites ---- */

static void gen_fcntl(struct sf_gen *g, struct sf_val *v)
{
    uint32_t cmd = gen_set(g, SF_SET_FCNTLCMD);
    set_imm(&v[0], cmd);
    switch (cmd) {
    case 4: /* F_SETFL */
        set_imm(&v[1], gen_set(g, SF_SET_OFLAGS));
        break;
    case 5: case 6: case 7: case 12: case 13: case 14: case 36: case 37: case 38: {
        uint32_t off = sf_alloc(g, 32);
        sf_fill_random(g, off, 32);
        put16(off, (uint16_t)sf_below(&g->rng, 3));
        put16(off + 2, (uint16_t)sf_below(&g->rng, 3));
        set_buf(&v[1], off, 32);
        break;
    }
    case 8: /* F_SETOWN */
        gen_pid(g, &v[1]);
        break;
    case 10: /* F_SET_SIGNAL */
        set_imm(&v[1], gen_sig(g));
        break;
    case 1031: /* F_SET_PIPE_SIZE */
        set_imm(&v[1], gen_len(g));
        break;
    case 1033: /* F_ADD_SEALS */
        set_imm(&v[1], gen_set(g, SF_SET_SEALS));
        break;
    default:
        if (sf_chance(&g->rng, 1, 2))
            set_imm(&v[1], gen_int(g));
        else
            gen_buffer(g, &v[1], 64, 1);
    }
}

static void gen_prctl(struct sf_gen *g, struct sf_val *v)
{
    set_imm(&v[0], gen_set(g, SF_SET_PRCTLOP));
    for (int i = 1; i < 5; i++) {
        if (sf_chance(&g->rng, 1, 2))
            set_imm(&v[i], i == 1 ? gen_int(g) : sf_chance(&g->rng, 1, 2) ? 0 : gen_int(g));
        else
            gen_buffer(g, &v[i], 64, 1);
    }
}

static void put_bpf_insns(struct sf_gen *g, uint32_t off, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        uint32_t p = off + 8 * i;
        static const uint8_t codes[] = {
            0xb7, 0xbf, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x47, 0x57, 0x67, 0x77, 0xa7, 0x87,
            0x05, 0x15, 0x1d, 0x25, 0x55, 0x85, 0x61, 0x69, 0x71, 0x79, 0x63, 0x6b, 0x73, 0x7b, 0x62,
            0x7a, 0x18, 0x04, 0x0c, 0xb4, 0xbc, 0xdb, 0xc3, 0xd4, 0xdc, 0x95, 0x30, 0x28,
        };
        uint8_t code = i + 1 == n && sf_chance(&g->rng, 7, 8) ? 0x95 : codes[sf_below(&g->rng, sizeof codes)];
        uint8_t dst = (uint8_t)(sf_chance(&g->rng, 3, 4) ? sf_below(&g->rng, 10) : sf_below(&g->rng, 16));
        uint8_t src = (uint8_t)(sf_chance(&g->rng, 3, 4) ? (sf_chance(&g->rng, 1, 3) ? 10 : sf_below(&g->rng, 10))
                                                          : sf_below(&g->rng, 16));
        int16_t o = (int16_t)(code == 0x85 || (code & 7) == 5 ? sf_below(&g->rng, n - i) : -(int)(8 * (1 + sf_below(&g->rng, 8))));
        int32_t imm = sf_chance(&g->rng, 1, 2) ? (int32_t)sf_below(&g->rng, 64) : (int32_t)sf_rand(&g->rng);
        if (code == 0x85)
            imm = (int32_t)sf_below(&g->rng, 120);
        put8(p, code);
        put8(p + 1, (uint8_t)(dst << 4 | src));
        put16(p + 2, (uint16_t)o);
        put32(p + 4, (uint32_t)imm);
        if (code == 0x18 && i + 1 < n) {
            /* A 64-bit load: a map's descriptor half the time. */
            if (sf_chance(&g->rng, 1, 2)) {
                put8(p + 1, (uint8_t)(dst << 4 | 1));
                sf_add_fix(g, p + 4, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
            }
            i++;
            memset(sf_at(p + 8), 0, 8);
        }
    }
}

static void gen_bpf(struct sf_gen *g, struct sf_val *v)
{
    uint32_t cmd = gen_set(g, SF_SET_BPFCMD);
    uint32_t a = sf_alloc(g, 128);
    memset(sf_at(a), 0, 128);
    set_imm(&v[0], cmd);
    switch (cmd) {
    case 0: /* map create */
        put32(a, gen_set(g, SF_SET_BPFMAP));
        put32(a + 4, sf_chance(&g->rng, 3, 4) ? 4u << sf_below(&g->rng, 4) : gen_len(g));
        put32(a + 8, sf_chance(&g->rng, 3, 4) ? 4u << sf_below(&g->rng, 5) : gen_len(g));
        put32(a + 12, sf_chance(&g->rng, 3, 4) ? 1 + sf_below(&g->rng, 64) : gen_len(g));
        put32(a + 16, sf_chance(&g->rng, 1, 2) ? 0 : gen_set(g, SF_SET_BPFMAPFLAGS));
        if (sf_chance(&g->rng, 1, 4))
            sf_add_fix(g, a + 20, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        memcpy(sf_at(a + 28), "sfmap", 6);
        break;
    case 1: case 2: case 3: case 4: case 21: case 22: {
        sf_add_fix(g, a, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        uint32_t key = sf_alloc(g, 64), val = sf_alloc(g, 256);
        sf_fill_random(g, key, 64);
        if (sf_chance(&g->rng, 1, 2))
            put32(key, sf_below(&g->rng, 6));
        sf_fill_random(g, val, 256);
        put64(a + 8, sf_chance(&g->rng, 1, 15) ? bad_pointer(g) : addr_of(key));
        put64(a + 16, sf_chance(&g->rng, 1, 15) ? bad_pointer(g) : addr_of(val));
        put64(a + 24, sf_chance(&g->rng, 2, 3) ? sf_below(&g->rng, 5) : sf_rand(&g->rng));
        break;
    }
    case 5: { /* program load */
        unsigned n = 1 + sf_below(&g->rng, sf_chance(&g->rng, 1, 8) ? 200 : 16);
        uint32_t insns = sf_alloc(g, 8 * n);
        put_bpf_insns(g, insns, n);
        put32(a, gen_set(g, SF_SET_BPFPROG));
        put32(a + 4, sf_chance(&g->rng, 1, 15) ? gen_len(g) : n);
        put64(a + 8, addr_of(insns));
        uint32_t lic = sf_alloc(g, 8);
        memcpy(sf_at(lic), sf_chance(&g->rng, 3, 4) ? "GPL" : "MIT", 4);
        put64(a + 16, addr_of(lic));
        if (sf_chance(&g->rng, 1, 3)) {
            uint32_t log = sf_alloc(g, 4096);
            put32(a + 24, 1 + sf_below(&g->rng, 2));
            put32(a + 28, sf_chance(&g->rng, 3, 4) ? 4096 : gen_len(g));
            put64(a + 32, addr_of(log));
        }
        put32(a + 44, sf_chance(&g->rng, 1, 3) ? gen_set(g, SF_SET_BPFLOADFLAGS) : 0);
        memcpy(sf_at(a + 48), "sfprog", 7);
        put32(a + 68, gen_set(g, SF_SET_BPFATTACH));
        break;
    }
    case 6: case 7: { /* pin and get */
        static const char *const where[] = {"/sys/fs/bpf/sf0", "/sys/fs/bpf/sf1", "f0", "/tmp/sfpin", "/sys/fs/bpf"};
        uint32_t p = sf_alloc(g, 32);
        const char *w = where[sf_below(&g->rng, 5)];
        memcpy(sf_at(p), w, strlen(w) + 1);
        put64(a, addr_of(p));
        if (cmd == 6)
            sf_add_fix(g, a + 8, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        put32(a + 12, sf_chance(&g->rng, 1, 3) ? sf_below(&g->rng, 32) : 0);
        break;
    }
    case 8: case 9: /* attach, detach */
        sf_add_fix(g, a, SF_REF_FD, (uint8_t)sf_pick_fd(g, sf_chance(&g->rng, 1, 2) ? SF_FD_DIR : SF_FD_SOCK), 4, 0);
        sf_add_fix(g, a + 4, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        put32(a + 8, gen_set(g, SF_SET_BPFATTACH));
        put32(a + 12, sf_below(&g->rng, 4));
        break;
    case 10: { /* test run */
        sf_add_fix(g, a, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        uint32_t in = sf_alloc(g, 1600), out = sf_alloc(g, 1600);
        uint32_t len = sf_chance(&g->rng, 3, 4) ? 14 + sf_below(&g->rng, 1500) : gen_len(g);
        put_packet(g, in, 1600, 1, sf_chance(&g->rng, 1, 3));
        put32(a + 4, 0);
        put32(a + 8, len);
        put32(a + 12, sf_chance(&g->rng, 3, 4) ? 1600 : gen_len(g));
        put64(a + 16, addr_of(in));
        put64(a + 24, addr_of(out));
        put32(a + 32, sf_below(&g->rng, 3)); /* repeat: a few at most */
        break;
    }
    case 15: { /* information by descriptor */
        sf_add_fix(g, a, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        uint32_t info = sf_alloc(g, 256);
        sf_fill_random(g, info, 256);
        put32(a + 4, sf_chance(&g->rng, 2, 3) ? 80 + 16 * sf_below(&g->rng, 9) : gen_len(g));
        put64(a + 8, addr_of(info));
        break;
    }
    case 16: { /* query */
        sf_add_fix(g, a, SF_REF_FD, (uint8_t)sf_pick_fd(g, sf_chance(&g->rng, 1, 2) ? SF_FD_DIR : SF_FD_ANY), 4, 0);
        put32(a + 4, gen_set(g, SF_SET_BPFATTACH));
        put32(a + 8, sf_below(&g->rng, 2));
        uint32_t ids = sf_alloc(g, 64);
        put64(a + 16, addr_of(ids));
        put32(a + 24, sf_below(&g->rng, 17));
        break;
    }
    case 17: { /* raw tracepoint */
        uint32_t name = gen_string(g, strings, sizeof strings / sizeof strings[0]);
        put64(a, addr_of(name));
        sf_add_fix(g, a + 8, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_BPF), 4, 0);
        break;
    }
    case 18: { /* type information load */
        uint32_t len = 24 + sf_below(&g->rng, 200);
        uint32_t b = sf_alloc(g, len);
        sf_fill_random(g, b, len);
        put16(b, 0xeb9f);
        put8(b + 2, 1);
        put8(b + 3, 0);
        put32(b + 4, 24);
        put32(b + 8, 0);
        put32(b + 12, sf_chance(&g->rng, 1, 2) ? (len - 24) / 2 : sf_rand(&g->rng));
        put32(b + 16, (len - 24) / 2);
        put32(b + 20, (len - 24) - (len - 24) / 2);
        put64(a, addr_of(b));
        put32(a + 16, len);
        break;
    }
    case 20: /* task descriptor query */
        put32(a, 0);
        sf_add_fix(g, a, SF_REF_SELF, 0, 4, 0);
        sf_add_fix(g, a + 4, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_ANY), 4, 0);
        put32(a + 12, sf_below(&g->rng, 64));
        put64(a + 16, addr_of(sf_alloc(g, 64)));
        break;
    default:
        sf_fill_random(g, a, 128);
        if (sf_chance(&g->rng, 1, 2))
            put32(a, sf_below(&g->rng, 8));
    }
    set_buf(&v[1], a, 112);
    static const uint32_t sizes[] = {112, 112, 112, 108, 60, 4096, 4097, 0, 16, 200};
    set_imm(&v[2], sizes[sf_below(&g->rng, sizeof sizes / sizeof sizes[0])]);
    if (sf_chance(&g->rng, 1, 30))
        set_imm(&v[1], bad_pointer(g));
    if (cmd == 0 || cmd == 5 || cmd == 7 || cmd == 13 || cmd == 14 || cmd == 18 || cmd == 19)
        g->rec->result = SF_R_FD, g->rec->rclass = SF_FD_BPF;
    else
        g->rec->result = SF_R_NONE;
}

/* Submission entries for the pool's ring. */
static void gen_uring(struct sf_gen *g, struct sf_val *v)
{
    unsigned s = sf_pick_fd(g, SF_FD_URING);
    set_ref(v, SF_REF_FD, (uint8_t)s, 0);
    if (!g->sh.fd[s].extra || g->sh.fd[s].cls != SF_FD_URING)
        return;
    unsigned n = 1 + sf_below(&g->rng, 4);
    uint32_t e = sf_alloc(g, 64 * n);
    for (unsigned i = 0; i < n; i++) {
        uint32_t q = e + 64 * i;
        memset(sf_at(q), 0, 64);
        uint8_t op = (uint8_t)gen_set(g, SF_SET_URINGOP);
        put8(q, op);
        put8(q + 1, sf_chance(&g->rng, 1, 3) ? (uint8_t)gen_set(g, SF_SET_URINGSQE) : 0);
        sf_add_fix(g, q + 4, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_ANY), 4, 0);
        put64(q + 8, gen_off(g));
        uint32_t len;
        if (op == 1 || op == 2) {
            struct sf_val iov[2];
            gen_iov(g, iov);
            put64(q + 16, iov[0].imm);
            len = iov[1].imm;
        } else if (op == 9 || op == 10) {
            uint32_t m = sf_alloc(g, 28);
            put_msghdr(g, m);
            put64(q + 16, addr_of(m));
            len = 1;
        } else if (op == 11) {
            uint32_t t = sf_alloc(g, 16);
            put64(t, 0);
            put64(t + 8, sf_below(&g->rng, 2000000));
            put64(q + 16, addr_of(t));
            len = sf_chance(&g->rng, 3, 4) ? 1 : gen_count(g);
        } else {
            uint32_t b = sf_alloc(g, 4096);
            sf_fill_random(g, b, 256);
            put64(q + 16, addr_of(b));
            len = sf_chance(&g->rng, 3, 4) ? sf_below(&g->rng, 4097) : gen_len(g);
        }
        put32(q + 24, len);
        put32(q + 28, sf_chance(&g->rng, 1, 2) ? 0 : (op == 6 ? 1 | 4 : sf_rand(&g->rng)));
        put64(q + 32, sf_rand(&g->rng));
        put16(q + 40, (uint16_t)sf_below(&g->rng, 3));
    }
    g->rec->flags |= SF_F_SQES;
    g->rec->uring_slot = (uint8_t)s;
    g->rec->nsqe = (uint8_t)n;
    g->rec->sqe_off = e;
}

static void gen_uringreg(struct sf_gen *g, struct sf_val *v)
{
    uint32_t op = gen_set(g, SF_SET_URINGREGOP);
    set_imm(&v[0], op);
    uint32_t n = 1 + sf_below(&g->rng, 4);
    if (op == 0) {
        struct sf_val iov[2];
        gen_iov(g, iov);
        v[1] = iov[0];
        set_imm(&v[2], iov[1].imm);
        return;
    }
    uint32_t a = sf_alloc(g, 4 * n);
    for (uint32_t i = 0; i < n; i++) {
        put32(a + 4 * i, (uint32_t)-1);
        if (sf_chance(&g->rng, 3, 4))
            sf_add_fix(g, a + 4 * i, SF_REF_FD, (uint8_t)sf_pick_fd(g, op == 4 ? SF_FD_EVENT : SF_FD_ANY), 4, 0);
    }
    set_buf(&v[1], a, 4 * n);
    set_imm(&v[2], sf_chance(&g->rng, 1, 10) ? gen_count(g) : (op == 4 ? 1 : n));
}

static void gen_socket(struct sf_gen *g, struct sf_val *v)
{
    uint32_t fam, type, proto;
    if (sf_chance(&g->rng, 9, 10)) {
        const struct sf_family *f = &sf_families[sf_below(&g->rng, sf_n_families)];
        fam = (uint32_t)f->family, type = (uint32_t)f->type, proto = (uint32_t)f->proto;
        if (fam == 17)
            proto = __builtin_bswap16((uint16_t)proto);
    } else {
        fam = sf_below(&g->rng, 48), type = sf_below(&g->rng, 12), proto = gen_int(g);
    }
    if (sf_chance(&g->rng, 1, 3))
        type |= gen_set(g, SF_SET_SOCKFLAGS);
    set_imm(&v[0], fam);
    set_imm(&v[1], type);
    set_imm(&v[2], proto);
    g->pending.cls = SF_FD_SOCK;
    g->pending.family = fam == 1 ? SF_FAM_UNIX : fam == 2 ? SF_FAM_INET : fam == 10 ? SF_FAM_INET6
                      : fam == 16 ? SF_FAM_NETLINK : fam == 17 ? SF_FAM_PACKET : SF_FAM_NONE;
    g->pending.type = (uint8_t)(type & 0xf);
    g->pending.extra = (uint8_t)proto;
    g->pending.proto = (uint16_t)proto;
    g->have_pending = 1;
}

static void gen_ipc_common(struct sf_gen *g, struct sf_val *v, int key)
{
    if (key) {
        static const uint32_t keys[] = {0, 0x5f000001, 0x5f000002, 0xffffffffu};
        set_imm(v, sf_chance(&g->rng, 7, 8) ? keys[sf_below(&g->rng, 4)] : sf_rand(&g->rng));
    } else if (sf_chance(&g->rng, 5, 6)) {
        set_ref(v, SF_REF_IPC, (uint8_t)sf_below(&g->rng, SF_IPCS), 0);
    } else {
        set_imm(v, gen_int(g));
    }
}

static void gen_sembuf(struct sf_gen *g, struct sf_val *v)
{
    unsigned n = 1 + sf_below(&g->rng, 4);
    uint32_t a = sf_alloc(g, 6 * n + 2);
    for (unsigned i = 0; i < n; i++) {
        put16(a + 6 * i, (uint16_t)sf_below(&g->rng, 5));
        put16(a + 6 * i + 2, (uint16_t)(sf_chance(&g->rng, 1, 2) ? sf_below(&g->rng, 5) - 2 : sf_rand(&g->rng)));
        put16(a + 6 * i + 4, (uint16_t)(sf_chance(&g->rng, 1, 2) ? 0x800 : sf_chance(&g->rng, 1, 2) ? 0x1000 : 0));
    }
    set_buf(&v[0], a, 6 * n);
    set_imm(&v[1], sf_chance(&g->rng, 1, 10) ? gen_count(g) : n);
}

static void gen_ipc(struct sf_gen *g, struct sf_val *v)
{
    static const uint32_t calls[] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
    uint32_t call = calls[sf_below(&g->rng, sizeof calls / sizeof calls[0])];
    if (sf_chance(&g->rng, 1, 10))
        call |= sf_below(&g->rng, 3) << 16;
    set_imm(&v[0], call);
    gen_ipc_common(g, &v[1], (call & 0xffff) == 2 || (call & 0xffff) == 13 || (call & 0xffff) == 23);
    set_imm(&v[2], sf_chance(&g->rng, 1, 2) ? gen_count(g) : gen_len(g));
    set_imm(&v[3], gen_set(g, SF_SET_IPCFLAGS));
    if ((call & 0xffff) == 1 || (call & 0xffff) == 4) {
        struct sf_val sb[2];
        gen_sembuf(g, sb);
        v[4] = sb[0];
        set_imm(&v[2], sb[1].imm);
    } else {
        gen_buffer(g, &v[4], 256, 1);
    }
    if ((call & 0xffff) == 4)
        gen_time(g, &v[5], 1, 0);
    else
        set_imm(&v[5], gen_int(g));
}

static void gen_keyctl(struct sf_gen *g, struct sf_val *v)
{
    set_imm(&v[0], gen_set(g, SF_SET_KEYOP));
    for (int i = 1; i < 5; i++) {
        switch (sf_below(&g->rng, 4)) {
        case 0:
            set_ref(&v[i], SF_REF_KEY, (uint8_t)sf_below(&g->rng, SF_KEYS), 0);
            break;
        case 1:
            set_imm(&v[i], (uint32_t)-(int32_t)(1 + sf_below(&g->rng, 8)));
            break;
        case 2:
            gen_str(g, &v[i], strings, sizeof strings / sizeof strings[0]);
            break;
        default:
            set_imm(&v[i], gen_int(g));
        }
    }
}

static void gen_socketcall(struct sf_gen *g, struct sf_val *v);

/* One argument of call `c`, kind `k`, into v (as many registers as the kind fills). */
static void gen_kind(struct sf_gen *g, const struct sf_arg *arg, struct sf_val *v)
{
    switch ((enum sf_kind)arg->kind) {
    case SF_K_NONE:
        set_imm(v, 0);
        break;
    case SF_K_SET:
        set_imm(v, gen_set(g, arg->param));
        break;
    case SF_K_INT:
        set_imm(v, gen_int(g));
        break;
    case SF_K_UINT:
        set_imm(v, sf_chance(&g->rng, 1, 2) ? pick_interesting(g) : sf_rand(&g->rng));
        break;
    case SF_K_LEN:
        set_imm(v, g->pending_len >= 0 && sf_chance(&g->rng, 3, 4) ? (uint32_t)g->pending_len : gen_len(g));
        break;
    case SF_K_COUNT:
        set_imm(v, gen_count(g));
        break;
    case SF_K_OFF:
        set_imm(v, gen_off(g));
        break;
    case SF_K_BITS:
        set_imm(v, sf_rand(&g->rng));
        break;
    case SF_K_FD:
        gen_fd(g, v, arg->param);
        break;
    case SF_K_DIRFD:
        if (sf_chance(&g->rng, 1, 3))
            set_imm(v, (uint32_t)-100); /* AT_FDCWD */
        else
            gen_fd(g, v, sf_chance(&g->rng, 3, 4) ? SF_FD_DIR : SF_FD_ANY);
        break;
    case SF_K_PATH:
        gen_path(g, v);
        break;
    case SF_K_IBUF:
        gen_ibuf(g, v, NULL);
        break;
    case SF_K_OBUF:
        if (sf_chance(&g->rng, 1, 20)) {
            set_imm(v, sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
        } else {
            uint32_t off = sf_alloc(g, 65536 + 64);
            set_buf(v, off, 0);
            g->rec->rbuf = off;
        }
        break;
    case SF_K_PTR:
        gen_buffer(g, v, 8 * sf_below(&g->rng, 33), 1);
        break;
    case SF_K_STR:
        gen_str(g, v, strings, sizeof strings / sizeof strings[0]);
        break;
    case SF_K_PID:
        gen_pid(g, v);
        break;
    case SF_K_UID:
    case SF_K_GID:
        set_imm(v, gen_id(g));
        break;
    case SF_K_SIG:
        set_imm(v, gen_sig(g));
        break;
    case SF_K_MODE:
        set_imm(v, gen_mode(g));
        break;
    case SF_K_DEV:
        set_imm(v, gen_dev(g));
        break;
    case SF_K_ADDR:
        gen_addr(g, v);
        break;
    case SF_K_TS:
        gen_time(g, v, 1, 0);
        break;
    case SF_K_TS64:
        gen_time(g, v, 1, 1);
        break;
    case SF_K_TV:
        gen_time(g, v, 1, 0);
        break;
    case SF_K_ITV:
    case SF_K_ITS:
        gen_time(g, v, 2, 0);
        break;
    case SF_K_ITS64:
        gen_time(g, v, 2, 1);
        break;
    case SF_K_SIGSET:
        gen_sigset(g, v);
        break;
    case SF_K_SIGACT:
        gen_sigact(g, v);
        break;
    case SF_K_SIGINFO:
        gen_siginfo(g, v);
        break;
    case SF_K_SOCKADDR:
        gen_sockaddr(g, v);
        break;
    case SF_K_SOCKADDRP:
        gen_sockaddrp(g, v);
        break;
    case SF_K_MSGHDR:
        gen_msghdr(g, v);
        break;
    case SF_K_MMSGHDR:
        gen_mmsghdr(g, v);
        break;
    case SF_K_IOV:
        gen_iov(g, v);
        break;
    case SF_K_POLLFD:
        gen_pollfd(g, v);
        break;
    case SF_K_FDSET: {
        uint32_t off = sf_alloc(g, 128);
        memset(sf_at(off), 0, 128);
        put32(off, sf_rand(&g->rng));
        put32(off + 4, sf_rand(&g->rng) & sf_rand(&g->rng));
        set_buf(v, off, 128);
        if (sf_chance(&g->rng, 1, 4))
            set_imm(v, 0);
        break;
    }
    case SF_K_EPOLLEV: {
        uint32_t off = sf_alloc(g, 16);
        sf_fill_random(g, off, 16);
        put32(off, sf_chance(&g->rng, 1, 2) ? 1 | 4 | 8 | 16 : sf_rand(&g->rng));
        set_buf(v, off, 16);
        break;
    }
    case SF_K_FUTEX: {
        unsigned r = sf_below(&g->rng, 8);
        if (r == 0) {
            set_imm(v, bad_pointer(g));
        } else if (r == 1) {
            gen_addr(g, v);
        } else {
            uint32_t off = SF_ARENA_CALL + 4 * sf_below(&g->rng, 8);
            if (sf_chance(&g->rng, 1, 4))
                put32(off, sf_below(&g->rng, 3));
            set_buf(v, off, 4);
        }
        break;
    }
    case SF_K_KEY:
        if (sf_chance(&g->rng, 1, 2))
            set_ref(v, SF_REF_KEY, (uint8_t)sf_below(&g->rng, SF_KEYS), 0);
        else
            set_imm(v, sf_chance(&g->rng, 3, 4) ? (uint32_t)-(int32_t)(1 + sf_below(&g->rng, 8)) : gen_int(g));
        break;
    case SF_K_KEYTYPE: {
        static const char *const types[] = {"user", "keyring", "logon", "big_key", ".dead", "", "asymmetric",
                                            "encrypted", "trusted", ".request_key_auth", "blacklist"};
        gen_str(g, v, types, sizeof types / sizeof types[0]);
        break;
    }
    case SF_K_XNAME: {
        static const char *const names[] = {"user.sf", "user.", "trusted.sf", "security.capability",
                                            "system.posix_acl_access", "system.posix_acl_default", "security.sf",
                                            "", "x", "user.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
        gen_str(g, v, names, sizeof names / sizeof names[0]);
        break;
    }
    case SF_K_FSTYPE: {
        static const char *const types[] = {"tmpfs", "proc", "sysfs", "devpts", "ramfs", "squashfs", "jffs2", "ubifs",
                                            "cgroup", "cgroup2", "bpf", "debugfs", "overlay", "mqueue", "rootfs",
                                            "nosuchfs", ""};
        gen_str(g, v, types, sizeof types / sizeof types[0]);
        break;
    }
    case SF_K_MDATA: {
        static const char *const opts[] = {"", "size=64k", "mode=0755", "nr_inodes=8", "size=1k,mode=0,uid=1", "ro",
                                           "lowerdir=d0,upperdir=d0/d,workdir=f0", "gid=5,mode=620,ptmxmode=666",
                                           "hidepid=2", "none,name=sf", "size=%", "mode=99999999999"};
        if (sf_chance(&g->rng, 1, 8))
            set_imm(v, 0);
        else
            gen_str(g, v, opts, sizeof opts / sizeof opts[0]);
        break;
    }
    case SF_K_ARGV: {
        if (sf_chance(&g->rng, 1, 6)) {
            set_imm(v, sf_chance(&g->rng, 1, 2) ? 0 : bad_pointer(g));
            break;
        }
        unsigned n = sf_below(&g->rng, 4);
        uint32_t a = sf_alloc(g, 4 * (n + 1));
        for (unsigned i = 0; i < n; i++)
            put32(a + 4 * i, addr_of(gen_string(g, strings, sizeof strings / sizeof strings[0])));
        put32(a + 4 * n, sf_chance(&g->rng, 1, 20) ? bad_pointer(g) : 0);
        set_buf(v, a, 4 * (n + 1));
        break;
    }
    case SF_K_CPUSET: {
        static const uint32_t lens[] = {4, 8, 128, 0, 3, 4096};
        uint32_t len = lens[sf_below(&g->rng, 6)];
        uint32_t off = sf_alloc(g, 4096);
        sf_fill_random(g, off, len);
        set_imm(&v[0], len);
        set_buf(&v[1], off, len);
        break;
    }
    case SF_K_CLONE3: {
        uint32_t off = sf_alloc(g, 96);
        memset(sf_at(off), 0, 96);
        put64(off, gen_set(g, SF_SET_CLONEFLAGS) & ~0xffu);
        if (sf_chance(&g->rng, 1, 3))
            put64(off + 8, addr_of(sf_alloc(g, 8)));
        put64(off + 32, sf_chance(&g->rng, 3, 4) ? 17 : gen_sig(g));
        static const uint32_t sizes[] = {64, 88, 80, 0, 96, 63, 4096};
        set_buf(&v[0], off, 88);
        set_imm(&v[1], sizes[sf_below(&g->rng, 7)]);
        break;
    }
    case SF_K_SOCKET:
        gen_socket(g, v);
        break;
    case SF_K_SOCKETPAIR: {
        gen_socket(g, v);
        uint32_t off = sf_alloc(g, 8);
        set_buf(&v[3], off, 8);
        g->rec->rbuf = off;
        break;
    }
    case SF_K_SOCKOPT:
        gen_sockopt(g, v, 0);
        break;
    case SF_K_SOCKOPTP:
        gen_sockopt(g, v, 1);
        break;
    case SF_K_IOCTL:
        gen_ioctl(g, v);
        break;
    case SF_K_FCNTL:
        gen_fcntl(g, v);
        break;
    case SF_K_PRCTL:
        gen_prctl(g, v);
        break;
    case SF_K_BPF:
        gen_bpf(g, v);
        break;
    case SF_K_SOCKETCALL:
        gen_socketcall(g, v);
        break;
    case SF_K_IPC:
        gen_ipc(g, v);
        break;
    case SF_K_PTRACE:
        set_imm(&v[0], gen_set(g, SF_SET_PTRACEREQ));
        if (sf_chance(&g->rng, 2, 3))
            set_ref(&v[1], SF_REF_PID, (uint8_t)sf_below(&g->rng, 2), 0);
        else
            gen_pid(g, &v[1]);
        if (sf_chance(&g->rng, 1, 2))
            set_imm(&v[2], 4 * sf_below(&g->rng, 64));
        else
            gen_addr(g, &v[2]);
        if (sf_chance(&g->rng, 1, 2))
            set_imm(&v[3], sf_chance(&g->rng, 1, 2) ? gen_sig(g) : gen_set(g, SF_SET_PTRACEOPT));
        else
            gen_buffer(g, &v[3], 512, 0);
        break;
    case SF_K_KEYCTL:
        gen_keyctl(g, v);
        break;
    case SF_K_URING:
        gen_uring(g, v);
        break;
    case SF_K_URINGREG:
        gen_uringreg(g, v);
        break;
    case SF_K_URINGP: {
        uint32_t off = sf_alloc(g, 120);
        memset(sf_at(off), 0, 120);
        put32(off + 8, sf_chance(&g->rng, 1, 2) ? 0 : gen_set(g, SF_SET_URINGSETUP));
        put32(off + 12, sf_below(&g->rng, 2));
        put32(off + 16, sf_below(&g->rng, 20));
        if (sf_chance(&g->rng, 1, 10))
            put32(off + 24, 1);
        set_buf(v, off, 120);
        break;
    }
    case SF_K_SECCOMP: {
        uint32_t op = gen_set(g, SF_SET_SECCOMPOP);
        set_imm(&v[0], op);
        set_imm(&v[1], sf_chance(&g->rng, 1, 2) ? 0 : gen_set(g, SF_SET_SECCOMPFLAGS));
        uint32_t off = sf_alloc(g, 16);
        if (op == 1) {
            /* A filter that lets every call through but one, so the batch goes on. */
            unsigned n = 3 + sf_below(&g->rng, 4);
            uint32_t ins = sf_alloc(g, 8 * n);
            put16(ins, 0x20), put8(ins + 2, 0), put8(ins + 3, 0), put32(ins + 4, 0);
            for (unsigned i = 1; i + 2 < n; i++) {
                put16(ins + 8 * i, 0x15);
                put8(ins + 8 * i + 2, (uint8_t)(n - 2 - i));
                put8(ins + 8 * i + 3, 0);
                put32(ins + 8 * i + 4, sf_below(&g->rng, SF_SLOTS));
            }
            put16(ins + 8 * (n - 2), 0x06), put32(ins + 8 * (n - 2) + 4, 0x7fff0000u);
            put16(ins + 8 * (n - 1), 0x06);
            put32(ins + 8 * (n - 1) + 4, sf_chance(&g->rng, 1, 2) ? 0x00050001u : gen_set(g, SF_SET_SECCOMPACT));
            put16(off, (uint16_t)n);
            put32(off + 4, addr_of(ins));
        } else {
            put32(off, gen_set(g, SF_SET_SECCOMPACT));
        }
        set_buf(&v[2], off, 8);
        break;
    }
    case SF_K_CAPDATA: {
        uint32_t off = sf_alloc(g, 40);
        static const uint32_t versions[] = {0x19980330, 0x20071026, 0x20080522, 0, 0xffffffffu};
        put32(off, versions[sf_below(&g->rng, 5)]);
        put32(off + 4, 0);
        if (sf_chance(&g->rng, 1, 3))
            sf_add_fix(g, off + 4, SF_REF_PID, (uint8_t)sf_below(&g->rng, 2), 4, 0);
        sf_fill_random(g, off + 8, 24);
        set_buf(&v[0], off, 8);
        set_buf(&v[1], off + 8, 24);
        break;
    }
    case SF_K_SEMBUF:
        gen_sembuf(g, v);
        break;
    case SF_K_MSGBUF: {
        uint32_t off = sf_alloc(g, 8200);
        sf_fill_random(g, off, 256);
        put32(off, sf_chance(&g->rng, 3, 4) ? 1 + sf_below(&g->rng, 3) : gen_int(g));
        set_buf(v, off, 256);
        break;
    }
    case SF_K_IPCKEY:
        gen_ipc_common(g, v, 1);
        break;
    case SF_K_IPCID:
        gen_ipc_common(g, v, 0);
        break;
    case SF_K_AIOCTX:
        if (sf_chance(&g->rng, 4, 5))
            set_ref(v, SF_REF_AIO, (uint8_t)sf_below(&g->rng, SF_AIOS), 0);
        else
            set_imm(v, gen_int(g));
        break;
    case SF_K_TIMER:
        if (sf_chance(&g->rng, 4, 5))
            set_ref(v, SF_REF_TIMER, (uint8_t)sf_below(&g->rng, SF_TIMERS), 0);
        else
            set_imm(v, gen_int(g));
        break;
    case SF_K_IOCBS: {
        unsigned n = 1 + sf_below(&g->rng, 3);
        uint32_t ptrs = sf_alloc(g, 4 * n);
        for (unsigned i = 0; i < n; i++) {
            uint32_t cb = sf_alloc(g, 64);
            memset(sf_at(cb), 0, 64);
            put16(cb + 16, (uint16_t)(sf_chance(&g->rng, 3, 4) ? sf_below(&g->rng, 9) : sf_rand(&g->rng)));
            sf_add_fix(g, cb + 20, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_ANY), 4, 0);
            uint32_t b = sf_alloc(g, 4096);
            sf_fill_random(g, b, 64);
            put32(cb + 28, addr_of(b));
            put32(cb + 36, sf_chance(&g->rng, 3, 4) ? sf_below(&g->rng, 4097) : gen_len(g));
            put32(cb + 44, gen_off(g));
            put32(cb + 56, sf_below(&g->rng, 2));
            if (sf_chance(&g->rng, 1, 4))
                sf_add_fix(g, cb + 60, SF_REF_FD, (uint8_t)sf_pick_fd(g, SF_FD_EVENT), 4, 0);
            put32(ptrs + 4 * i, sf_chance(&g->rng, 1, 30) ? bad_pointer(g) : addr_of(cb));
        }
        set_imm(&v[0], sf_chance(&g->rng, 1, 10) ? gen_count(g) : n);
        set_buf(&v[1], ptrs, 4 * n);
        break;
    }
    case SF_K_MODULE: {
        uint32_t len = sf_chance(&g->rng, 1, 2) ? 52 + sf_below(&g->rng, 2000) : gen_len(g) & 0xffff;
        uint32_t off = sf_alloc(g, len ? len : 1);
        sf_fill_random(g, off, len);
        if (len >= 52 && sf_chance(&g->rng, 3, 4)) {
            static const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
            memcpy(sf_at(off), ident, sizeof ident);
            put16(off + 16, 1);
            put16(off + 18, 20);
            put32(off + 20, 1);
            put32(off + 32, 52 + sf_below(&g->rng, len));
            put16(off + 46, 40);
            put16(off + 48, (uint16_t)sf_below(&g->rng, 20));
            put16(off + 50, (uint16_t)sf_below(&g->rng, 20));
        }
        set_buf(&v[0], off, len);
        set_imm(&v[1], sf_chance(&g->rng, 7, 8) ? len : gen_len(g));
        break;
    }
    case SF_K_SCHEDATTR: {
        uint32_t off = sf_alloc(g, 64);
        sf_fill_random(g, off, 64);
        put32(off, sf_chance(&g->rng, 2, 3) ? (sf_chance(&g->rng, 1, 2) ? 48 : 56) : gen_len(g));
        put32(off + 4, gen_set(g, SF_SET_SCHEDPOLICY));
        put64(off + 8, sf_chance(&g->rng, 1, 2) ? 0 : sf_below(&g->rng, 128));
        put32(off + 16, sf_below(&g->rng, 40) - 20);
        put32(off + 20, sf_below(&g->rng, 100));
        set_buf(v, off, 56);
        break;
    }
    case SF_K_RLIMIT: {
        uint32_t off = sf_alloc(g, 16);
        for (int i = 0; i < 4; i++)
            put32(off + 4 * i, sf_chance(&g->rng, 1, 2) ? 0xffffffffu : gen_len(g));
        set_buf(v, off, 16);
        break;
    }
    case SF_K_FHANDLE: {
        uint32_t off = sf_alloc(g, 140);
        sf_fill_random(g, off, 140);
        put32(off, sf_chance(&g->rng, 2, 3) ? 8 + 4 * sf_below(&g->rng, 4) : gen_len(g));
        put32(off + 4, sf_below(&g->rng, 256));
        set_buf(v, off, 140);
        break;
    }
    case SF_K_TIMEX: {
        uint32_t off = sf_alloc(g, 208);
        sf_fill_random(g, off, 208);
        /* Reading is what most callers do; a change now and then. */
        put32(off, sf_chance(&g->rng, 3, 4) ? 0 : sf_rand(&g->rng) & 0xffff);
        set_buf(v, off, 208);
        break;
    }
    case SF_KINDS:
        break;
    }
}

/* The socketcall multiplexer: one of the socket calls, its arguments in a block. */
static const uint16_t socketcall_nr[21] = {
    0, 326, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 340, 341, 342, 344, 343, 349,
};

static void gen_args_of(struct sf_gen *g, unsigned nr, struct sf_val *regs)
{
    const struct sf_call *c = &sf_calls[nr];
    unsigned r = 0;
    for (unsigned i = 0; i < c->nargs && r < 6; i++) {
        gen_kind(g, &c->arg[i], &regs[r]);
        unsigned w = c->arg[i].kind == SF_K_SET ? 1 : sf_kind_width[c->arg[i].kind];
        r += w ? w : 1;
    }
    for (; r < 6; r++)
        set_imm(&regs[r], 0);
}

static void gen_socketcall(struct sf_gen *g, struct sf_val *v)
{
    uint32_t call = gen_set(g, SF_SET_SOCKETCALLOP);
    set_imm(&v[0], call);
    uint32_t block = sf_alloc(g, 24);
    if (call < 21 && socketcall_nr[call]) {
        struct sf_val regs[6];
        gen_args_of(g, socketcall_nr[call], regs);
        for (int i = 0; i < 6; i++) {
            put32(block + 4 * i, regs[i].imm);
            if (regs[i].ref != SF_REF_IMM)
                sf_add_fix(g, block + 4 * i, regs[i].ref, regs[i].slot, 4, (int32_t)regs[i].imm);
        }
    } else {
        sf_fill_random(g, block, 24);
    }
    set_buf(&v[1], block, 24);
}

/* A ring request option (receive or send ring). */
static int ring_option(struct sf_gen *g)
{
    int found[4], n = 0;
    for (unsigned i = 0; i < sf_n_sockopts && i < sizeof opt_kind && n < 4; i++)
        if (opt_kind[i] == OPT_RING)
            found[n++] = (int)i;
    return n ? found[sf_below(&g->rng, (uint32_t)n)] : -1;
}

/* ---- the calls ---- */

/* Calls with rich arguments come more often than the uniform draw would bring them. */
static const uint16_t focus[] = {
    335, 341, 339, 340, 54, 327, 328, 342, 334, 336, 337, 349, 343, 361, 426, 427, 192, 90, 125, 163,
    205, 4, 3, 146, 145, 286, 326, 333, 102, 117, 271, 221, 55, 283, 186, 379,
};

/* A short sequence that builds state: a socket made, set up, bound or connected, then used. */
struct recipe_step { uint16_t nr; uint8_t use_new_slot; };
static const struct recipe_step recipe_socket[] = {{326, 0}, {339, 1}, {339, 1}, {327, 1}, {328, 1}, {335, 1}, {341, 1}, {342, 1}};
static const struct recipe_step recipe_ring[] = {{326, 0}, {339, 1}, {339, 1}, {192, 1}, {167, 1}, {335, 1}};

static void describe_nr(struct sf_gen *g, unsigned nr)
{
    struct sf_rec *r = g->rec;
    const struct sf_call *c = &sf_calls[nr];
    r->nr = (uint16_t)nr;
    r->result = c->result;
    r->rclass = c->result_class;
    if (!c->served)
        r->flags |= SF_F_NOENT;
    if (nr == 2 || nr == 120 || nr == 189 || nr == 435)
        r->flags |= SF_F_FORK;
    gen_args_of(g, nr, r->a);
    r->nregs = 6;
    if (g->recipe_slot >= 0 && nr == 192) {
        /* The ring of the recipe's socket: its descriptor and a length that covers it. */
        set_ref(&r->a[4], SF_REF_FD, (uint8_t)g->recipe_slot, 0);
        set_imm(&r->a[5], 0);
        set_imm(&r->a[0], 0);
        set_imm(&r->a[1], sf_chance(&g->rng, 1, 2) ? 16384 : 4096 << sf_below(&g->rng, 5));
        set_imm(&r->a[2], 3);
        set_imm(&r->a[3], 1);
    }
}

void sf_describe(struct sf_gen *g, uint32_t index)
{
    struct sf_rec *r = g->rec;
    memset(r, 0, sizeof *r);
    g->bump = 0;
    g->sock_slot = g->fd_slot = g->map_slot = -1;
    g->force_slot = g->force_opt = -1;
    g->pending_len = -1;
    g->have_pending = 0;
    (void)index;
    unsigned nr;
    if (g->recipe && g->recipe_step < g->recipe_len) {
        const struct recipe_step *st = &g->recipe[g->recipe_step++];
        nr = st->nr;
        if (st->use_new_slot)
            g->force_slot = g->recipe_slot;
        if (g->recipe == recipe_ring && g->recipe_step == 3)
            g->force_opt = ring_option(g);
    } else {
        g->recipe = NULL;
        g->recipe_slot = -1;
        unsigned pick = sf_below(&g->rng, 100);
        if (pick < 4) {
            g->recipe = sf_chance(&g->rng, 1, 2) ? recipe_socket : recipe_ring;
            g->recipe_len = g->recipe == recipe_socket ? sizeof recipe_socket / sizeof recipe_socket[0]
                                                       : sizeof recipe_ring / sizeof recipe_ring[0];
            g->recipe_step = 1;
            g->recipe_slot = 72 + (int)sf_below(&g->rng, SF_FDS - 72);
            nr = g->recipe[0].nr;
        } else if (pick < 30) {
            nr = focus[sf_below(&g->rng, sizeof focus / sizeof focus[0])];
        } else if (pick < 32) {
            nr = sf_below(&g->rng, 512);
        } else {
            do
                nr = sf_below(&g->rng, SF_SLOTS);
            while (!sf_calls[nr].served && !sf_chance(&g->rng, 1, 8));
        }
    }
    if (nr >= SF_SLOTS) {
        r->nr = (uint16_t)nr;
        r->flags |= SF_F_NOENT;
        for (int i = 0; i < 6; i++)
            set_imm(&r->a[i], gen_int(g));
        r->nregs = 6;
        return;
    }
    describe_nr(g, nr);
    if (g->recipe == recipe_ring && g->recipe_step == 1) {
        /* The ring recipe's socket is a packet socket. */
        set_imm(&r->a[0], 17);
        set_imm(&r->a[1], sf_chance(&g->rng, 1, 2) ? 3 : 2);
        set_imm(&r->a[2], 0x0300);
        g->pending.family = SF_FAM_PACKET, g->pending.type = (uint8_t)r->a[1].imm;
    }
    if (g->recipe == recipe_ring && g->recipe_step == 2) {
        set_imm(&r->a[1], 263);
        set_imm(&r->a[2], 10); /* the ring format first */
        uint32_t off = sf_alloc(g, 4);
        put32(off, sf_below(&g->rng, 3));
        set_buf(&r->a[3], off, 4);
        set_imm(&r->a[4], 4);
    }

    /* Where the result goes: a slot meant for results most of the time. */
    switch (r->result) {
    case SF_R_FD:
    case SF_R_PIPE:
    case SF_R_PAIR: {
        unsigned s = g->recipe && g->recipe_step == 1 ? (unsigned)g->recipe_slot
                   : sf_chance(&g->rng, 4, 5) ? 72 + sf_below(&g->rng, SF_FDS - 72 - 1) : sf_below(&g->rng, SF_FDS - 1);
        r->rslot = (uint8_t)s;
        struct sf_slot meant = {.cls = r->rclass};
        if (g->have_pending)
            meant = g->pending;
        if (r->rclass == SF_FD_ANY && g->fd_slot >= 0)
            meant = g->sh.fd[g->fd_slot];
        g->sh.fd[s] = meant;
        if (r->result != SF_R_FD) {
            g->sh.fd[s + 1] = meant;
            if (r->result == SF_R_PIPE)
                g->sh.fd[s].cls = g->sh.fd[s + 1].cls = SF_FD_PIPE;
        }
        break;
    }
    case SF_R_MAP:
        r->rslot = (uint8_t)(9 + sf_below(&g->rng, SF_MAPS - 9));
        r->rlen = r->a[1].ref == SF_REF_IMM ? r->a[1].imm : PAGE;
        g->sh.maplen[r->rslot] = r->rlen > 1u << 20 ? 1u << 20 : r->rlen;
        break;
    case SF_R_PID:
        r->rslot = (uint8_t)(2 + sf_below(&g->rng, SF_PIDS - 2));
        break;
    case SF_R_KEY:
        r->rslot = (uint8_t)(2 + sf_below(&g->rng, SF_KEYS - 2));
        break;
    case SF_R_IPC:
        r->rslot = (uint8_t)(3 + sf_below(&g->rng, SF_IPCS - 3));
        break;
    case SF_R_TIMER:
        r->rslot = (uint8_t)(1 + sf_below(&g->rng, SF_TIMERS - 1));
        break;
    case SF_R_AIO:
        r->rslot = (uint8_t)(1 + sf_below(&g->rng, SF_AIOS - 1));
        break;
    }
}
