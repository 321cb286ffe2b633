// The registry of file-system types.
//
// Every file-system implementation describes itself with one static fs_type and registers it
// once. The list keeps registration order (new types are appended), which is the order
// /proc/filesystems and the root-mount code's list show. A type's `next` doubles as its
// "registered" mark, so registering the same record twice is caught without a walk.
//
// Lookups and changes take file_systems_lock; the two text producers walk the list without
// it, which is safe because unregister_filesystem waits for a grace period before the caller
// may free the record, and a type is only ever unlinked, never edited in place.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

namespace {

fs_type* file_systems;
// A sleeping lock: every taker runs in process context, and the module request of
// get_fs_type happens with it released.
DECLARE_RWSEM(file_systems_lock);

// The link that points at the type named by the first `len` characters of `name`, or the
// final null link (where registration appends). The name must end exactly there: a
// registered name that is a prefix of the one asked for, or the other way round, is no match.
fs_type** find_filesystem(const char* name, size_t len)
{
    fs_type** p;
    for (p = &file_systems; *p; p = &(*p)->next) {
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    }
    return p;
}

fs_type* lookup_pinned(const char* name, size_t len)
{
    rwsem_read_guard g(&file_systems_lock);
    fs_type* fs = *find_filesystem(name, len);
    // A type whose module is on its way out counts as absent.
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    return fs;
}

// The line of one type in both list formats.
const char* nodev_column(const fs_type* fs)
{
    return (fs->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev";
}

}  // namespace

int register_filesystem(fs_type* fs)
{
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    rwsem_write_guard g(&file_systems_lock);
    fs_type** p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(fs_type* fs)
{
    {
        rwsem_write_guard g(&file_systems_lock);
        fs_type** p;
        for (p = &file_systems; *p && *p != fs; p = &(*p)->next) {
        }
        if (!*p)
            return -EINVAL;
        *p = fs->next;
        fs->next = nullptr;
    }
    // Lock-free readers of the list (the two text producers) may still be on the record.
    synchronize_rcu();
    return 0;
}

fs_type* get_fs_type(const char* name)
{
    static bool warned_still_missing;
    const char* dot = strchr(name, '.');
    size_t len = dot ? size_t(dot - name) : strlen(name);

    fs_type* fs = lookup_pinned(name, len);
    if (!fs) {
        if (request_module("fs-%.*s", int(len), name) != 0)
            return nullptr;
        fs = lookup_pinned(name, len);
        if (!fs) {
            if (!warned_still_missing) {
                warned_still_missing = true;
                pr_warn("request_module fs-%.*s succeeded, but still no fs?\n", int(len), name);
            }
            return nullptr;
        }
    }
    if (dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_fs_type_ref(fs);
        return nullptr;
    }
    return fs;
}

void get_fs_type_ref(fs_type* fs)
{
    // The caller already holds a reference (a lookup's, or a superblock's), so the module
    // cannot be on its way out.
    bool pinned = try_module_get(fs->owner);
    WARN_ON_ONCE(!pinned);
}

void put_fs_type_ref(fs_type* fs)
{
    module_put(fs->owner);
}

int filesystems_proc_show(seq_file* m, void* v)
{
    rcu_read_lock();
    for (fs_type* fs = READ_ONCE(file_systems); fs; fs = READ_ONCE(fs->next))
        seq_printf(m, "%s\t%s\n", nodev_column(fs), fs->name);
    rcu_read_unlock();
    return 0;
}

namespace {

__init_text int proc_filesystems_init()
{
    (void)proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
    return 0;
}

}  // namespace

device_initcall(proc_filesystems_init);

int get_filesystem_list(char* buf)
{
    // A page less the room of one more line, so that the last line never runs over.
    constexpr int limit = int(PAGE_SIZE) - 80;
    int len = 0;
    rcu_read_lock();
    for (fs_type* fs = READ_ONCE(file_systems); fs && len < limit; fs = READ_ONCE(fs->next))
        len += snprintf(buf + len, PAGE_SIZE - size_t(len), "%s\t%s\n", nodev_column(fs), fs->name);
    rcu_read_unlock();
    return len;
}

}  // namespace varnu
