// /proc/softirqs: the soft-interrupt counts per kind; the text is the soft-interrupt core's.
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/proc_fs.h>

namespace varnu {

namespace {
__init_text int proc_softirqs_init()
{
    (void)proc_create_single("softirqs", 0, nullptr, softirqs_show);
    return 0;
}
}  // namespace
fs_initcall(proc_softirqs_init);

}  // namespace varnu
