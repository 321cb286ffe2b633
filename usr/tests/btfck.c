/* /bin/btfck: BTF blobs through the bpf system call (361), built here in the machine's own
 * byte order.
 *
 * The load check loads a blob of an integer, an array, a struct and a function and reads
 * the checking log's header and type lines, the descriptor's fdinfo text and its information
 * record (the blob copied back, the id), finds it again by id and in the id walk, and sees
 * the id go with the last descriptor. The refusal check loads a table of bad blobs, each
 * with its error and log text (header, sections, each kind's record checks, loops, the
 * resolution depth, prototypes and functions), and the log request's limits. The map check
 * creates array maps described by the blob (their information names it), and sees where a
 * spin lock counts. The privilege check loads as an unprivileged user.
 * It prints "btfck: ok NAME" per check and "btfck: all N checks passed" (or "btfck: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bpflib.h"

#define NOBODY 65534
#define ENOTSUPP 524

enum {
    K_INT = 1, K_PTR, K_ARRAY, K_STRUCT, K_UNION, K_ENUM, K_FWD, K_TYPEDEF, K_VOLATILE, K_CONST,
    K_RESTRICT, K_FUNC, K_FUNC_PROTO, K_VAR, K_DATASEC,
};

/* A blob under construction: type words, then strings; ids count from 1. */
struct blob {
    unsigned words[1024];
    unsigned nwords;
    char strs[2048];
    unsigned strlen;
    unsigned next_id;
    unsigned char out[24 + 4096 + 2048];
    unsigned size;
};

static void blob_init(struct blob *b)
{
    memset(b, 0, sizeof *b);
    b->strlen = 1;
    b->next_id = 1;
}

static unsigned str(struct blob *b, const char *s)
{
    if (!s || !*s)
        return 0;
    unsigned off = b->strlen;
    size_t n = strlen(s) + 1;
    memcpy(b->strs + off, s, n);
    b->strlen += (unsigned)n;
    return off;
}

static void word(struct blob *b, unsigned w) { b->words[b->nwords++] = w; }

static unsigned type(struct blob *b, const char *name, unsigned kind, unsigned vlen, unsigned size_or_type,
                     int kflag)
{
    word(b, str(b, name));
    word(b, (kflag ? 0x80000000u : 0) | kind << 24 | vlen);
    word(b, size_or_type);
    return b->next_id++;
}

static unsigned int_type(struct blob *b, const char *name, unsigned size, unsigned bits, unsigned enc)
{
    unsigned id = type(b, name, K_INT, 0, size, 0);
    word(b, enc << 24 | bits);
    return id;
}

static unsigned array(struct blob *b, unsigned elem, unsigned index, unsigned n)
{
    unsigned id = type(b, NULL, K_ARRAY, 0, 0, 0);
    word(b, elem);
    word(b, index);
    word(b, n);
    return id;
}

static void member(struct blob *b, const char *name, unsigned t, unsigned offset)
{
    word(b, str(b, name));
    word(b, t);
    word(b, offset);
}

/* The header (hdr_len 24, types first, strings last) and the sections. */
static const unsigned char *blob_bytes(struct blob *b)
{
    unsigned type_len = b->nwords * 4;
    unsigned hdr[6] = {0xeb9f0100u, 24, 0, type_len, type_len, b->strlen};
    memcpy(b->out, hdr, sizeof hdr);
    memcpy(b->out + 24, b->words, type_len);
    memcpy(b->out + 24 + type_len, b->strs, b->strlen);
    b->size = 24 + type_len + b->strlen;
    return b->out;
}

static char log_buf[16384];

/* Loads `size` bytes at `data` with a log of `log_size` bytes (0: none): the descriptor, or
 * -errno. */
static long load_bytes(const void *data, unsigned size, unsigned log_size)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(log_buf, 0, sizeof log_buf);
    a.btf_load.btf = (unsigned long)data;
    a.btf_load.btf_size = size;
    if (log_size) {
        a.btf_load.btf_log_buf = (unsigned long)log_buf;
        a.btf_load.btf_log_size = log_size;
        a.btf_load.btf_log_level = 1;
    }
    return bpf_call(BPF_CMD_BTF_LOAD, &a, sizeof a);
}

static long load(struct blob *b)
{
    blob_bytes(b);
    return load_bytes(b->out, b->size, sizeof log_buf);
}

static long btf_info(long fd, struct bpf_btf_info *info, unsigned len)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = len;
    a.info.info = (unsigned long)info;
    long r = bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof a);
    return r ? r : (long)a.info.info_len;
}

static long btf_by_id(unsigned id)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.by_id.id = id;
    return bpf_call(BPF_CMD_BTF_FD_BY_ID, &a, sizeof a);
}

static long next_btf_id(unsigned start, unsigned *next)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.next_id.start_id = start;
    long r = bpf_call(BPF_CMD_BTF_NEXT_ID, &a, sizeof a);
    *next = a.next_id.next_id;
    return r;
}

/* Types: 1 int, 2 u8, 3 u32, 4 u8[2], 5 struct val {int a; u8 b[2];}, 6 the prototype
 * int (int x), 7 func f, 8 struct bpf_spin_lock, 9 struct locked {u32 a; lock l;},
 * 10 struct two {lock l1; lock l2;}. */
static void good_blob(struct blob *b)
{
    blob_init(b);
    int_type(b, "int", 4, 32, 1);
    int_type(b, "u8", 1, 8, 0);
    int_type(b, "u32", 4, 32, 0);
    array(b, 2, 3, 2);
    type(b, "val", K_STRUCT, 2, 8, 0);
    member(b, "a", 1, 0);
    member(b, "b", 4, 32);
    type(b, NULL, K_FUNC_PROTO, 1, 1, 0);
    word(b, str(b, "x"));
    word(b, 1);
    type(b, "f", K_FUNC, 0, 6, 0);
    type(b, "bpf_spin_lock", K_STRUCT, 1, 4, 0);
    member(b, "val", 3, 0);
    type(b, "locked", K_STRUCT, 2, 8, 0);
    member(b, "a", 3, 0);
    member(b, "l", 8, 32);
    type(b, "two", K_STRUCT, 2, 8, 0);
    member(b, "l1", 8, 0);
    member(b, "l2", 8, 32);
}

static const char *check_load(void)
{
    static struct blob b;
    good_blob(&b);
    long fd = load(&b);
    if (fd < 0)
        return usr_fail("load gave %ld; log: %s", fd, log_buf);
    static const char *const lines[] = {
        "magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\ntype_off: 0\n",
        "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n",
        "[4] ARRAY (anon) type_id=2 index_type_id=3 nr_elems=2\n",
        "[5] STRUCT val size=8 vlen=2\n\ta type_id=1 bits_offset=0\n\tb type_id=4 bits_offset=32\n",
        "[6] FUNC_PROTO (anon) return=1 args=(1 x)\n",
        "[7] FUNC f type_id=6\n",
    };
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++)
        if (!strstr(log_buf, lines[i]))
            return usr_fail("log lacks %s: %s", lines[i], log_buf);
    char total[48];
    snprintf(total, sizeof total, "btf_total_size: %u\n", b.size);
    if (!strstr(log_buf, total))
        return usr_fail("log lacks %s", total);

    static unsigned char copy[sizeof b.out];
    struct bpf_btf_info info = {(unsigned long)copy, sizeof copy, 0};
    long len = btf_info(fd, &info, sizeof info);
    if (len != 16 || info.btf_size != b.size || memcmp(copy, b.out, b.size) || info.id == 0)
        return usr_fail("information: len %ld size %u id %u", len, info.btf_size, info.id);
    unsigned id = info.id;
    /* Eight bytes: the pointer field alone goes back. */
    struct bpf_btf_info part = {(unsigned long)copy, 0x5555, 0x6666};
    len = btf_info(fd, &part, 8);
    if (len != 8 || part.btf_size != 0x5555 || part.id != 0x6666)
        return usr_fail("8-byte information: len %ld size %#x id %#x", len, part.btf_size, part.id);

    char path[64], text[256], want[32];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    if (usr_read_text(path, text, sizeof text) < 0)
        return usr_fail("fdinfo: %s", strerror(errno));
    snprintf(want, sizeof want, "btf_id:\t%u\n", id);
    if (!strstr(text, want))
        return usr_fail("fdinfo reads %s", text);
    int flags = fcntl((int)fd, F_GETFL);
    if ((flags & O_ACCMODE) != O_RDONLY || !(fcntl((int)fd, F_GETFD) & FD_CLOEXEC))
        return usr_fail("descriptor flags %#x", flags);
    /* Its file is no data file. */
    char byte;
    if (read((int)fd, &byte, 1) >= 0)
        return usr_fail("a read of the descriptor succeeded");

    long again = btf_by_id(id);
    if (again < 0)
        return usr_fail("by id: %ld", again);
    struct bpf_btf_info info2 = {0, 0, 0};
    if (btf_info(again, &info2, sizeof info2) != 16 || info2.id != id || info2.btf_size != b.size)
        return usr_fail("by id names id %u", info2.id);
    unsigned next = 0;
    if (next_btf_id(id - 1, &next) != 0 || next != id)
        return usr_fail("id walk from %u gave %u", id - 1, next);
    close((int)fd);
    long third = btf_by_id(id);
    if (third < 0)
        return usr_fail("the id went with one of two descriptors");
    close((int)third);
    close((int)again);
    /* The id goes with the last reference, once the descriptor's release has run. */
    long gone = 0;
    for (int i = 0; i < 100 && (gone = btf_by_id(id)) != -ENOENT; i++) {
        if (gone >= 0)
            close((int)gone);
        usleep(10000);
    }
    if (gone != -ENOENT)
        return usr_fail("the id outlived its object: %ld", gone);
    if (btf_by_id(0x7fffffff) != -ENOENT)
        return usr_fail("an id never given found something");
    return NULL;
}

struct bad {
    const char *what;
    void (*build)(struct blob *b);
    long err;
    const char *log;
};

static unsigned u32_of(struct blob *b) { return int_type(b, "u32", 4, 32, 0); }
static void int33(struct blob *b) { int_type(b, "i", 4, 33, 0); }
static void enc3(struct blob *b) { int_type(b, "i", 4, 32, 3); }
static void enum3(struct blob *b) { type(b, "e", K_ENUM, 0, 3, 0); }
static void union8(struct blob *b)
{
    unsigned i = u32_of(b);
    type(b, "u", K_UNION, 2, 4, 0);
    member(b, "a", i, 0);
    member(b, "b", i, 8);
}
static void typedef_dot(struct blob *b) { type(b, ".t", K_TYPEDEF, 0, u32_of(b), 0); }
static void name129(struct blob *b)
{
    char name[130];
    memset(name, 'n', 129);
    name[129] = 0;
    type(b, name, K_STRUCT, 0, 0, 0);
}
static void typedef_loop(struct blob *b)
{
    type(b, "a", K_TYPEDEF, 0, 2, 0);
    type(b, "b", K_TYPEDEF, 0, 1, 0);
}
static void self_struct(struct blob *b)
{
    type(b, "s", K_STRUCT, 1, 4, 0);
    member(b, "a", 1, 0);
}
static void arrays33(struct blob *b)
{
    unsigned i = u32_of(b);
    for (unsigned k = 0; k < 33; k++)
        array(b, k < 32 ? b->next_id + 1 : i, i, 1);
}
static void bitfield3_array(struct blob *b)
{
    unsigned i = u32_of(b);
    unsigned t = int_type(b, "b3", 1, 3, 0);
    array(b, t, i, 2);
}
static void var_of_fwd(struct blob *b)
{
    type(b, "f", K_FWD, 0, 0, 0);
    type(b, "v", K_VAR, 0, 1, 0);
    word(b, 0);
}
static void member_past_end(struct blob *b)
{
    unsigned i = u32_of(b);
    type(b, "s", K_STRUCT, 1, 8, 0);
    member(b, "a", i, 48);
}
static void func_unnamed_arg(struct blob *b)
{
    unsigned i = u32_of(b);
    unsigned p = type(b, NULL, K_FUNC_PROTO, 1, 0, 0);
    word(b, 0);
    word(b, i);
    type(b, "f", K_FUNC, 0, p, 0);
}
static void func_of_int(struct blob *b) { type(b, "f", K_FUNC, 0, u32_of(b), 0); }

static const struct bad bads[] = {
    {"int wider than its size", int33, -EINVAL, "[1] INT i size=4 bits_offset=0 nr_bits=33 encoding=(none) nr_bits exceeds type_size\n"},
    {"int encoding 3", enc3, -ENOTSUPP, "Unsupported encoding"},
    {"enum of size 3", enum3, -EINVAL, "[1] ENUM e size=3 vlen=0 Unexpected size\n"},
    {"union member at bit 8", union8, -EINVAL, "\tb type_id=1 bits_offset=8 Invalid member bits_offset\n"},
    {"typedef named with a dot", typedef_dot, -EINVAL, "Invalid name"},
    {"name of 129 characters", name129, -EINVAL, "Invalid name"},
    {"typedef loop", typedef_loop, -EEXIST, "Loop detected"},
    {"struct holding itself", self_struct, -EEXIST, "Loop detected"},
    {"33 nested arrays", arrays33, -E2BIG, "Exceeded max resolving depth:32\n"},
    {"array of a 3-bit int", bitfield3_array, -EINVAL, "Invalid array of int"},
    {"var of a fwd", var_of_fwd, -EINVAL, "Invalid type_id"},
    {"member past the struct's end", member_past_end, -EINVAL, "Member exceeds struct_size"},
    {"func with an unnamed parameter", func_unnamed_arg, -EINVAL, "[3] FUNC f type_id=2 Invalid arg#1\n"},
    {"func of an int", func_of_int, -EINVAL, "Invalid type_id"},
};

static const char *check_refusals(void)
{
    static struct blob b;
    for (size_t i = 0; i < sizeof bads / sizeof bads[0]; i++) {
        blob_init(&b);
        bads[i].build(&b);
        long r = load(&b);
        if (r >= 0)
            return usr_fail("%s loaded", bads[i].what);
        if (r != bads[i].err || !strstr(log_buf, bads[i].log))
            return usr_fail("%s: %ld, log %s", bads[i].what, r, log_buf);
    }

    /* Header and sections, on the good blob bent. */
    good_blob(&b);
    blob_bytes(&b);
    static unsigned char bent[sizeof b.out + 8];
    memcpy(bent, b.out, b.size);
    if (load_bytes(bent, 7, sizeof log_buf) != -EINVAL || !strstr(log_buf, "hdr_len not found"))
        return usr_fail("7 bytes: %s", log_buf);
    if (load_bytes(bent, 24, sizeof log_buf) != -EINVAL || !strstr(log_buf, "No data"))
        return usr_fail("header alone: %s", log_buf);
    /* The other byte order: hdr_len reads as 0x18000000. */
    bent[4] = 24, bent[7] = 0;
    if (load_bytes(bent, b.size, sizeof log_buf) != -EINVAL || !strstr(log_buf, "btf_header not found"))
        return usr_fail("other byte order: %s", log_buf);
    /* hdr_len 32 with a non-zero byte at 28. */
    unsigned hdr_len = 32;
    memcpy(bent, b.out, 24);
    memcpy(&bent[4], &hdr_len, 4);
    memset(bent + 24, 0, 8);
    bent[28] = 1;
    memcpy(bent + 32, b.out + 24, b.size - 24);
    if (load_bytes(bent, b.size + 8, sizeof log_buf) != -E2BIG || !strstr(log_buf, "Unsupported btf_header"))
        return usr_fail("longer header: %s", log_buf);
    /* A one-byte gap before the strings. */
    memcpy(bent, b.out, b.size);
    unsigned hdr[6];
    memcpy(hdr, bent, 24);
    hdr[4] += 1, hdr[5] -= 1;
    memcpy(bent, hdr, 24);
    if (load_bytes(bent, b.size, sizeof log_buf) != -EINVAL || !strstr(log_buf, "Unsupported section found"))
        return usr_fail("gap: %s", log_buf);
    /* The strings before the types. */
    unsigned type_len = b.nwords * 4;
    memcpy(bent + 24, b.strs, b.strlen);
    memcpy(bent + 24 + b.strlen, b.words, type_len);
    unsigned swapped[6] = {0xeb9f0100u, 24, b.strlen, type_len, 0, b.strlen};
    memcpy(bent, swapped, 24);
    if (load_bytes(bent, b.size, sizeof log_buf) != -EINVAL || !strstr(log_buf, "String section is not at the end"))
        return usr_fail("strings first: %s", log_buf);
    /* A string section that does not start with NUL. */
    memcpy(bent, b.out, b.size);
    bent[24 + type_len] = 'x';
    if (load_bytes(bent, b.size, sizeof log_buf) != -EINVAL || !strstr(log_buf, "Invalid string section"))
        return usr_fail("string start: %s", log_buf);

    /* The log request: below 128 bytes, or a buffer without a level, is refused unread. */
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    memset(log_buf, 0x55, 8);
    a.btf_load.btf = (unsigned long)b.out;
    a.btf_load.btf_size = b.size;
    a.btf_load.btf_log_buf = (unsigned long)log_buf;
    a.btf_load.btf_log_size = 127;
    a.btf_load.btf_log_level = 1;
    if (bpf_call(BPF_CMD_BTF_LOAD, &a, sizeof a) != -EINVAL || log_buf[0] != 0x55)
        return usr_fail("a 127-byte log was taken");
    a.btf_load.btf_log_size = 4096;
    a.btf_load.btf_log_level = 0;
    if (bpf_call(BPF_CMD_BTF_LOAD, &a, sizeof a) != -EINVAL)
        return usr_fail("a log without a level was taken");
    /* A good blob whose log does not fit fails with ENOSPC. */
    if (load_bytes(b.out, b.size, 128) != -ENOSPC || strlen(log_buf) != 127)
        return usr_fail("full log: %zu bytes", strlen(log_buf));
    if (load_bytes(b.out, 16 * 1024 * 1024 + 1, 0) != -E2BIG)
        return usr_fail("a blob above 16 MiB was read");
    return NULL;
}

static long map_with_btf(long btf_fd, unsigned type, unsigned key_id, unsigned value_id)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = type;
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = 2;
    a.map_create.btf_fd = (unsigned)btf_fd;
    a.map_create.btf_key_type_id = key_id;
    a.map_create.btf_value_type_id = value_id;
    return bpf_call(BPF_CMD_MAP_CREATE, &a, sizeof a);
}

static const char *check_maps(void)
{
    static struct blob b;
    good_blob(&b);
    long btf_fd = load(&b);
    if (btf_fd < 0)
        return usr_fail("load gave %ld", btf_fd);
    struct bpf_btf_info bi = {0, 0, 0};
    if (btf_info(btf_fd, &bi, sizeof bi) != 16)
        return usr_fail("no BTF information");
    long map = map_with_btf(btf_fd, BPF_MAPTYPE_ARRAY, 3, 5);
    if (map < 0)
        return usr_fail("array map with BTF: %ld", map);
    struct bpf_map_info mi;
    memset(&mi, 0, sizeof mi);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)map;
    a.info.info_len = sizeof mi;
    a.info.info = (unsigned long)&mi;
    if (bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof a) != 0)
        return usr_fail("map information");
    if (mi.btf_id != bi.id || mi.btf_key_type_id != 3 || mi.btf_value_type_id != 5)
        return usr_fail("map names BTF %u types %u %u", mi.btf_id, mi.btf_key_type_id, mi.btf_value_type_id);
    /* The map holds the object: found by id after its descriptor is closed. */
    close((int)btf_fd);
    long again = btf_by_id(bi.id);
    if (again < 0)
        return usr_fail("the map did not hold the BTF object");
    close((int)map);
    btf_fd = again;

    struct {
        const char *what;
        unsigned type, key, value;
        long err;
    } refused[] = {
        {"key type of another size", BPF_MAPTYPE_ARRAY, 2, 5, -EINVAL},
        {"value type of another size", BPF_MAPTYPE_ARRAY, 3, 3, -EINVAL},
        {"a type past the last", BPF_MAPTYPE_ARRAY, 3, 99, -EINVAL},
        {"a lock in a per-CPU array", BPF_MAPTYPE_PERCPU_ARRAY, 3, 9, -ENOTSUPP},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        long r = map_with_btf(btf_fd, refused[i].type, refused[i].key, refused[i].value);
        if (r != refused[i].err)
            return usr_fail("%s: %ld", refused[i].what, r);
    }

    /* A lock where it belongs is usable by locked lookups; two locks make a map without one. */
    unsigned key = 0;
    unsigned char value[8];
    long locked = map_with_btf(btf_fd, BPF_MAPTYPE_ARRAY, 3, 9);
    long two = map_with_btf(btf_fd, BPF_MAPTYPE_ARRAY, 3, 10);
    if (locked < 0 || two < 0)
        return usr_fail("lock maps: %ld %ld", locked, two);
    if (bpf_elem(BPF_CMD_MAP_LOOKUP, locked, &key, value, BPF_ELEM_LOCK) != 0)
        return usr_fail("a locked lookup of the locked map failed");
    if (bpf_elem(BPF_CMD_MAP_LOOKUP, two, &key, value, BPF_ELEM_LOCK) != -EINVAL)
        return usr_fail("a map of two locks has a usable lock");
    close((int)locked);
    close((int)two);
    close((int)btf_fd);
    return NULL;
}

static const char *check_privilege(void)
{
    static struct blob b;
    good_blob(&b);
    blob_bytes(&b);
    pid_t child = fork();
    if (child < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (child == 0) {
        if (setuid(NOBODY) != 0)
            _exit(2);
        _exit(load_bytes(b.out, b.size, 0) == -EPERM && btf_by_id(1) == -EPERM ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("an unprivileged caller was not refused (status %#x)", status);
    return NULL;
}

static const struct usr_check checks[] = {
    {"load", check_load},
    {"refusals", check_refusals},
    {"maps", check_maps},
    {"privilege", check_privilege},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "btfck");
}
