/*
 * Turns plain arguments into the attribute records of the bpf system call and sends them through
 * one function, so a kernel refusal comes back as a negative errno. The record builders clear the
 * whole record first, which leaves a field that the caller did not ask for at zero. Program loads
 * go through a separate fill step that makes no call. The BTF loader lays out its record by byte
 * offset and joins its input in a static buffer.
 */
#include "bpflib.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "usrlib.h"

long bpf_call(int cmd, void *attr, unsigned size)
{
    return usr_syscall(BPF_SYSCALL_NR, cmd, (long)attr, (long)size, 0, 0, 0);
}

long bpf_map_make(unsigned type, unsigned key_size, unsigned value_size, unsigned max_entries,
                  unsigned flags, const char *name, int inner_fd)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    a.map_create.inner_map_fd = (unsigned)inner_fd;
    /* A name as long as the field is stored without a NUL; a shorter one is padded with zeros. */
    if (name)
        strncpy(a.map_create.map_name, name, sizeof(a.map_create.map_name));
    return bpf_call(BPF_CMD_MAP_CREATE, &a, sizeof(a));
}

/* The next-key command shares this record: `key` is the current key, NULL to start a walk, and
   `value` receives the following one. */
long bpf_elem(int cmd, long fd, const void *key, void *value, unsigned long long flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.elem.map_fd = (unsigned)fd;
    a.elem.key = (unsigned long)key;
    a.elem.value = (unsigned long)value;
    a.elem.flags = flags;
    return bpf_call(cmd, &a, sizeof(a));
}

void bpf_prog_load_attr(union bpf_attr *a, unsigned type, const struct bpf_user_insn *insns, unsigned n,
                        const char *name, char *log, unsigned log_size, unsigned log_level)
{
    memset(a, 0, sizeof(*a));
    a->load.prog_type = type;
    a->load.insn_cnt = n;
    a->load.insns = (unsigned long)insns;
    if (name)
        memcpy(a->load.prog_name, name, strnlen(name, sizeof(a->load.prog_name)));
    /* Without a buffer the level and size are dropped too, so the three log fields stay zero
       together. */
    if (log) {
        a->load.log_level = log_level;
        a->load.log_size = log_size;
        a->load.log_buf = (unsigned long)log;
    }
}

long bpf_prog_make(unsigned type, const struct bpf_user_insn *insns, unsigned n, const char *name, char *log,
                   unsigned log_size, unsigned log_level)
{
    union bpf_attr a;
    bpf_prog_load_attr(&a, type, insns, n, name, log, log_size, log_level);
    return bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof(a));
}

long bpf_map_id(long fd)
{
    struct bpf_map_info info;
    union bpf_attr a;
    memset(&info, 0, sizeof(info));
    memset(&a, 0, sizeof(a));
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof(info);
    a.info.info = (unsigned long)&info;
    long r = bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof(a));
    /* The id is read only after success; on failure `info` still holds zeros, which would pass for
       an id. */
    return r < 0 ? r : (long)info.id;
}

long bpf_prog_id(long fd)
{
    struct bpf_prog_info info;
    union bpf_attr a;
    memset(&info, 0, sizeof(info));
    memset(&a, 0, sizeof(a));
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof(info);
    a.info.info = (unsigned long)&info;
    long r = bpf_call(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof(a));
    return r < 0 ? r : (long)info.id;
}

long bpf_btf_load(const void *types, unsigned types_len, const char *strings, unsigned strings_len, char *log,
                  unsigned log_size)
{
    static unsigned char blob[1024];
    /* The 24-byte header leaves 1000 bytes for types and strings together; 1001 is refused here,
       before any call. */
    if (24 + types_len + strings_len > sizeof(blob))
        return -E2BIG;
    /* Word 0 is a placeholder for magic, version and flags, written separately below. The rest are
       header length, type offset and length, string offset and length, offsets counting from the
       header's end: 16 bytes of types and 5 of strings give 24, 0, 16, 16, 5. */
    uint32_t hdr[6] = {0, 24, 0, types_len, types_len, strings_len};
    uint16_t magic = 0xeb9f;
    memset(blob, 0, 24);
    memcpy(blob, &magic, 2);
    blob[2] = 1; /* version */
    memcpy(blob + 4, &hdr[1], 20);
    memcpy(blob + 24, types, types_len);
    memcpy(blob + 24 + types_len, strings, strings_len);
    /* The load record: blob address at 0, log at 8, blob size at 16, log size 20, level 24. */
    unsigned char a[BPF_ATTR_SIZE];
    memset(a, 0, sizeof a);
    unsigned long long addr = (unsigned long)blob, log_addr = (unsigned long)log;
    uint32_t size = 24 + types_len + strings_len, level = log ? 1 : 0;
    memcpy(a, &addr, 8);
    memcpy(a + 8, &log_addr, 8);
    memcpy(a + 16, &size, 4);
    memcpy(a + 20, &log_size, 4);
    memcpy(a + 24, &level, 4);
    return bpf_call(18 /* BTF load */, a, sizeof a);
}
