/* /bin/bpfmapkindck: the prefix trie, queue, stack and reuseport socket array map types through
 * the bpf system call (361): longest-prefix lookups, the trie's get-next order and its full
 * refusal, pushes, peeks and pops in both orders with a full ring refusing or dropping its
 * oldest value, and the socket array over real UDP and TCP sockets on 127.0.0.1 (which
 * sockets a slot takes, cookies, one slot per socket, a closed socket leaving its slot), a
 * reuseport selection program that steers datagrams to the member in a slot, and socket-local
 * storage keyed by socket descriptors.
 * Run as root. Each check runs in a child process of its own; it prints "bpfmapkindck: ok
 * NAME" per check, one line per failure and "bpfmapkindck: all N checks passed" (or
 * "bpfmapkindck: F of N checks failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include "bpflib.h"

#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* A failed condition returns usr_fail's result from the enclosing function, so this works only in
   functions that return const char *. Descriptors open at that point are left for the end of the
   check's process. The condition runs once, before the message arguments, so a result assigned
   inside it can be printed. The do/while wrapper makes it a single statement that can be the body
   of an unbraced loop. */
#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

/* The kernel's internal "not supported" number, which the C library's errno.h does not define.
   strerror has no text for it, so results compared with it are printed as numbers. */
#define ENOTSUPP_KERNEL 524
#define NOBODY 65534

/* ---- the prefix trie ---- */

struct ipv4_key {
    /* Counts the leading address bits that matter. The trie expects this 4-byte length first and
       the address bytes after it, most significant first, which makes the key 8 bytes. */
    unsigned prefixlen;
    unsigned char addr[4];
};

/* Neither checks the length nor clears bits beyond it, so a caller can build an invalid key on
   purpose, such as the /33 in trie_longest_prefix. */
static struct ipv4_key v4(unsigned prefixlen, unsigned a, unsigned b, unsigned c, unsigned d)
{
    struct ipv4_key k = {prefixlen, {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d}};
    return k;
}

static long trie_make(unsigned max_entries)
{
    /* The no-prealloc flag is mandatory for this map type; trie_create_checks expects -EINVAL
       without it. */
    return bpf_map_make(BPF_MAPTYPE_LPM_TRIE, sizeof(struct ipv4_key), 4, max_entries, BPF_MAPF_NO_PREALLOC,
                        NULL, 0);
}

static long trie_put(long fd, struct ipv4_key k, unsigned value)
{
    return bpf_elem(BPF_CMD_MAP_UPDATE, fd, &k, &value, 0);
}

/* The value stored for the longest prefix covering `k`, or -errno. */
static long trie_get(long fd, struct ipv4_key k)
{
    unsigned value = 0;
    long r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &k, &value, 0);
    /* Errors and values share one return. With a 64-bit long an unsigned value cannot turn
       negative, so a result below zero is an error. */
    return r ? r : (long)value;
}

static const char *trie_create_checks(void)
{
    /* Each row spoils one property of an otherwise valid map (key 8, value 4, no-prealloc), so a
       refusal can be blamed on that property. Key size 4 holds the length word and no address
       bytes; 261 is the length word plus 257 data bytes, one more than allowed. */
    static const struct {
        const char *name;
        unsigned key_size, value_size, flags;
    } cases[] = {
        {"without the no-prealloc flag", 8, 4, 0},
        {"key size 4", 4, 4, BPF_MAPF_NO_PREALLOC},
        {"key size 261", 261, 4, BPF_MAPF_NO_PREALLOC},
        {"value size 0", 8, 0, BPF_MAPF_NO_PREALLOC},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = bpf_map_make(BPF_MAPTYPE_LPM_TRIE, cases[i].key_size, cases[i].value_size, 4, cases[i].flags,
                              NULL, 0);
        /* The descriptor of a map that should not exist is closed before EXPECT, because EXPECT
           returns at once. */
        if (r >= 0)
            close((int)r);
        EXPECT(r == -EINVAL, "%s: %ld", cases[i].name, r);
    }
    /* The largest accepted key is 4 length bytes plus 256 data bytes. Together with the 261 row
       this pins the limit from both sides. */
    long fd = bpf_map_make(BPF_MAPTYPE_LPM_TRIE, 260, 4, 4, BPF_MAPF_NO_PREALLOC, NULL, 0);
    EXPECT(fd >= 0, "key size 260: %ld", fd);
    close((int)fd);
    return NULL;
}

static const char *trie_longest_prefix(void)
{
    long fd = trie_make(8);
    EXPECT(fd >= 0, "create: %ld", fd);
    /* Values equal the prefix lengths, so a lookup result names the entry that matched. */
    EXPECT(trie_put(fd, v4(8, 10, 0, 0, 0), 8) == 0, "store 10.0.0.0/8");
    EXPECT(trie_put(fd, v4(16, 10, 1, 0, 0), 16) == 0, "store 10.1.0.0/16");
    long r = trie_get(fd, v4(32, 10, 1, 2, 3));
    EXPECT(r == 16, "10.1.2.3/32 found %ld, expected the /16", r);
    r = trie_get(fd, v4(32, 10, 2, 0, 0));
    EXPECT(r == 8, "10.2.0.0/32 found %ld, expected the /8", r);
    r = trie_get(fd, v4(32, 11, 0, 0, 0));
    EXPECT(r == -ENOENT, "11.0.0.0/32 found %ld", r);
    /* The key has 4 address bytes, so 32 is the longest legal length and 33 must be refused. */
    struct ipv4_key k = v4(33, 10, 0, 0, 0);
    unsigned value = 1;
    r = bpf_elem(BPF_CMD_MAP_UPDATE, fd, &k, &value, 0);
    EXPECT(r == -EINVAL, "a /33 stored: %ld", r);
    /* Delete wants the exact prefix, unlike lookup. Once the /16 is gone the same lookup falls
       back to the /8, and a second delete gives -ENOENT although the /8 still covers 10.1.0.0. */
    k = v4(16, 10, 1, 0, 0);
    EXPECT(bpf_elem(BPF_CMD_MAP_DELETE, fd, &k, NULL, 0) == 0, "delete the /16");
    r = trie_get(fd, v4(32, 10, 1, 2, 3));
    EXPECT(r == 8, "after the delete 10.1.2.3/32 found %ld", r);
    r = bpf_elem(BPF_CMD_MAP_DELETE, fd, &k, NULL, 0);
    EXPECT(r == -ENOENT, "second delete: %ld", r);
    close((int)fd);
    return NULL;
}

static const char *trie_walk_order(void)
{
    long fd = trie_make(8);
    EXPECT(fd >= 0, "create: %ld", fd);
    struct ipv4_key next;
    /* A NULL key asks for the first key, and an empty trie has none to give. */
    long r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0);
    EXPECT(r == -ENOENT, "empty trie: %ld", r);
    EXPECT(trie_put(fd, v4(16, 192, 168, 0, 0), 1) == 0, "store /16");
    EXPECT(trie_put(fd, v4(24, 192, 168, 128, 0), 2) == 0, "store 128/24");
    EXPECT(trie_put(fd, v4(24, 192, 168, 0, 0), 3) == 0, "store 0/24");
    EXPECT(trie_put(fd, v4(24, 192, 168, 1, 0), 4) == 0, "store 1/24");
    /* Pairs of third address byte and prefix length. The walk gives longer prefixes before the
       shorter one that contains them, and lower addresses first among siblings, so the /16 comes
       last although it was stored first. The entries go in as /16, 128, 0, 1, so insertion order
       cannot pass for the expected order. */
    static const unsigned char order[][2] = {{0, 24}, {1, 24}, {128, 24}, {0, 16}};
    struct ipv4_key cur;
    const void *from = NULL;
    for (size_t i = 0; i < 4; i++) {
        r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, from, &next, 0);
        EXPECT(r == 0, "step %zu: %ld", i, r);
        EXPECT(next.prefixlen == order[i][1] && next.addr[0] == 192 && next.addr[1] == 168 &&
                   next.addr[2] == order[i][0],
               "step %zu gave %u.%u.%u.%u/%u", i, next.addr[0], next.addr[1], next.addr[2], next.addr[3],
               next.prefixlen);
        /* The key is copied so that the next call reads its starting point from one buffer and
           writes its answer to another. The first round starts from NULL instead. */
        cur = next;
        from = &cur;
    }
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, from, &next, 0);
    EXPECT(r == -ENOENT, "after the last: %ld", r);
    /* A key with a stored prefix length but other bits starts from the beginning. */
    cur = v4(24, 192, 168, 7, 0);
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &cur, &next, 0);
    EXPECT(r == 0 && next.prefixlen == 24 && next.addr[2] == 0, "from an absent key: %ld, %u/%u", r,
           next.addr[2], next.prefixlen);
    close((int)fd);
    return NULL;
}

static const char *trie_full(void)
{
    long fd = trie_make(2);
    EXPECT(fd >= 0, "create: %ld", fd);
    EXPECT(trie_put(fd, v4(8, 10, 0, 0, 0), 1) == 0, "first");
    EXPECT(trie_put(fd, v4(8, 11, 0, 0, 0), 2) == 0, "second");
    long r = trie_put(fd, v4(8, 12, 0, 0, 0), 3);
    EXPECT(r == -ENOSPC, "third: %ld", r);
    r = trie_put(fd, v4(8, 10, 0, 0, 0), 4);
    EXPECT(r == -ENOSPC, "a replacement in a full trie: %ld", r);
    r = trie_get(fd, v4(32, 10, 9, 9, 9));
    EXPECT(r == 1, "the old value stays: %ld", r);
    close((int)fd);
    return NULL;
}

/* ---- queue and stack ---- */

static long push(long fd, unsigned v, unsigned long long flags)
{
    /* These maps have no keys (key size 0), so the key pointer is NULL and an update means a push. */
    return bpf_elem(BPF_CMD_MAP_UPDATE, fd, NULL, &v, flags);
}

/* Reads the next value and removes it in one call; which end it comes from depends on the map
   type. */
static long pop(long fd, unsigned *out)
{
    return bpf_elem(BPF_CMD_MAP_LOOKUP_DELETE, fd, NULL, out, 0);
}

/* Reads the value that pop would return and leaves it in place. */
static long peek(long fd, unsigned *out)
{
    return bpf_elem(BPF_CMD_MAP_LOOKUP, fd, NULL, out, 0);
}

static const char *queue_and_stack_order(void)
{
    /* Both types get the same pushes 1, 2, 3 and differ only in the order expected back: first in
       first out for the queue, last in first out for the stack. */
    static const struct {
        const char *name;
        unsigned type;
        unsigned order[3];
    } kinds[] = {
        {"queue", BPF_MAPTYPE_QUEUE, {1, 2, 3}},
        {"stack", BPF_MAPTYPE_STACK, {3, 2, 1}},
    };
    for (size_t i = 0; i < 2; i++) {
        long fd = bpf_map_make(kinds[i].type, 0, 4, 3, 0, NULL, 0);
        EXPECT(fd >= 0, "%s: create: %ld", kinds[i].name, fd);
        for (unsigned v = 1; v <= 3; v++)
            EXPECT(push(fd, v, 0) == 0, "%s: push %u", kinds[i].name, v);
        /* With flags 0 a full ring refuses the value. The pops below return just the three earlier
           values, which shows that the refused 4 left no trace. */
        long r = push(fd, 4, 0);
        EXPECT(r == -E2BIG, "%s: fourth push: %ld", kinds[i].name, r);
        for (size_t n = 0; n < 3; n++) {
            unsigned seen = 0, out = 0;
            /* The peek must show the same value as the pop after it. If peek removed anything, the
               pop would already return the following value. */
            EXPECT(peek(fd, &seen) == 0 && seen == kinds[i].order[n], "%s: peek %zu gave %u", kinds[i].name, n,
                   seen);
            EXPECT(pop(fd, &out) == 0 && out == kinds[i].order[n], "%s: pop %zu gave %u", kinds[i].name, n, out);
        }
        unsigned out = 0;
        r = pop(fd, &out);
        EXPECT(r == -ENOENT, "%s: pop of an empty ring: %ld", kinds[i].name, r);
        r = peek(fd, &out);
        EXPECT(r == -ENOENT, "%s: peek of an empty ring: %ld", kinds[i].name, r);
        close((int)fd);
    }
    return NULL;
}

static const char *queue_drops_oldest(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_QUEUE, 0, 4, 3, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    for (unsigned v = 1; v <= 3; v++)
        EXPECT(push(fd, v, 0) == 0, "push %u", v);
    /* With this flag a full ring makes room by dropping its oldest value: 1, 2, 3 plus 4 leaves 2,
       3, 4. The same push with flags 0 fails with -E2BIG in queue_and_stack_order. */
    EXPECT(push(fd, 4, BPF_ELEM_EXIST) == 0, "push with flag 2 into a full queue");
    static const unsigned left[] = {2, 3, 4};
    for (size_t n = 0; n < 3; n++) {
        unsigned out = 0;
        EXPECT(pop(fd, &out) == 0 && out == left[n], "pop %zu gave %u, expected %u", n, out, left[n]);
    }
    close((int)fd);
    return NULL;
}

static const char *queue_refusals(void)
{
    /* The value size and entry count match those of the queues that are accepted elsewhere, so the
       nonzero key size is what must cause the refusal. */
    long r = bpf_map_make(BPF_MAPTYPE_QUEUE, 4, 4, 3, 0, NULL, 0);
    if (r >= 0)
        close((int)r);
    EXPECT(r == -EINVAL, "a queue with key size 4: %ld", r);
    long fd = bpf_map_make(BPF_MAPTYPE_STACK, 0, 4, 3, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    /* "Only if absent" has no meaning without keys, so the flag is refused even though the stack
       is empty and has room. Delete and next-key work on keys too and must fail the same way. */
    r = push(fd, 1, BPF_ELEM_NOEXIST);
    EXPECT(r == -EINVAL, "push with flag 1: %ld", r);
    r = bpf_elem(BPF_CMD_MAP_DELETE, fd, NULL, NULL, 0);
    EXPECT(r == -EINVAL, "delete: %ld", r);
    unsigned key = 0;
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &key, 0);
    EXPECT(r == -EINVAL, "next key: %ld", r);
    close((int)fd);
    return NULL;
}

/* ---- the reuseport socket array ---- */

static unsigned short next_port = 47100;

/* A socket of `type` on 127.0.0.1 with the port-reuse option when `reuse`, bound (and listening
 * for a stream socket when `listening`); -1 on failure. */
static int inet_socket(int type, int reuse, int listening, unsigned short *port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    /* The option has to be set before bind: a second socket can share a port only if both carry it
       when they bind. */
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
        goto fail;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* A zero *port takes the next number from the counter, and a successful bind writes it back.
       Two calls with the same variable therefore land on one port: the first may pick 47100, and
       the second finds 47100 in *port and joins it, forming a port-reuse group. */
    sin.sin_port = htons(*port ? *port : next_port++);
    if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0)
        goto fail;
    *port = ntohs(sin.sin_port);
    if (listening && listen(fd, 4) != 0)
        goto fail;
    return fd;
fail:
    close(fd);
    return -1;
}

static long store(long map, unsigned key, unsigned long long fd, unsigned long long flags)
{
    /* The value is passed as 8 bytes, so this helper suits maps with value size 8. The map with
       4-byte values is updated directly through bpf_elem. */
    return bpf_elem(BPF_CMD_MAP_UPDATE, map, &key, &fd, flags);
}

/* A lookup does not return the descriptor that was stored. It yields the socket's 64-bit cookie, a
   number the kernel assigns to identify the socket. */
static long cookie_of(long map, unsigned key, unsigned long long *cookie)
{
    return bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, cookie, 0);
}

static const char *sockarray_create_checks(void)
{
    long r = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 2, 4, 0, NULL, 0);
    if (r >= 0)
        close((int)r);
    EXPECT(r == -EINVAL, "value size 2: %ld", r);
    /* Giving up root cannot be undone in this process, so the step that needs root comes first and
       the check relies on running in its own child. The size 8 used next is a valid one, which
       leaves the missing privilege as the cause of -EPERM. */
    if (setuid(NOBODY) != 0)
        return usr_fail("setuid: %s", strerror(errno));
    r = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, 4, 0, NULL, 0);
    EXPECT(r == -EPERM, "without the capability: %ld", r);
    return NULL;
}

static const char *sockarray_accepts(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, 4, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    unsigned short port = 0;
    int udp = inet_socket(SOCK_DGRAM, 1, 0, &port);
    EXPECT(udp >= 0, "udp socket: %s", strerror(errno));
    unsigned short tport = 0;
    int listener = inet_socket(SOCK_STREAM, 1, 1, &tport);
    EXPECT(listener >= 0, "tcp listener: %s", strerror(errno));
    /* Slots 0 and 1 are filled here. The refusals below aim at slot 2, which has to stay empty for
       the later test of flag 2. */
    EXPECT(store(map, 0, (unsigned long long)udp, 0) == 0, "bound UDP socket with port reuse");
    EXPECT(store(map, 1, (unsigned long long)listener, 0) == 0, "listening TCP socket with port reuse");

    unsigned short plain_port = 0;
    /* Listening but without the port-reuse option, so it belongs to no group that a program could
       select from. */
    int plain = inet_socket(SOCK_STREAM, 0, 1, &plain_port);
    EXPECT(plain >= 0, "plain listener: %s", strerror(errno));
    long r = store(map, 2, (unsigned long long)plain, 0);
    EXPECT(r == -EINVAL, "a listener without port reuse: %ld", r);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(tport);
    /* The kernel completes the handshake into the listener's backlog, so connect succeeds although
       nothing calls accept. */
    EXPECT(client >= 0 && connect(client, (struct sockaddr *)&sin, sizeof(sin)) == 0, "connect: %s",
           strerror(errno));
    r = store(map, 2, (unsigned long long)client, 0);
    EXPECT(r == -EINVAL, "a connected TCP socket: %ld", r);

    int unix_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT(unix_fd >= 0, "unix socket: %s", strerror(errno));
    r = store(map, 2, (unsigned long long)unix_fd, 0);
    EXPECT(r == -ENOTSUPP_KERNEL, "a Unix-domain socket: %ld", r);

    /* 2^31 is one above the largest int and cannot be a descriptor, so the value itself is
       refused. */
    r = store(map, 2, 1ull << 31, 0);
    EXPECT(r == -EINVAL, "a value of 2^31: %ld", r);
    /* The UDP socket already sits in slot 0, but the answer expected is about the empty target
       slot: -ENOENT, not the -EBUSY that a second slot for one socket gives. */
    r = store(map, 2, (unsigned long long)udp, BPF_ELEM_EXIST);
    EXPECT(r == -ENOENT, "flag 2 on an empty slot: %ld", r);
    r = store(map, 0, (unsigned long long)listener, BPF_ELEM_NOEXIST);
    EXPECT(r == -EEXIST, "flag 1 on a full slot: %ld", r);
    return NULL;
}

static const char *sockarray_slots_and_cookies(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, 4, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    long narrow = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 4, 4, 0, NULL, 0);
    EXPECT(narrow >= 0, "create with 4-byte values: %ld", narrow);
    unsigned short port = 0;
    int a = inet_socket(SOCK_DGRAM, 1, 0, &port);
    int b = inet_socket(SOCK_DGRAM, 1, 0, &port);  /* the same port: one group */
    EXPECT(a >= 0 && b >= 0, "udp sockets: %s", strerror(errno));

    EXPECT(store(map, 0, (unsigned long long)a, 0) == 0, "store a");
    /* Slot 1 is empty, but a still holds slot 0 and a socket may hold one slot at a time. Deleting
       slot 0 releases it, and the same store then succeeds. */
    long r = store(map, 1, (unsigned long long)a, 0);
    EXPECT(r == -EBUSY, "a in a second slot: %ld", r);
    unsigned key = 0;
    EXPECT(bpf_elem(BPF_CMD_MAP_DELETE, map, &key, NULL, 0) == 0, "delete slot 0");
    EXPECT(store(map, 1, (unsigned long long)a, 0) == 0, "a in slot 1 after the delete");
    EXPECT(store(map, 2, (unsigned long long)b, 0) == 0, "store b");

    unsigned long long ca = 0, cb = 0;
    EXPECT(cookie_of(map, 1, &ca) == 0 && ca != 0, "cookie of a: %llu", ca);
    EXPECT(cookie_of(map, 2, &cb) == 0 && cb != 0 && cb != ca, "cookie of b: %llu (a %llu)", cb, ca);
    unsigned long long again = 0;
    EXPECT(cookie_of(map, 1, &again) == 0 && again == ca, "a's cookie is stable: %llu", again);
    /* Slot 0 was emptied by the delete above. Index 4 is the first one past a map of 4 entries,
       and lookup reports both cases as -ENOENT. */
    r = cookie_of(map, 0, &again);
    EXPECT(r == -ENOENT, "empty slot: %ld", r);
    r = cookie_of(map, 4, &again);
    EXPECT(r == -ENOENT, "slot past the end: %ld", r);
    /* A new socket is needed because a and b already hold slots in the other map. */
    int c = inet_socket(SOCK_DGRAM, 1, 0, &port);
    EXPECT(c >= 0, "third udp socket: %s", strerror(errno));
    unsigned v32 = (unsigned)c;
    key = 0;
    EXPECT(bpf_elem(BPF_CMD_MAP_UPDATE, narrow, &key, &v32, 0) == 0, "store through a 4-byte value");
    r = bpf_elem(BPF_CMD_MAP_LOOKUP, narrow, &key, &v32, 0);
    /* A 4-byte value has room for a descriptor but not for an 8-byte cookie, so such a map can be
       filled but not read back. */
    EXPECT(r == -ENOSPC, "lookup with 4-byte values: %ld", r);

    /* This was the last descriptor for a, so the socket goes away and slot 1 empties without a
       delete. Slot 2 must keep b with an unchanged cookie. */
    close(a);
    r = cookie_of(map, 1, &again);
    EXPECT(r == -ENOENT, "after close, a's slot: %ld", r);
    EXPECT(cookie_of(map, 2, &again) == 0 && again == cb, "b stays");
    return NULL;
}

/* ---- a selection program over the socket array ---- */

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
/* The socket options that attach a program to a port-reuse group and detach it. */
#define ATTACH_GROUP_PROGRAM 52
#define DETACH_GROUP_PROGRAM 68

/* A program that selects the socket in slot 0 of `map` and passes; drops when that fails. */
static long select_slot0_prog(long map)
{
    /* The helper takes the context in r1, the map in r2, a pointer to the key in r3 and flags in
       r4, and returns 0 in r0 on success. The key is a zero placed on the stack at fp - 4. Loading
       the map takes two instruction slots, and source register 1 marks the immediate as a map
       descriptor for the kernel to resolve. The jump offset 2 skips "r0 = 1; exit" and lands on
       "r0 = 0; exit", so 1 passes and 0 drops. */
    const struct bpf_user_insn insns[] = {
        INSN(0xbf, 6, 1, 0, 0),              /* r6 = ctx */
        INSN(0x62, 10, 0, -4, 0),            /* *(u32 *)(fp - 4) = 0 */
        INSN(0xbf, 1, 6, 0, 0),              /* r1 = ctx */
        INSN(0x18, 2, 1, 0, (int)map), INSN(0, 0, 0, 0, 0), /* r2 = the map */
        INSN(0xbf, 3, 10, 0, 0),             /* r3 = fp */
        INSN(0x07, 3, 0, 0, -4),             /* r3 -= 4 */
        INSN(0xb7, 4, 0, 0, 0),              /* r4 = 0 */
        INSN(0x85, 0, 0, 0, 82),             /* select */
        INSN(0x55, 0, 0, 2, 0),              /* if r0 != 0 drop */
        INSN(0xb7, 0, 0, 0, 1),
        INSN(0x95, 0, 0, 0, 0),
        INSN(0xb7, 0, 0, 0, 0),
        INSN(0x95, 0, 0, 0, 0),
    };
    /* The map's descriptor is embedded in the instructions, so the map must exist and be open when
       the program is loaded. */
    return bpf_prog_make(BPF_PROGTYPE_SK_REUSEPORT, insns, sizeof insns / sizeof insns[0], "slot0", NULL, 0, 0);
}

/* On a UDP socket connect fixes the peer and the local port, so send needs no address and every
   datagram has the same flow. On a TCP socket it opens a real connection. */
static int loopback_to(int fd, unsigned short port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return connect(fd, (struct sockaddr *)&sin, sizeof(sin));
}

/* Which of `a` and `b` got the datagram sent by `client`: 0, 1, or -1 (neither or both). */
static int udp_receiver(int client, int a, int b)
{
    if (send(client, "x", 1, 0) != 1)
        return -1;
    /* Waits up to two seconds for either socket, so a dropped datagram ends as -1 and does not
       hang the check. */
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 2000) < 1)
        return -1;
    char buf[4];
    /* Both sockets are read without blocking, which also takes the datagram off its queue so that
       the next call starts clean. */
    int in_a = recv(a, buf, sizeof buf, MSG_DONTWAIT) == 1;
    int in_b = recv(b, buf, sizeof buf, MSG_DONTWAIT) == 1;
    /* Equal flags mean neither or both received it, giving -1. Otherwise in_b is the answer: a=1,
       b=0 gives 0, and a=0, b=1 gives 1. */
    return in_a == in_b ? -1 : in_b;
}

static const char *reuseport_prog_steers_udp(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, 2, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    long prog = select_slot0_prog(map);
    EXPECT(prog >= 0, "load: %ld", prog);
    unsigned short port = 0;
    int a = inet_socket(SOCK_DGRAM, 1, 0, &port);
    int b = inet_socket(SOCK_DGRAM, 1, 0, &port);
    EXPECT(a >= 0 && b >= 0, "udp sockets: %s", strerror(errno));
    int pfd = (int)prog;
    /* The program belongs to the whole port-reuse group, so attaching it through a also covers b,
       which is bound to the same port. */
    EXPECT(setsockopt(a, SOL_SOCKET, ATTACH_GROUP_PROGRAM, &pfd, sizeof pfd) == 0, "attach: %s", strerror(errno));
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT(client >= 0 && loopback_to(client, port) == 0, "client: %s", strerror(errno));

    /* One client, one flow hash: only the slot can move the datagrams between members. */
    EXPECT(store(map, 0, (unsigned long long)a, 0) == 0, "slot 0 = a");
    for (int i = 0; i < 2; i++) {
        int got = udp_receiver(client, a, b);
        EXPECT(got == 0, "with a in the slot, datagram %d went to %d", i, got);
    }
    /* Flags 0 replace the occupant, so a leaves the slot as b enters. The program stays attached
       and now has to pick the other socket. */
    EXPECT(store(map, 0, (unsigned long long)b, 0) == 0, "slot 0 = b");
    for (int i = 0; i < 2; i++) {
        int got = udp_receiver(client, a, b);
        EXPECT(got == 1, "with b in the slot, datagram %d went to %d", i, got);
    }
    /* Detaching through b removes what was attached through a, because both refer to the same
       group. The second detach then finds no program and must fail with ENOENT. */
    EXPECT(setsockopt(b, SOL_SOCKET, DETACH_GROUP_PROGRAM, &pfd, sizeof pfd) == 0, "detach: %s", strerror(errno));
    errno = 0;
    EXPECT(setsockopt(a, SOL_SOCKET, DETACH_GROUP_PROGRAM, &pfd, sizeof pfd) != 0 && errno == ENOENT,
           "second detach: %s", strerror(errno));
    /* Only TCP and UDP sockets take a selection program. */
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    EXPECT(raw >= 0, "raw socket: %s", strerror(errno));
    int one = 1;
    /* With port reuse enabled on the raw socket, the refusal below comes from the socket's type
       and not from a missing option. */
    EXPECT(setsockopt(raw, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0, "reuse on raw: %s", strerror(errno));
    long r = setsockopt(raw, SOL_SOCKET, ATTACH_GROUP_PROGRAM, &pfd, sizeof pfd) ? -errno : 0;
    EXPECT(r == -ENOTSUPP_KERNEL, "raw socket attach: %ld", r);
    return NULL;
}

/* Which of the listeners `a` and `b` took a new connection to `port`: 0, 1, or -1 (neither or
 * both). Accepts only where the connection is ready, so that one that went elsewhere ends the
 * check instead of blocking it. */
static int tcp_acceptor(unsigned short port, int a, int b)
{
    /* The kernel finishes the handshake before anyone accepts, so one thread can play both client
       and server. */
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || loopback_to(client, port) != 0) {
        if (client >= 0)
            close(client);
        return -1;
    }
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = poll(p, 2, 2000);
    int in_a = -1, in_b = -1;
    if (ready > 0) {
        if (p[0].revents & POLLIN)
            in_a = accept(a, NULL, NULL);
        if (p[1].revents & POLLIN)
            in_b = accept(b, NULL, NULL);
    }
    /* Exactly one accepted descriptor gives 0 for a or 1 for b; a timeout, none or both gives -1.
       The accepted sockets and the client are closed on the way out, so no connection is left for
       the next call to find. */
    int got = ready > 0 && (in_a >= 0) != (in_b >= 0) ? in_b >= 0 : -1;
    if (in_a >= 0)
        close(in_a);
    if (in_b >= 0)
        close(in_b);
    close(client);
    return got;
}

static const char *reuseport_prog_steers_tcp(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, 2, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    long prog = select_slot0_prog(map);
    EXPECT(prog >= 0, "load: %ld", prog);
    unsigned short port = 0;
    int a = inet_socket(SOCK_STREAM, 1, 1, &port);
    int b = inet_socket(SOCK_STREAM, 1, 1, &port);
    EXPECT(a >= 0 && b >= 0, "listeners: %s", strerror(errno));
    int pfd = (int)prog;
    EXPECT(setsockopt(a, SOL_SOCKET, ATTACH_GROUP_PROGRAM, &pfd, sizeof pfd) == 0, "attach: %s", strerror(errno));
    EXPECT(store(map, 0, (unsigned long long)a, 0) == 0, "slot 0 = a");
    /* Each connection comes from a new client socket. Two in a row are tried so that a single
       lucky hash choice is less likely to pass for steering. */
    for (int i = 0; i < 2; i++) {
        int got = tcp_acceptor(port, a, b);
        EXPECT(got == 0, "with a in the slot, connection %d went to %d", i, got);
    }
    EXPECT(store(map, 0, (unsigned long long)b, 0) == 0, "slot 0 = b");
    for (int i = 0; i < 2; i++) {
        int got = tcp_acceptor(port, a, b);
        EXPECT(got == 1, "with b in the slot, connection %d went to %d", i, got);
    }
    close(a);
    close(b);
    return NULL;
}

/* Socket-local storage (type 24) by socket descriptor: creation needs its flags, no entries
 * and the key and value types; one value per socket with the update flags' refusals; no key
 * walk; a descriptor that is no socket is refused. */
static long sk_storage_map(unsigned flags, unsigned max_entries, int typed)
{
    /* Names are found by byte offset: "u32" starts at 1 and "u64" at 5, the first words of the two
       type records below. Changing a name's length shifts the offsets after it. */
    static const char strings[] = "\0u32\0u64";
    uint32_t types[] = {
        1, 1u << 24, 4, 32, /* [1] u32 */
        5, 1u << 24, 8, 64, /* [2] u64 */
    };
    static char log[512];
    long btf = bpf_btf_load(types, sizeof types, strings, sizeof strings, log, sizeof log);
    if (btf < 0) {
        /* The caller sees just a negative number, so the type loader's own log is printed here to
           tell this failure from a refused map. */
        printf("bpfmapkindck: BTF load %ld: %s\n", btf, log);
        return btf;
    }
    union bpf_attr a;
    /* The kernel refuses a request with stray nonzero bytes in fields the command does not use, so
       the whole union is cleared first. */
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAPTYPE_SK_STORAGE;
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    a.map_create.btf_fd = (unsigned)btf;
    /* Type ids count from 1 in the order of the records above: 1 is the 4-byte key type and 2 the
       8-byte value type. Zero means no type is given. */
    a.map_create.btf_key_type_id = typed ? 1 : 0;
    a.map_create.btf_value_type_id = typed ? 2 : 0;
    long map = bpf_call(BPF_CMD_MAP_CREATE, &a, sizeof a);
    /* A created map keeps its own reference to the type data, so this descriptor can be closed
       whether or not the creation succeeded. */
    close((int)btf);
    return map;
}

static const char *sk_storage_by_descriptor(void)
{
    /* Each of the three calls breaks one of the three arguments that the successful call below
       gets right. */
    EXPECT(sk_storage_map(0, 0, 1) == -EINVAL, "flags 0 accepted");
    EXPECT(sk_storage_map(BPF_MAPF_NO_PREALLOC, 1, 1) == -EINVAL, "max entries 1 accepted");
    EXPECT(sk_storage_map(BPF_MAPF_NO_PREALLOC, 0, 0) == -EINVAL, "no types accepted");
    long map = sk_storage_map(BPF_MAPF_NO_PREALLOC, 0, 1);
    EXPECT(map >= 0, "create: %ld", map);
    int s1 = socket(AF_INET, SOCK_DGRAM, 0), s2 = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT(s1 >= 0 && s2 >= 0, "sockets: errno %d", errno);
    unsigned long long v = 42, got = 0;
    long r;
    EXPECT((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &s1, &v, 0)) == 0, "update: %ld", r);
    EXPECT((r = bpf_elem(BPF_CMD_MAP_LOOKUP, map, &s1, &got, 0)) == 0 && got == 42, "lookup: %ld, %llu", r, got);
    /* s1 already holds 42, so "only if absent" must fail. Flags 3 combine "only if absent" with
       "only if present" and are refused outright. */
    EXPECT((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &s1, &v, 1)) == -EEXIST, "only if absent: %ld", r);
    EXPECT((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &s1, &v, 3)) == -EINVAL, "flags 3: %ld", r);
    /* s2 has no value yet, so there is nothing to replace. The lookup after it confirms that the
       failed update did not create one. */
    EXPECT((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &s2, &v, 2)) == -ENOENT, "only if present: %ld", r);
    EXPECT((r = bpf_elem(BPF_CMD_MAP_LOOKUP, map, &s2, &got, 0)) == -ENOENT, "no value: %ld", r);
    int next = 0;
    EXPECT((r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, map, &s1, &next, 0)) == -ENOTSUPP_KERNEL, "key walk: %ld", r);
    /* The map's descriptor is open but is not a socket, so the expected error is -ENOTSOCK and not
       the one for a bad descriptor. */
    int not_socket = (int)map;
    EXPECT((r = bpf_elem(BPF_CMD_MAP_LOOKUP, map, &not_socket, &got, 0)) == -ENOTSOCK, "map as key: %ld", r);
    v = 7;
    EXPECT((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &s1, &v, 2)) == 0, "replace: %ld", r);
    EXPECT(bpf_elem(BPF_CMD_MAP_LOOKUP, map, &s1, &got, 0) == 0 && got == 7, "replaced value %llu", got);
    EXPECT((r = bpf_elem(BPF_CMD_MAP_DELETE, map, &s1, NULL, 0)) == 0, "delete: %ld", r);
    EXPECT((r = bpf_elem(BPF_CMD_MAP_DELETE, map, &s1, NULL, 0)) == -ENOENT, "delete again: %ld", r);
    /* A socket closed with a value gives it up with the socket. */
    EXPECT(bpf_elem(BPF_CMD_MAP_UPDATE, map, &s2, &v, 0) == 0, "update s2");
    /* s2 is closed while it still holds a value and the map is still open, so the socket's end has
       to release the value. s1 lost its value in the delete above. */
    close(s2);
    close(s1);
    close((int)map);
    return NULL;
}

int main(void)
{
    /* The socket array create check gives up root midway through this list, so the later entries
       depend on every check having a process of its own. */
    static const struct usr_check checks[] = {
        {"trie create checks", trie_create_checks},
        {"trie longest prefix", trie_longest_prefix},
        {"trie walk order", trie_walk_order},
        {"trie full", trie_full},
        {"queue and stack order", queue_and_stack_order},
        {"queue drops its oldest with flag 2", queue_drops_oldest},
        {"queue and stack refusals", queue_refusals},
        {"socket array create checks", sockarray_create_checks},
        {"socket array accepts", sockarray_accepts},
        {"socket array slots and cookies", sockarray_slots_and_cookies},
        {"selection program steers datagrams", reuseport_prog_steers_udp},
        {"selection program steers connections", reuseport_prog_steers_tcp},
        {"socket storage by descriptor", sk_storage_by_descriptor},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "bpfmapkindck");
}
