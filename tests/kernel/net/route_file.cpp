// The routing tables' /proc/net files read whole, timed (route_file.h).
#include "route_file.h"

#include "../ktest.h"
#include "../kfile.h"

#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

u64 proc_net_read_cost(const char* dir, const char* file, u32 line_bytes, u32 header_lines, u32 at_least)
{
    if (!KTEST_EXPECT(make_dir(dir) == 0))
        return 0;
    path mnt;
    u64 each = 0;
    if (KTEST_EXPECT(kern_path(dir, WALK_DIRECTORY, &mnt) == 0)) {
        bool mounted = KTEST_EXPECT(mount_from_user_strings("proc", &mnt, "proc", 0, nullptr) == 0);
        path_put(&mnt);
        auto* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
        // The runner's own directory: "self" is no link for a kernel thread.
        char name[64];
        snprintf(name, sizeof(name), "%s/%d/net/%s", dir, task_tgid_vnr(current), file);
        filp* f = mounted && buf ? filp_open(name, O_RDONLY, 0) : ERR_PTR<filp>(-ENOMEM);
        if (KTEST_EXPECT(!IS_ERR(f))) {
            u64 bytes = 0;
            s64 pos = 0;
            u64 start = ktime_get_ns();
            for (;;) {
                ssize_t n = kernel_read(f, buf, 4096, &pos);
                if (n <= 0)
                    break;
                bytes += u64(n);
            }
            u64 total = ktime_get_ns() - start;
            fput_sync(f);
            u64 lines = bytes / line_bytes;
            if (KTEST_EXPECT(bytes % line_bytes == 0 && lines >= header_lines + at_least))
                each = total / (lines - header_lines);
        }
        kfree(buf);
        if (mounted) {
            path mp;
            if (KTEST_EXPECT(kern_path(dir, WALK_DIRECTORY, &mp) == 0))
                KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
        }
    }
    KTEST_EXPECT(remove_top_dir(dir + 1) == 0);
    return each;
}

}  // namespace varnu::ktest
