// debugfs files: the guard against removal, the proxies that open every file, and the
// ready-made value files (numbers, booleans, blobs, u32 arrays, register sets, device records).
//
// The guard of a file is installed lazily by the first debugfs_file_get with a
// compare-and-swap on the dentry's private pointer; the check for removal follows it, so a
// concurrent removal either finds the guard (and waits for its users) or the get sees the
// removal (and fails with -EIO).
#include <varnu/debugfs.h>

#include "internal.h"

#include <asm/io.h>
#include <uapi/varnu/stat.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/module.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

bool unguarded(const void* fsd) { return reinterpret_cast<uintptr_t>(fsd) & DEBUGFS_FSDATA_UNGUARDED; }

const file_operations* untagged_fops(const void* fsd)
{
    return reinterpret_cast<const file_operations*>(reinterpret_cast<uintptr_t>(fsd) &
                                                    ~DEBUGFS_FSDATA_UNGUARDED);
}

debugfs_guard* guard_of(dentry* d) { return static_cast<debugfs_guard*>(READ_ONCE(d->d_fs_private)); }

}  // namespace

int debugfs_file_get(dentry* d)
{
    void* fsd = READ_ONCE(d->d_fs_private);
    if (unguarded(fsd)) {
        auto* g = static_cast<debugfs_guard*>(kmalloc(sizeof(debugfs_guard), GFP_KERNEL));
        if (!g)
            return -ENOMEM;
        g->real_fops = untagged_fops(fsd);
        g->proxy_fops = nullptr;
        atomic_set(&g->active_users, 1);
        init_completion(&g->drained);
        void* seen = cmpxchg(&d->d_fs_private, fsd, static_cast<void*>(g));
        if (seen != fsd) {
            // Another caller installed its guard first: use theirs.
            kfree(g);
        }
    }
    // After the guard: a removal that did not see it has unhashed the dentry by now.
    if (d_unhashed(d) && !d_is_root(d))
        return -EIO;
    if (!atomic_inc_not_zero(&guard_of(d)->active_users))
        return -EIO;
    return 0;
}

void debugfs_file_put(dentry* d)
{
    debugfs_guard* g = guard_of(d);
    if (atomic_dec_and_test(&g->active_users))
        complete(&g->drained);
}

void debugfs_wait_for_users(dentry* d)
{
    void* fsd = READ_ONCE(d->d_fs_private);
    if (unguarded(fsd))
        return;  // never accessed through a guard: nobody can be inside
    auto* g = static_cast<debugfs_guard*>(fsd);
    if (!atomic_dec_and_test(&g->active_users))
        wait_for_completion(&g->drained);
}

const file_operations* debugfs_file_real_fops(const dentry* d)
{
    void* fsd = READ_ONCE(d->d_fs_private);
    return unguarded(fsd) ? untagged_fops(fsd) : static_cast<debugfs_guard*>(fsd)->real_fops;
}

const file_operations* debugfs_real_fops(const filp* file)
{
    void* fsd = READ_ONCE(file->f_path.dentry->d_fs_private);
    if (unguarded(fsd)) {
        // Only a guarded access may ask: without one the table could go away meanwhile.
        WARN_ON(1);
        return nullptr;
    }
    return static_cast<debugfs_guard*>(fsd)->real_fops;
}

// ---- proxies -------------------------------------------------------------------------------

namespace {

// The owner reference of the real table; -ENXIO when its module is going away.
int get_owner(filp* file, const file_operations* real)
{
    if (try_module_get(real->owner))
        return 0;
    if (!(real->owner && real->owner->state == MODULE_STATE_GOING))
        WARN(1, "debugfs file owner did not clean up at exit: %pd", file->f_path.dentry);
    return -ENXIO;
}

int debugfs_open_proxy_open(inode* in, filp* file)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations* real = debugfs_real_fops(file);
    r = get_owner(file, real);
    if (!r) {
        module_put(file->f_op->owner);
        file->f_op = real;
        if (real->open)
            r = real->open(in, file);
    }
    debugfs_file_put(d);
    return r;
}

// Calls one slot of the real table while the file is guarded against removal; a removed file
// gives the get's error (poll: a hang-up).
template <auto Slot, typename R, typename... A>
R guarded_call(R on_removed, filp* file, A... args)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return on_removed ? on_removed : R(r);
    R result = (debugfs_real_fops(file)->*Slot)(file, args...);
    debugfs_file_put(d);
    return result;
}

s64 full_proxy_llseek(filp* file, s64 offset, int whence)
{
    return guarded_call<&file_operations::llseek, s64>(0, file, offset, whence);
}

ssize_t full_proxy_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    return guarded_call<&file_operations::read, ssize_t>(0, file, buf, count, pos);
}

ssize_t full_proxy_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    return guarded_call<&file_operations::write, ssize_t>(0, file, buf, count, pos);
}

unsigned full_proxy_poll(filp* file, poll_table* wait)
{
    return guarded_call<&file_operations::poll, unsigned>(EPOLLHUP, file, wait);
}

long full_proxy_unlocked_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    return guarded_call<&file_operations::unlocked_ioctl, long>(0, file, cmd, arg);
}

// Runs unguarded so that the owner's resources are always released; the owner must not rely
// on the inode's private data here.
int debugfs_full_proxy_release(inode* in, filp* file)
{
    const file_operations* real = debugfs_real_fops(file);
    int r = 0;
    if (real->release)
        r = real->release(in, file);
    file->f_op = in->i_fop;
    module_put(real->owner);
    return r;
}

// The guard's proxy table, made on first need; null without memory.
const file_operations* full_proxy_table(debugfs_guard* g)
{
    file_operations* proxy = READ_ONCE(g->proxy_fops);
    if (proxy)
        return proxy;
    const file_operations* real = g->real_fops;
    proxy = static_cast<file_operations*>(kzalloc(sizeof(file_operations), GFP_KERNEL));
    if (!proxy)
        return nullptr;
    proxy->release = debugfs_full_proxy_release;
    if (real->llseek)
        proxy->llseek = full_proxy_llseek;
    if (real->read)
        proxy->read = full_proxy_read;
    if (real->write)
        proxy->write = full_proxy_write;
    if (real->poll)
        proxy->poll = full_proxy_poll;
    if (real->unlocked_ioctl)
        proxy->unlocked_ioctl = full_proxy_unlocked_ioctl;
    file_operations* seen = cmpxchg(&g->proxy_fops, static_cast<file_operations*>(nullptr), proxy);
    if (seen) {
        kfree(proxy);
        return seen;
    }
    return proxy;
}

int debugfs_full_proxy_open(inode* in, filp* file)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r == -EIO ? -ENOENT : r;
    const file_operations* real = debugfs_real_fops(file);
    r = get_owner(file, real);
    if (!r) {
        const file_operations* proxy = full_proxy_table(guard_of(d));
        if (!proxy) {
            module_put(real->owner);
            r = -ENOMEM;
        } else {
            module_put(file->f_op->owner);
            file->f_op = proxy;
            if (real->open) {
                r = real->open(in, file);
                if (r) {
                    file->f_op = in->i_fop;
                    module_put(real->owner);
                } else if (file->f_op != proxy) {
                    WARN(1, "debugfs file owner replaced proxy fops: %pd", d);
                    module_put(real->owner);
                }
            }
        }
    }
    debugfs_file_put(d);
    return r;
}

ssize_t noop_read(filp* file, char __user* buf, size_t count, s64* pos) { return 0; }
ssize_t noop_write(filp* file, const char __user* buf, size_t count, s64* pos) { return ssize_t(count); }

}  // namespace

const file_operations debugfs_full_proxy_fops = {
    .open = debugfs_full_proxy_open,
};

const file_operations debugfs_open_proxy_fops = {
    .open = debugfs_open_proxy_open,
};

const file_operations debugfs_noop_fops = {
    .llseek = noop_llseek,
    .read = noop_read,
    .write = noop_write,
    .open = simple_open,
};

// ---- numeric value files -------------------------------------------------------------------

ssize_t debugfs_attr_read(filp* file, char __user* buf, size_t len, s64* ppos)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r;
    ssize_t n = simple_attr_read(file, buf, len, ppos);
    debugfs_file_put(d);
    return n;
}

ssize_t debugfs_attr_write(filp* file, const char __user* buf, size_t len, s64* ppos)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r;
    ssize_t n = simple_attr_write(file, buf, len, ppos);
    debugfs_file_put(d);
    return n;
}

namespace {

// One kind of numeric file: the value's type, how it widens to and narrows from u64, and the
// read format.
template <typename T, bool Hex = false, int Digits = 0>
struct unsigned_kind {
    using type = T;
    static u64 get(const T* p) { return u64(*p); }
    static void set(T* p, u64 v) { *p = T(v); }
};

struct atomic_kind {
    using type = atomic_t;
    static u64 get(const atomic_t* p) { return u64(s64(atomic_read(p))); }
    static void set(atomic_t* p, u64 v) { atomic_set(p, int(u32(v))); }
};

template <typename K>
int kind_get(void* data, u64* val)
{
    *val = K::get(static_cast<const typename K::type*>(data));
    return 0;
}

template <typename K>
int kind_set(void* data, u64 val)
{
    K::set(static_cast<typename K::type*>(data), val);
    return 0;
}

template <typename K, const char* Fmt, bool Read, bool Write>
int kind_open(inode* in, filp* file)
{
    return simple_attr_open(in, file, Read ? kind_get<K> : nullptr, Write ? kind_set<K> : nullptr, Fmt);
}

template <typename K, const char* Fmt, bool Read, bool Write>
constexpr file_operations kind_table = {
    .llseek = no_llseek,
    .read = debugfs_attr_read,
    .write = debugfs_attr_write,
    .open = kind_open<K, Fmt, Read, Write>,
    .release = simple_attr_release,
};

constexpr char fmt_dec[] = "%llu\n";
constexpr char fmt_x8[] = "0x%02llx\n";
constexpr char fmt_x16[] = "0x%04llx\n";
constexpr char fmt_x32[] = "0x%08llx\n";
constexpr char fmt_x64[] = "0x%016llx\n";
constexpr char fmt_signed[] = "%lld\n";

dentry* debugfs_create_by_mode(const char* name, umode_t mode, dentry* parent, void* value,
                               const file_operations* rw, const file_operations* ro,
                               const file_operations* wo)
{
    if (!(mode & 0222))
        return debugfs_create_file_unsafe(name, mode, parent, value, ro);
    if (!(mode & 0444))
        return debugfs_create_file_unsafe(name, mode, parent, value, wo);
    return debugfs_create_file_unsafe(name, mode, parent, value, rw);
}

template <typename K, const char* Fmt>
dentry* create_value(const char* name, umode_t mode, dentry* parent, typename K::type* value)
{
    return debugfs_create_by_mode(name, mode, parent, value, &kind_table<K, Fmt, true, true>,
                                  &kind_table<K, Fmt, true, false>,
                                  &kind_table<K, Fmt, false, true>);
}

}  // namespace

dentry* debugfs_create_u8(const char* name, umode_t mode, dentry* parent, u8* value)
{
    return create_value<unsigned_kind<u8>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_u16(const char* name, umode_t mode, dentry* parent, u16* value)
{
    return create_value<unsigned_kind<u16>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_u32(const char* name, umode_t mode, dentry* parent, u32* value)
{
    return create_value<unsigned_kind<u32>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_u64(const char* name, umode_t mode, dentry* parent, u64* value)
{
    return create_value<unsigned_kind<u64>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_ulong(const char* name, umode_t mode, dentry* parent, unsigned long* value)
{
    return create_value<unsigned_kind<unsigned long>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_size_t(const char* name, umode_t mode, dentry* parent, size_t* value)
{
    return create_value<unsigned_kind<size_t>, fmt_dec>(name, mode, parent, value);
}
dentry* debugfs_create_x8(const char* name, umode_t mode, dentry* parent, u8* value)
{
    return create_value<unsigned_kind<u8>, fmt_x8>(name, mode, parent, value);
}
dentry* debugfs_create_x16(const char* name, umode_t mode, dentry* parent, u16* value)
{
    return create_value<unsigned_kind<u16>, fmt_x16>(name, mode, parent, value);
}
dentry* debugfs_create_x32(const char* name, umode_t mode, dentry* parent, u32* value)
{
    return create_value<unsigned_kind<u32>, fmt_x32>(name, mode, parent, value);
}
dentry* debugfs_create_x64(const char* name, umode_t mode, dentry* parent, u64* value)
{
    return create_value<unsigned_kind<u64>, fmt_x64>(name, mode, parent, value);
}
dentry* debugfs_create_atomic_t(const char* name, umode_t mode, dentry* parent, atomic_t* value)
{
    return create_value<atomic_kind, fmt_signed>(name, mode, parent, value);
}

// ---- booleans and blobs --------------------------------------------------------------------

namespace {

ssize_t debugfs_read_file_bool(filp* file, char __user* buf, size_t count, s64* ppos)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r;
    bool val = *static_cast<const bool*>(file->private_data);
    debugfs_file_put(d);
    const char text[2] = {val ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(buf, count, ppos, text, 2);
}

// Text that does not parse leaves the value alone; the whole write is consumed either way.
ssize_t debugfs_write_file_bool(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    bool bv;
    if (kstrtobool_from_user(buf, count, &bv) == 0) {
        dentry* d = file->f_path.dentry;
        int r = debugfs_file_get(d);
        if (r)
            return r;
        *static_cast<bool*>(file->private_data) = bv;
        debugfs_file_put(d);
    }
    return ssize_t(count);
}

const file_operations fops_bool = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
const file_operations fops_bool_ro = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .open = simple_open,
};
const file_operations fops_bool_wo = {
    .llseek = default_llseek,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};

ssize_t debugfs_blob_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    dentry* d = file->f_path.dentry;
    int r = debugfs_file_get(d);
    if (r)
        return r;
    auto* blob = static_cast<const debugfs_blob*>(file->private_data);
    ssize_t n = simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
    debugfs_file_put(d);
    return n;
}

const file_operations fops_blob = {
    .llseek = default_llseek,
    .read = debugfs_blob_read,
    .open = simple_open,
};

}  // namespace

dentry* debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value)
{
    return debugfs_create_by_mode(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob* blob)
{
    return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}

// ---- u32 arrays ----------------------------------------------------------------------------

namespace {

// Each element takes at most 10 digits and a separator.
constexpr size_t U32_TEXT_WIDTH = 11;

int debugfs_array_text_open(inode* in, filp* file)
{
    auto* data = static_cast<const debugfs_u32_array*>(in->i_private);
    size_t budget = size_t(data->elements) * U32_TEXT_WIDTH;
    char* text = static_cast<char*>(kmalloc(budget + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    text[budget] = '\0';
    size_t used = 0;
    text[0] = '\0';
    for (u32 i = 0; i < data->elements; i++) {
        char sep = i + 1 == data->elements ? '\n' : ' ';
        int n = snprintf(text + used, budget - used, "%u%c", data->array[i], sep);
        used += size_t(n) < budget - used ? size_t(n) : budget - used - 1;
    }
    file->private_data = text;
    return nonseekable_open(in, file);
}

ssize_t debugfs_array_text_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    const char* text = static_cast<const char*>(file->private_data);
    return simple_read_from_buffer(buf, count, ppos, text, strlen(text));
}

// The text is the open file's own snapshot: it goes with the file.
int debugfs_array_text_release(inode* in, filp* file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

}  // namespace

const file_operations debugfs_u32_array_fops = {
    .llseek = no_llseek,
    .read = debugfs_array_text_read,
    .open = debugfs_array_text_open,
    .release = debugfs_array_text_release,
};

dentry* debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, u32* array,
                                 u32 elements)
{
    auto* data = static_cast<debugfs_u32_array*>(kmalloc(sizeof(debugfs_u32_array), GFP_KERNEL));
    if (!data)
        return nullptr;
    data->array = array;
    data->elements = elements;
    dentry* d = debugfs_create_file_unsafe(name, mode, parent, data, &debugfs_u32_array_fops);
    if (IS_ERR(d))
        kfree(data);
    return d;
}

// ---- register sets and device records ------------------------------------------------------

void debugfs_print_regs32(seq_file* m, const debugfs_reg_desc* regs, int count, void* base,
                          const char* prefix)
{
    for (int i = 0; i < count; i++, regs++) {
        if (prefix)
            seq_printf(m, "%s", prefix);
        u32 value = ioread32(static_cast<char*>(base) + regs->offset);
        seq_printf(m, "%s = 0x%08x\n", regs->name, value);
        if (seq_has_overflowed(m))
            break;
    }
}

namespace {

int debugfs_regset_show(seq_file* m, void* data)
{
    auto* regset = static_cast<const debugfs_reg_set*>(m->private_);
    debugfs_print_regs32(m, regset->registers, regset->count, regset->base, "");
    return 0;
}

int debugfs_regset_open(inode* in, filp* file)
{
    return single_open(file, debugfs_regset_show, in->i_private);
}

const file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_regset_open,
    .release = single_release,
};

int debugfs_devm_show(seq_file* m, void* data)
{
    auto* rec = static_cast<debugfs_devm_record*>(m->private_);
    return rec->show(m, rec->dev);
}

int debugfs_devm_open(inode* in, filp* file)
{
    return single_open(file, debugfs_devm_show, in->i_private);
}

const file_operations fops_devm = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_devm_open,
    .release = single_release,
};

}  // namespace

dentry* debugfs_create_regset32(const char* name, umode_t mode, dentry* parent,
                                debugfs_reg_set* regset)
{
    return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

dentry* debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                    int (*show)(seq_file* m, void* data))
{
    if (IS_ERR(parent))
        return ERR_PTR<dentry>(-ENOENT);
    auto* rec = static_cast<debugfs_devm_record*>(devm_kzalloc(dev, sizeof(debugfs_devm_record), GFP_KERNEL));
    if (!rec)
        return ERR_PTR<dentry>(-ENOMEM);
    rec->show = show;
    rec->dev = dev;
    return debugfs_create_file(name, 0444, parent, rec, &fops_devm);
}

}  // namespace varnu
