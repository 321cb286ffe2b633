// /proc/cpuinfo: the architecture's processor iterator, opened as a plain record file.
#include <asm/cpuinfo.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

int cpuinfo_open(inode* in, filp* file)
{
    arch_cpuinfo_prepare();
    return seq_open(file, &arch_cpuinfo_seq_ops);
}

const file_operations cpuinfo_proc_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

__init_text int proc_cpuinfo_init()
{
    (void)proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    return 0;
}

}  // namespace

fs_initcall(proc_cpuinfo_init);

}  // namespace varnu
