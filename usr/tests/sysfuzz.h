/* The system-call fuzzer's shared records (usr/tests/sysfuzz.c, sysfuzz_pool.c, sysfuzz_args.c).
 *
 * A call is first described and then made. The description depends only on the seed, the
 * worker, the batch and the call's index: arguments that name a resource (a descriptor, a
 * mapping, a process, a key, ...) name a slot of the batch's pool, and the slot is read
 * only when the call is made. The generator keeps a shadow of the pool (what each slot is
 * meant to hold), which it changes by what the calls it describes are meant to create, never
 * by what they returned; so one seed gives one sequence of calls, whatever the kernel
 * answers, and a call can be described again from its seed and index alone. */
#ifndef SYSFUZZ_H
#define SYSFUZZ_H

#include <stddef.h>
#include <stdint.h>

#include "sysfuzz_tables.h"

/* Fixed addresses, so that what the generator writes and the pointers it passes do not
 * depend on where the kernel puts mappings. */
#define SF_ARENA ((uintptr_t)0x20000000)
#define SF_ARENA_SIZE (512u << 10)
/* The last part of the arena holds what the pool's set-up keeps for a whole batch. */
#define SF_ARENA_CALL (448u << 10)
#define SF_SHARED ((uintptr_t)0x28000000)
#define SF_SHARED_SIZE (256u << 10)
#define SF_LOGPAGE ((uintptr_t)0x2c000000)
#define SF_POOLMAP ((uintptr_t)0x30000000)
#define SF_POOLMAP_STEP ((uintptr_t)0x100000)

#define SF_FDS 80
#define SF_MAPS 16
#define SF_PIDS 8
#define SF_KEYS 8
#define SF_IPCS 8
#define SF_TIMERS 8
#define SF_AIOS 4
#define SF_MAX_FIX 24
#define SF_MAX_WORKERS 8
#define SF_RING 32          /* the last calls each worker keeps for a report */
#define SF_DEVICES 48       /* device files of the pool */

/* How an argument or a word inside a buffer is found when the call is made. */
enum sf_ref {
    SF_REF_IMM,     /* imm itself */
    SF_REF_FD,      /* the descriptor of fd slot `slot` */
    SF_REF_MAP,     /* the address of map slot `slot`, plus imm */
    SF_REF_MAPLEN,  /* the length of map slot `slot` */
    SF_REF_PID,
    SF_REF_KEY,
    SF_REF_IPC,
    SF_REF_TIMER,
    SF_REF_AIO,
    SF_REF_GENL,    /* the family number of generic-netlink table entry `slot` */
    SF_REF_SELF,    /* this process's id, plus imm */
};

struct sf_val {
    uint8_t ref;
    uint8_t slot;
    uint16_t buf;   /* a buffer of the arena this argument points at: its length for the dump */
    uint32_t imm;
};

struct sf_fix {
    uint32_t off;   /* arena offset of the word */
    uint8_t ref, slot, width;
    int32_t add;
};

enum sf_rec_flags {
    SF_F_FORK = 1,      /* a call that makes a process: the child leaves at once */
    SF_F_SQES = 2,      /* submission entries go into the ring of uring_slot first */
    SF_F_NOENT = 4,     /* a slot without a handler: anything but ENOSYS is a fault */
};

struct sf_rec {
    uint16_t nr;
    uint8_t nregs;
    uint8_t result, rclass, rslot;
    uint8_t nfix;
    uint8_t flags;
    uint8_t uring_slot, nsqe;
    uint32_t rbuf;      /* arena offset where a result written to memory lands */
    uint32_t sqe_off;   /* arena offset of the entries to submit */
    uint32_t rlen;      /* a mapping's length, for a map result */
    struct sf_val a[6];
    struct sf_fix fix[SF_MAX_FIX];
};

/* What the generator means each fd slot to hold. */
struct sf_slot {
    uint8_t cls;        /* enum sf_fd_class */
    uint8_t family;     /* sockets: the family's index in sf_families' names (SF_FAM_*) */
    uint8_t type;
    uint8_t extra;      /* packet sockets: ring mapped; netlink: the protocol */
    uint16_t proto;
    uint16_t dev;       /* device files: the index in the device list */
};

enum sf_fam { SF_FAM_NONE, SF_FAM_UNIX, SF_FAM_INET, SF_FAM_INET6, SF_FAM_NETLINK, SF_FAM_PACKET };

struct sf_shadow {
    struct sf_slot fd[SF_FDS];
    uint32_t maplen[SF_MAPS];
};

struct sf_rng {
    uint32_t s[4];
};

struct recipe_step;

/* The generator's state for one batch. */
struct sf_gen {
    struct sf_rng rng;
    struct sf_shadow sh;
    uint32_t bump;          /* next free arena offset of this call */
    struct sf_rec *rec;
    const char *const *paths;
    unsigned npaths;
    uint32_t handler;       /* a signal handler of ours that does nothing */
    /* What the call being described has drawn so far. */
    int sock_slot, fd_slot, map_slot, force_slot, force_opt;
    int32_t pending_len;
    int have_pending;
    struct sf_slot pending; /* what a socket() among the arguments makes */
    /* A sequence that builds state on one slot. */
    const struct recipe_step *recipe;
    unsigned recipe_len, recipe_step;
    int recipe_slot;
};

/* One device file found at start-up. */
struct sf_devfile {
    uint8_t cls;
    char path[47];
};

/* What a worker shares with the supervisor. */
struct sf_worker_state {
    volatile uint32_t batch;
    volatile uint32_t call;         /* index in the batch of the call being made */
    volatile uint32_t calls;        /* calls made in all batches */
    volatile int32_t pid;           /* the batch's process, as the supervisor sees it */
    volatile uint32_t ring_next;
    struct {
        uint32_t batch, call;
        uint16_t nr, pad;
        uint32_t a[6];
    } ring[SF_RING];
    volatile uint32_t held;         /* calls --hold kept back */
    volatile uint32_t faults;
    char fault[4][200];
};

struct sf_shared {
    uint32_t seed;
    uint32_t nworkers;
    uint32_t ndev;
    struct sf_devfile dev[SF_DEVICES];
    int32_t genl_id[16];
    struct sf_worker_state w[SF_MAX_WORKERS];
};

static inline uint32_t sf_rand(struct sf_rng *r)
{
    /* xoshiro128** */
    uint32_t *s = r->s;
    uint32_t x = s[1] * 5;
    uint32_t result = ((x << 7) | (x >> 25)) * 9;
    uint32_t t = s[1] << 9;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 11) | (s[3] >> 21);
    return result;
}
static inline uint32_t sf_below(struct sf_rng *r, uint32_t n) { return n ? sf_rand(r) % n : 0; }
/* True with probability num/den. */
static inline int sf_chance(struct sf_rng *r, uint32_t num, uint32_t den) { return sf_below(r, den) < num; }
void sf_seed(struct sf_rng *r, uint32_t seed, uint32_t worker, uint32_t batch);

static inline void *sf_at(uint32_t off) { return (void *)(SF_ARENA + off); }

/* sysfuzz_args.c */
void sf_args_init(void);
/* Describes call `index` of the batch into g->rec. */
void sf_describe(struct sf_gen *g, uint32_t index);
/* A buffer of the arena for this call (8-byte aligned), and its address. */
uint32_t sf_alloc(struct sf_gen *g, uint32_t len);
void sf_fill_random(struct sf_gen *g, uint32_t off, uint32_t len);
void sf_add_fix(struct sf_gen *g, uint32_t off, uint8_t ref, uint8_t slot, uint8_t width, int32_t add);
/* A slot of class cls (any slot at times, and another class when none has it). */
unsigned sf_pick_fd(struct sf_gen *g, unsigned cls);

/* sysfuzz_pool.c */
extern struct sf_shared *sf_sh;
/* The pool's set-up: the shadow (pure) and, when `make` is set, the resources themselves. */
void sf_pool_shadow(struct sf_gen *g);
int sf_pool_make(struct sf_gen *g);
void sf_pool_discover(void);
extern const char *const sf_paths[];
extern const unsigned sf_npaths;

/* The executor's view of the pool (sysfuzz.c). */
struct sf_pool {
    int fd[SF_FDS];
    uint32_t map[SF_MAPS], maplen[SF_MAPS];
    int pid[SF_PIDS], key[SF_KEYS], ipc[SF_IPCS], timer[SF_TIMERS];
    uint32_t aio[SF_AIOS];
    /* The pool's ring: where its submission queue lives once mapped. */
    volatile uint32_t *sq_head, *sq_tail, *sq_array;
    uint32_t sq_mask, sq_entries;
    void *sqes;
};
extern struct sf_pool sf_pool;

#endif
