// JFFS2's start routine: the banner, the inode objects' cache, the compressors, the record
// caches and the file-system type, undone in reverse order on failure.
#include "compr.h"
#include "nodelist.h"

#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>

namespace varnu {

int jffs2_module_start()
{
    pr_info("jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");
    if (jffs2_inode_slab_create()) {
        pr_err("jffs2: error: Failed to initialise inode cache\n");
        return -ENOMEM;
    }
    (void)jffs2_compressors_start();
    int ret = jffs2_slabs_create();
    if (ret) {
        pr_err("jffs2: error: Failed to initialise slab caches\n");
        (void)jffs2_compressors_stop();
        jffs2_inode_slab_destroy();
        return ret;
    }
    ret = register_filesystem(&jffs2_fs_type);
    if (ret) {
        pr_err("jffs2: error: Failed to register filesystem\n");
        rcu_barrier();
        jffs2_slabs_destroy();
        (void)jffs2_compressors_stop();
        jffs2_inode_slab_destroy();
        return ret;
    }
    return 0;
}

namespace {

__init_text int jffs2_initcall()
{
    return jffs2_module_start();
}
fs_initcall(jffs2_initcall);

} // namespace

} // namespace varnu
