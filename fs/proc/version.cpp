// /proc/version: the reader's system name, release and version with the build settings.
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/start.h>
#include <varnu/utsname.h>

#include "sysfiles.h"

namespace varnu {

int version_proc_show(seq_file* m, void* v)
{
    const uts_names* uts = utsname();
    seq_printf(m, "%s version %s (" VARNU_COMPILE_BY "@" VARNU_COMPILE_HOST ") (" VARNU_COMPILER ") %s\n",
               uts->sysname, uts->release, uts->version);
    return 0;
}

namespace {
__init_text int proc_version_init()
{
    (void)proc_create_single("version", 0, nullptr, version_proc_show);
    return 0;
}
}  // namespace
fs_initcall(proc_version_init);

}  // namespace varnu
