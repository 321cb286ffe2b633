// The BTF loader over untrusted blobs, as the bpf system call receives them: the first byte
// picks the log (none, a small one that fills, a large one), the rest is the blob. Whatever
// the input, the load returns a descriptor or a negative error number and the log stays
// terminated inside its buffer. A blob that loads is then used as maps and the pinned-map
// text use it: every type's size is asked for, every struct's spin lock looked for, and
// every sized type printed over a value of exactly its size (so that a read past it is a
// sanitizer report). Once the descriptor is closed no BTF object keeps an id and no file
// stays open.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpf_fuzz_env.h"
#include "fuzz_reader.h"

#include <host_bpf_env.h>
#include <host_hooks.h>

#include <uapi/varnu/bpf.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>

#include "../host/fs_context/file_caches.h"

using namespace varnu;

namespace {

constexpr size_t VALUE_MAX = 4096;  // larger values are not printed
constexpr u32 PRINTED_TYPES_MAX = 512;

void use_loaded(long fd, fuzz_reader& fill)
{
    btf* b = btf_get_from_fd(int(fd));
    if (IS_ERR(b))
        abort();  // the descriptor the load gave is not a BTF descriptor
    static char text[1 << 16];
    u32 n = b->nr_types < PRINTED_TYPES_MAX ? b->nr_types : PRINTED_TYPES_MAX;
    for (u32 id = 0; id <= n; id++) {
        const btf_type* t = btf_type_at(b, id);
        if (!t)
            abort();  // an id within the count has no record
        if (btf_type_kind(t) == BTF_KIND_STRUCT) {
            int off = btf_spin_lock_offset(b, t);
            if (off >= 0 && u64(off) + 4 > t->size_or_type)
                abort();  // a lock outside its struct
        }
        u32 sized = id, size = 0;
        if (!btf_type_size_of(b, &sized, &size) || size > VALUE_MAX)
            continue;
        std::vector<u8> value(size);
        for (u8& byte : value)
            byte = fill.byte();
        seq_file m{};
        m.buf = text;
        m.size = sizeof(text);
        // The value's own allocation, exactly as long as the type says.
        btf_value_show(b, id, size ? value.data() : nullptr, &m);
        if (m.count > m.size)
            abort();
    }
    btf_release_ref(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = bpf_fuzz::boot();
    if (!ready)
        abort();
    if (!size)
        return 0;
    bpf_fuzz::settle();
    const s64 files_before = get_nr_files();
    files_table* saved_files = current->files;
    current->files = alloc_files_table();
    if (!current->files)
        abort();

    const u8 pick = data[0];
    std::vector<u8> blob(data + 1, data + size);
    static char log[1 << 16];
    const u32 log_size = pick % 3 == 0 ? 0 : pick % 3 == 1 ? 128 : sizeof(log) - 1;
    memset(log, 0x7f, sizeof(log));
    ::bpf_attr a{};
    a.btf_load.btf = uintptr_t(blob.data());
    a.btf_load.btf_size = u32(blob.size());
    if (log_size) {
        a.btf_load.btf_log_buf = uintptr_t(log);
        a.btf_load.btf_log_size = log_size;
        a.btf_load.btf_log_level = 1;
    }
    const long fd = bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a));
    if (fd < -4095)
        abort();  // neither a descriptor nor an error number
    if (log_size && log[0] != 0x7f && !memchr(log, 0, log_size))
        abort();  // a log written without its terminator inside the buffer
    if (log[log_size] != 0x7f)
        abort();  // written past the log buffer
    if (fd >= 0) {
        fuzz_reader fill{data, size};
        use_loaded(fd, fill);
    }

    exit_task_files(current);
    current->files = saved_files;
    bpf_fuzz::settle();
    ::bpf_attr walk{};
    if (bpf_syscall(BPF_CMD_BTF_NEXT_ID, &walk, sizeof walk) != -ENOENT)
        abort();  // a BTF object outlived its descriptor
    if (get_nr_files() != files_before)
        abort();  // a descriptor's file outlived its table
    return 0;
}
