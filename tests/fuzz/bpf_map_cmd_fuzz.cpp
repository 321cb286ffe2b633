// The bpf system call's map commands over untrusted attribute records, as a program makes
// them: create, the element commands, the id walk, descriptors by id, information and
// freezing, in any order on the maps the input made. Each step of the input is a command
// selector, a record size and the record's bytes; the harness keeps the sizes a map may have
// within its scratch memory and aims every user address into that memory (or into a window
// that faults), so that what the kernel does with the rest is the input's alone. Whatever the
// input, each call returns a descriptor, 0 or a negative error number, and once the input's
// descriptors are closed no map keeps an id, no file stays open and no locked memory stays
// charged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bpf_fuzz_env.h"
#include "fuzz_reader.h"

#include <host_bpf_env.h>
#include <host_hooks.h>
#include <host_uaccess.h>

#include <uapi/varnu/bpf.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fd_table.h>
#include <varnu/idr.h>
#include <varnu/sched.h>
#include <varnu/user_record.h>

#include "../host/fs_context/file_caches.h"

using namespace varnu;

namespace {

constexpr size_t SCRATCH = 8192;
constexpr size_t FAULT_AT = SCRATCH - 512;  // the last 512 bytes fault both ways
constexpr unsigned MAX_FDS = 8;
alignas(8) char scratch[SCRATCH];

const int map_commands[] = {
    BPF_CMD_MAP_CREATE,  BPF_CMD_MAP_LOOKUP,         BPF_CMD_MAP_UPDATE,  BPF_CMD_MAP_DELETE,
    BPF_CMD_MAP_NEXT_KEY, BPF_CMD_MAP_NEXT_ID,       BPF_CMD_MAP_FD_BY_ID, BPF_CMD_OBJ_INFO_BY_FD,
    BPF_CMD_MAP_LOOKUP_DELETE, BPF_CMD_MAP_FREEZE,
};

using reader = fuzz_reader;

// A user address in the scratch memory: mostly readable and writable, sometimes faulting.
unsigned long long user_addr(uint8_t pick)
{
    if (pick >= 0xf0)
        return reinterpret_cast<uintptr_t>(scratch + FAULT_AT + (pick & 0x0f) * 8);
    return reinterpret_cast<uintptr_t>(scratch + pick * 4);  // at most 956 bytes in
}

// One of the input's descriptors, or a number of the input's own.
unsigned fd_of(uint8_t pick, const long* fds, unsigned nfds)
{
    if (pick < 0xc0 && nfds)
        return unsigned(fds[pick % nfds]);
    return pick & 0x1f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = bpf_fuzz::boot();
    if (!ready)
        abort();
    bpf_fuzz::settle();
    const s64 files_before = get_nr_files();
    const long locked_before = atomic_read(&root_user_record.locked_vm);
    files_table* saved_files = current->files;
    current->files = alloc_files_table();
    if (!current->files)
        abort();
    host::user_unmapped = scratch + FAULT_AT;
    host::user_unmapped_len = SCRATCH - FAULT_AT;
    memset(scratch, 0, sizeof scratch);

    long fds[MAX_FDS];
    unsigned nfds = 0;
    reader in{data, size};
    for (int step = 0; step < 32 && in.left; step++) {
        const int cmd = map_commands[in.byte() % (sizeof map_commands / sizeof map_commands[0])];
        // The record size: the whole record mostly, else shorter or longer (the tail rules).
        const uint8_t size_pick = in.byte();
        u32 rec_size = size_pick < 0xe0 ? BPF_ATTR_SIZE : size_pick < 0xf8 ? size_pick % BPF_ATTR_SIZE : 256;
        alignas(8) uint8_t rec[256] = {};
        const size_t take = in.left < BPF_ATTR_SIZE ? in.left : BPF_ATTR_SIZE;
        memcpy(rec, in.p, take);
        in.p += take;
        in.left -= take;
        if (size_pick == 0xff)
            rec[200] = 1;  // a non-zero byte past the record the kernel knows
        ::bpf_attr a;
        memcpy(&a, rec, sizeof a);
        switch (cmd) {
        case BPF_CMD_MAP_CREATE:
            // Sizes that the scratch memory can hold for every processor's copy.
            a.map_create.key_size %= 65;
            a.map_create.value_size %= 513;
            a.map_create.max_entries %= 257;
            a.map_create.inner_map_fd = fd_of(u8(a.map_create.inner_map_fd), fds, nfds);
            a.map_create.btf_fd = 0;
            break;
        case BPF_CMD_MAP_LOOKUP:
        case BPF_CMD_MAP_UPDATE:
        case BPF_CMD_MAP_DELETE:
        case BPF_CMD_MAP_NEXT_KEY:
        case BPF_CMD_MAP_LOOKUP_DELETE:
            a.elem.map_fd = fd_of(u8(a.elem.map_fd), fds, nfds);
            // No key asks the key walk for the first key (the host has no page at 0 to fault on,
            // so the other commands get addresses only).
            a.elem.key = cmd == BPF_CMD_MAP_NEXT_KEY && (a.elem.key >> 8 & 0xff) == 0xee ? 0 : user_addr(u8(a.elem.key));
            a.elem.value = user_addr(u8(a.elem.value));
            break;
        case BPF_CMD_MAP_FREEZE:
            a.freeze.map_fd = fd_of(u8(a.freeze.map_fd), fds, nfds);
            break;
        case BPF_CMD_OBJ_INFO_BY_FD:
            a.info.bpf_fd = fd_of(u8(a.info.bpf_fd), fds, nfds);
            a.info.info_len %= 257;
            a.info.info = user_addr(u8(a.info.info));
            break;
        case BPF_CMD_MAP_NEXT_ID:
            a.next_id.start_id %= 64;
            break;
        case BPF_CMD_MAP_FD_BY_ID:
            a.by_id.id %= 64;
            break;
        }
        memcpy(rec, &a, sizeof a);
        // A shorter record leaves the addresses past its end 0, which the host cannot fault
        // on: it keeps at least the addresses the command reads (key and value, or the
        // information record).
        u32 min_size = 0;
        if (cmd == BPF_CMD_OBJ_INFO_BY_FD)
            min_size = 16;
        else if (cmd != BPF_CMD_MAP_CREATE && cmd != BPF_CMD_MAP_FREEZE && cmd != BPF_CMD_MAP_NEXT_ID &&
                 cmd != BPF_CMD_MAP_FD_BY_ID)
            min_size = 24;  // the key (possibly none) and the value or next-key buffer
        if (rec_size < min_size)
            rec_size = min_size;
        const long r = bpf_syscall(cmd, rec, rec_size);
        if (r < -4095)
            abort();  // neither a result nor an error number
        if (r >= 0 && (cmd == BPF_CMD_MAP_CREATE || cmd == BPF_CMD_MAP_FD_BY_ID) && nfds < MAX_FDS)
            fds[nfds++] = r;
    }

    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    exit_task_files(current);
    current->files = saved_files;
    bpf_fuzz::settle();
    ::bpf_attr walk{};
    if (bpf_syscall(BPF_CMD_MAP_NEXT_ID, &walk, sizeof walk) != -ENOENT)
        abort();  // a map outlived the input's descriptors
    if (get_nr_files() != files_before)
        abort();  // a descriptor's file outlived its table
    if (atomic_read(&root_user_record.locked_vm) != locked_before)
        abort();  // locked memory left charged
    return 0;
}
