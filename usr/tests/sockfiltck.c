/* /bin/sockfiltck: socket-filter programs loaded through the bpf system call (361) and
 * attached to UDP sockets over lo with the socket option 50.
 *
 * Each check runs in a child process of its own. The content check loads a filter that reads
 * the first payload byte with a packet load and keeps only datagrams that start with 'A'; the
 * length check reads the buffer length from the context and drops datagrams of four payload
 * bytes or fewer; the narrow check reads two single bytes of the length word; the helper check
 * copies payload bytes to the stack with the byte-reading helper. Each sends a mix from a
 * second socket and reads what arrives, in order; the unprivileged check does the content
 * check as an unprivileged user; the statistics check counts the filter's runs in the
 * program's information record while the statistics switch is on. The replace check swaps one filter for the
 * other on a live socket and then detaches it. The refusal check attaches a map descriptor and
 * a too short option, and reads the filter back (a loaded program has no classic source). The
 * verifier-refusal check loads filters that read the packet start, write the mark or call a
 * classifier's helper, which the verifier must refuse with its log saying why. The
 * test-run check runs the content filter on a frame through the test-run command.
 * It prints "sockfiltck: ok NAME" per check and "sockfiltck: all N checks passed" (or
 * "sockfiltck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bpflib.h"

#define LOOPBACK 0x7f000001u
#define OPT_ATTACH_CLASSIC 26 /* reads the filter back as a get option */
#define OPT_DETACH 27
#define OPT_ATTACH_PROGRAM 50
#define UDP_HEADER 8
#define NOBODY 65534
#define STATS_SWITCH "/proc/sys/kernel/bpf_stats_enabled"

/* Instruction encodings (class, size and mode, operation, source). */
#define LD_ABS_B 0x30
#define LDX_MEM_W 0x61
#define LDX_MEM_B 0x71
#define ALU64_ADD_K 0x07
#define JMP_JEQ_K 0x15
#define JMP_CALL 0x85
#define HELPER_SKB_LOAD_BYTES 26
#define HELPER_SKB_STORE_BYTES 9
#define STX_MEM_W 0x63
#define ALU64_MOV_K 0xb7
#define ALU64_MOV_X 0xbf
#define JMP_JNE_K 0x55
#define JMP_JGT_K 0x25
#define JMP_EXIT 0x95

static struct bpf_user_insn insn(unsigned char code, unsigned dst, unsigned src, short off, int imm)
{
    struct bpf_user_insn i;
    i.code = code;
    i.regs = BPF_USER_INSN_REGS(dst, src);
    i.off = off;
    i.imm = imm;
    return i;
}

static char verifier_log[4096];

/* A socket filter of `n` instructions: its descriptor, or -errno (the verifier's log kept). */
static long load_filter(const struct bpf_user_insn *text, unsigned n)
{
    verifier_log[0] = 0;
    return bpf_prog_make(BPF_PROGTYPE_SOCKET_FILTER, text, n, "sockfilt", verifier_log, sizeof verifier_log, 1);
}

/* Keeps a datagram whose first payload byte is 'A', drops any other. R6 holds the context
 * for the packet load, whose offsets count from the UDP header. */
static long load_content_filter(void)
{
    struct bpf_user_insn text[] = {
        insn(ALU64_MOV_X, 6, 1, 0, 0),
        insn(LD_ABS_B, 0, 0, 0, UDP_HEADER),
        insn(JMP_JNE_K, 0, 0, 2, 'A'),
        insn(ALU64_MOV_K, 0, 0, 0, -1),
        insn(JMP_EXIT, 0, 0, 0, 0),
        insn(ALU64_MOV_K, 0, 0, 0, 0),
        insn(JMP_EXIT, 0, 0, 0, 0),
    };
    return load_filter(text, sizeof text / sizeof text[0]);
}

/* Drops a datagram of four payload bytes or fewer: the length comes from the context. */
static long load_length_filter(void)
{
    struct bpf_user_insn text[] = {
        insn(LDX_MEM_W, 2, 1, 0, 0),
        insn(ALU64_MOV_K, 0, 0, 0, -1),
        insn(JMP_JGT_K, 2, 0, 1, UDP_HEADER + 4),
        insn(ALU64_MOV_K, 0, 0, 0, 0),
        insn(JMP_EXIT, 0, 0, 0, 0),
    };
    return load_filter(text, sizeof text / sizeof text[0]);
}

/* Keeps only a datagram of 13 bytes (five payload bytes), read as two bytes of the
 * context's length word: the low byte must be 13 and the one above it 0 (narrow loads of a
 * 4-byte field, in big-endian byte order). */
static long load_narrow_filter(void)
{
    struct bpf_user_insn text[] = {
        insn(LDX_MEM_B, 2, 1, 3, 0),
        insn(LDX_MEM_B, 3, 1, 2, 0),
        insn(ALU64_MOV_K, 0, 0, 0, 0),
        insn(JMP_JNE_K, 2, 0, 2, UDP_HEADER + 5),
        insn(JMP_JNE_K, 3, 0, 1, 0),
        insn(ALU64_MOV_K, 0, 0, 0, -1),
        insn(JMP_EXIT, 0, 0, 0, 0),
    };
    return load_filter(text, sizeof text / sizeof text[0]);
}

/* Keeps only a datagram whose payload starts with "Avoc": the four bytes are copied to the
 * stack with the byte-reading helper and compared as one big-endian word. */
static long load_helper_filter(void)
{
    struct bpf_user_insn text[] = {
        insn(ALU64_MOV_X, 6, 1, 0, 0),
        insn(ALU64_MOV_K, 2, 0, 0, UDP_HEADER),
        insn(ALU64_MOV_X, 3, 10, 0, 0),
        insn(ALU64_ADD_K, 3, 0, 0, -8),
        insn(ALU64_MOV_K, 4, 0, 0, 4),
        insn(JMP_CALL, 0, 0, 0, HELPER_SKB_LOAD_BYTES),
        insn(JMP_JNE_K, 0, 0, 3, 0), /* the copy failed: drop */
        insn(LDX_MEM_W, 2, 10, -8, 0),
        insn(ALU64_MOV_K, 0, 0, 0, -1),
        insn(JMP_JEQ_K, 2, 0, 1, 0x41766f63), /* "Avoc" */
        insn(ALU64_MOV_K, 0, 0, 0, 0),
        insn(JMP_EXIT, 0, 0, 0, 0),
    };
    return load_filter(text, sizeof text / sizeof text[0]);
}

static struct sockaddr_in lo_addr(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(LOOPBACK);
    return a;
}

struct pair {
    int rx, tx;
    struct sockaddr_in to;
};

/* A receiver bound to a free port of 127.0.0.1 and a sender; 0, or -1. */
static int open_pair(struct pair *p)
{
    p->rx = socket(AF_INET, SOCK_DGRAM, 0);
    p->tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (p->rx < 0 || p->tx < 0)
        return -1;
    struct sockaddr_in a = lo_addr(0);
    socklen_t len = sizeof a;
    if (bind(p->rx, (struct sockaddr *)&a, sizeof a) || getsockname(p->rx, (struct sockaddr *)&a, &len))
        return -1;
    p->to = a;
    return 0;
}

static int attach(int sock, long prog_fd)
{
    int fd = (int)prog_fd;
    return setsockopt(sock, SOL_SOCKET, OPT_ATTACH_PROGRAM, &fd, sizeof fd) ? -errno : 0;
}

static int send_all(const struct pair *p, const char *const *texts, int n)
{
    for (int i = 0; i < n; i++)
        if (sendto(p->tx, texts[i], strlen(texts[i]), 0, (const struct sockaddr *)&p->to, sizeof p->to) < 0)
            return -1;
    return 0;
}

/* Reads what arrived into `got` (one line per datagram, "|" between them): waits for each
 * datagram up to `wait_ms` (the sends are already queued when it is called). */
static void receive_all(const struct pair *p, char *got, size_t room, int wait_ms)
{
    got[0] = 0;
    for (;;) {
        struct pollfd pf = {p->rx, POLLIN, 0};
        if (poll(&pf, 1, wait_ms) != 1)
            return;
        char buf[64];
        ssize_t n = recv(p->rx, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n < 0)
            return;
        buf[n] = 0;
        if (got[0])
            strncat(got, "|", room - strlen(got) - 1);
        strncat(got, buf, room - strlen(got) - 1);
    }
}

static const char *const MIX[] = {"Apple", "Bean", "Avocado", "Fig", "banana", "A", "Cherry"};
#define MIX_COUNT ((int)(sizeof MIX / sizeof MIX[0]))

static const char *run_mix(long (*load)(void), const char *want)
{
    struct pair p;
    if (open_pair(&p))
        return usr_fail("sockets: errno %d", errno);
    long prog = load();
    if (prog < 0)
        return usr_fail("load: %ld, log: %s", prog, verifier_log);
    int err = attach(p.rx, prog);
    if (err)
        return usr_fail("attach: %d", err);
    close((int)prog); /* the socket's filter keeps the program */
    if (send_all(&p, MIX, MIX_COUNT))
        return usr_fail("send: errno %d", errno);
    char got[256];
    receive_all(&p, got, sizeof got, 500);
    if (strcmp(got, want))
        return usr_fail("received \"%s\", want \"%s\"", got, want);
    return NULL;
}

static const char *check_content(void)
{
    return run_mix(load_content_filter, "Apple|Avocado|A");
}

static const char *check_length(void)
{
    return run_mix(load_length_filter, "Apple|Avocado|banana|Cherry");
}

static const char *check_narrow(void)
{
    return run_mix(load_narrow_filter, "Apple");
}

static const char *check_helper(void)
{
    return run_mix(load_helper_filter, "Avocado");
}

/* A user without privileges may load a socket filter and attach it to a socket of its own. */
static const char *check_unprivileged(void)
{
    if (setuid(NOBODY) != 0)
        return usr_fail("setuid: errno %d", errno);
    return run_mix(load_content_filter, "Apple|Avocado|A");
}

static int write_stats_switch(const char *v)
{
    int fd = open(STATS_SWITCH, O_WRONLY);
    if (fd < 0)
        return -1;
    int r = write(fd, v, strlen(v)) == (ssize_t)strlen(v) ? 0 : -1;
    close(fd);
    return r;
}

/* With the statistics switch on, every datagram the filter saw is one counted run in the
 * program's information record; with it off, none is. */
static const char *check_statistics(void)
{
    struct pair p;
    if (open_pair(&p))
        return usr_fail("sockets: errno %d", errno);
    long prog = load_content_filter();
    if (prog < 0)
        return usr_fail("load: %ld, log: %s", prog, verifier_log);
    if (attach(p.rx, prog))
        return usr_fail("attach: errno %d", errno);
    char got[256];
    send_all(&p, MIX, 2);
    receive_all(&p, got, sizeof got, 500);
    if (write_stats_switch("1"))
        return usr_fail("the statistics switch: errno %d", errno);
    send_all(&p, MIX, MIX_COUNT);
    receive_all(&p, got, sizeof got, 500);
    write_stats_switch("0");
    struct bpf_prog_info info;
    memset(&info, 0, sizeof(info));
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.info.bpf_fd = (unsigned)prog;
    a.info.info_len = sizeof(info);
    a.info.info = (unsigned long)&info;
    long r = bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof(a));
    if (r)
        return usr_fail("information: %ld", r);
    if (info.run_cnt != (unsigned long long)MIX_COUNT)
        return usr_fail("%llu runs counted, want %d", info.run_cnt, MIX_COUNT);
    if (!info.run_time_ns)
        return usr_fail("no run time counted");
    return NULL;
}

static const char *check_replace_and_detach(void)
{
    struct pair p;
    if (open_pair(&p))
        return usr_fail("sockets: errno %d", errno);
    long content = load_content_filter(), length = load_length_filter();
    if (content < 0 || length < 0)
        return usr_fail("load: %ld %ld, log: %s", content, length, verifier_log);
    char got[256];
    if (attach(p.rx, content) || attach(p.rx, length))
        return usr_fail("attach: errno %d", errno);
    send_all(&p, MIX, MIX_COUNT);
    receive_all(&p, got, sizeof got, 500);
    if (strcmp(got, "Apple|Avocado|banana|Cherry"))
        return usr_fail("after the replacement: \"%s\"", got);
    int zero = 0;
    if (setsockopt(p.rx, SOL_SOCKET, OPT_DETACH, &zero, sizeof zero))
        return usr_fail("detach: errno %d", errno);
    if (!setsockopt(p.rx, SOL_SOCKET, OPT_DETACH, &zero, sizeof zero) || errno != ENOENT)
        return usr_fail("a second detach: errno %d, want ENOENT", errno);
    send_all(&p, MIX, 3);
    receive_all(&p, got, sizeof got, 500);
    if (strcmp(got, "Apple|Bean|Avocado"))
        return usr_fail("without a filter: \"%s\"", got);
    return NULL;
}

static const char *check_refusals(void)
{
    struct pair p;
    if (open_pair(&p))
        return usr_fail("sockets: errno %d", errno);
    long map = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 1, 0, NULL, 0);
    if (map < 0)
        return usr_fail("map: %ld", map);
    int err = attach(p.rx, map);
    if (err != -EINVAL)
        return usr_fail("a map as the program: %d, want -EINVAL", err);
    if (attach(p.rx, 1000) != -EBADF)
        return usr_fail("a closed descriptor: want -EBADF");
    long prog = load_content_filter();
    if (prog < 0)
        return usr_fail("load: %ld, log: %s", prog, verifier_log);
    short half = (short)prog;
    if (!setsockopt(p.rx, SOL_SOCKET, OPT_ATTACH_PROGRAM, &half, sizeof half) || errno != EINVAL)
        return usr_fail("a 2-byte option: errno %d, want EINVAL", errno);
    if (attach(p.rx, prog))
        return usr_fail("attach: errno %d", errno);
    socklen_t len = 0;
    if (!getsockopt(p.rx, SOL_SOCKET, OPT_ATTACH_CLASSIC, NULL, &len) || errno != EACCES)
        return usr_fail("reading a loaded filter back: errno %d, want EACCES", errno);
    return NULL;
}

/* What the verifier refuses of a socket filter: context fields of other types, stores into
 * read-only fields, and helpers of other types. */
static const char *check_verifier_refusals(void)
{
    const struct bpf_user_insn ret0 = insn(ALU64_MOV_K, 0, 0, 0, 0), done = insn(JMP_EXIT, 0, 0, 0, 0);
    const struct {
        const char *what;
        struct bpf_user_insn text[4];
        unsigned n;
        long err;
        const char *log;
    } cases[] = {
        {"reading the packet start", {insn(LDX_MEM_W, 0, 1, 76, 0), ret0, done}, 3, -EACCES,
         "invalid bpf_context access off=76 size=4"},
        {"writing the mark", {insn(ALU64_MOV_K, 2, 0, 0, 1), insn(STX_MEM_W, 1, 2, 8, 0), ret0, done}, 4, -EACCES,
         "invalid bpf_context access off=8 size=4"},
        {"a classifier's helper", {insn(JMP_CALL, 0, 0, 0, HELPER_SKB_STORE_BYTES), ret0, done}, 3, -EINVAL,
         "unknown func bpf_skb_store_bytes#9"},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = load_filter(cases[i].text, cases[i].n);
        if (r != cases[i].err)
            return usr_fail("%s: %ld, want %ld", cases[i].what, r, cases[i].err);
        if (!strstr(verifier_log, cases[i].log))
            return usr_fail("%s: the log says \"%s\"", cases[i].what, verifier_log);
    }
    return NULL;
}

static const char *check_test_run(void)
{
    long prog = load_content_filter();
    if (prog < 0)
        return usr_fail("load: %ld, log: %s", prog, verifier_log);
    /* A frame: 14 bytes of link-layer header (IPv4), then what the program sees from offset
     * 0: eight bytes, then the byte it tests. */
    unsigned char frame[32];
    memset(frame, 0, sizeof frame);
    frame[12] = 0x08;
    static const struct {
        unsigned char byte;
        unsigned retval;
    } cases[] = {{'A', 0xffffffffu}, {'B', 0}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        frame[14 + UDP_HEADER] = cases[i].byte;
        unsigned char out[64];
        union bpf_attr a;
        memset(&a, 0, sizeof(a));
        a.test.prog_fd = (unsigned)prog;
        a.test.data_in = (unsigned long)frame;
        a.test.data_size_in = sizeof frame;
        a.test.data_out = (unsigned long)out;
        a.test.data_size_out = sizeof out;
        a.test.repeat = 3;
        long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof(a));
        if (r)
            return usr_fail("test run: %ld", r);
        if (a.test.retval != cases[i].retval)
            return usr_fail("byte %c: retval %#x, want %#x", cases[i].byte, a.test.retval, cases[i].retval);
        if (a.test.data_size_out != sizeof frame || memcmp(out + 14, frame + 14, sizeof frame - 14))
            return usr_fail("the frame came back as %u bytes", a.test.data_size_out);
    }
    return NULL;
}

static const struct usr_check checks[] = {
    {"content", check_content},
    {"length", check_length},
    {"narrow", check_narrow},
    {"helper", check_helper},
    {"unprivileged", check_unprivileged},
    {"statistics", check_statistics},
    {"replace-and-detach", check_replace_and_detach},
    {"refusals", check_refusals},
    {"verifier-refusals", check_verifier_refusals},
    {"test-run", check_test_run},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "sockfiltck");
}
