// The RAS consumer count: a daemon that collects error events holds debugfs
// "ras/daemon_active" open, and error-reporting code asks ras_userspace_consumers() whether
// anyone listens. Also the release of kobjects that sit next to a completion.
#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/ras.h>
#include <varnu/seq_file.h>

namespace varnu {

atomic_t ras_trace_count = {0};
dentry* ras_debugfs_dir;

namespace {

// A positive result makes the seq layer skip the record: the file always reads empty.
int trace_show(seq_file*, void*) { return atomic_read(&ras_trace_count); }

int trace_open(inode*, filp* file)
{
    atomic_inc(&ras_trace_count);
    return single_open(file, trace_show, nullptr);
}

int trace_release(inode* in, filp* file)
{
    atomic_dec(&ras_trace_count);
    return single_release(in, file);
}

const file_operations trace_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = trace_open,
    .release = trace_release,
};

// debugfs answers a failed creation with an error value: the directory pointer stays null
// then, as for "not created".
int ras_debugfs_init()
{
    dentry* dir = debugfs_create_dir("ras", nullptr);
    if (IS_ERR_OR_NULL(dir))
        return -ENOENT;
    ras_debugfs_dir = dir;
    if (IS_ERR_OR_NULL(debugfs_create_file("daemon_active", 0400, ras_debugfs_dir, nullptr, &trace_fops)))
        return -ENODEV;
    return 0;
}
subsys_initcall(ras_debugfs_init);

// The record that dm_kobject_release finds around a kobject.
struct kobject_holder {
    kobject kobj;
    varnu::completion done;
};

}  // namespace

int ras_userspace_consumers() { return atomic_read(&ras_trace_count); }
EXPORT_SYMBOL_GPL(ras_userspace_consumers);

__init_text int ras_option(char*) { return 1; }

void dm_kobject_release(kobject* kobj)
{
    complete(&container_of(kobj, &kobject_holder::kobj)->done);
}
EXPORT_SYMBOL(dm_kobject_release);

}  // namespace varnu
