// /proc/cmdline: the boot command line the kernel was started with.
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/start.h>

#include "sysfiles.h"

namespace varnu {

int cmdline_proc_show(seq_file* m, void* v)
{
    seq_puts(m, cmdline_saved ? cmdline_saved : "");
    seq_putc(m, '\n');
    return 0;
}

namespace {
__init_text int proc_cmdline_init()
{
    (void)proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
    return 0;
}
}  // namespace
fs_initcall(proc_cmdline_init);

}  // namespace varnu
