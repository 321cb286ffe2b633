// The /proc files whose texts other subsystems format: the resource trees, the misc devices
// and the ISA DMA channels. Each formatter stays with its owner; this file only gives it its
// path.
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/isa_dma.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>

#include "../../drivers/char/misc.h"

namespace varnu {

namespace {

int iomem_show(seq_file* m, void* v)
{
    return resource_show(m, &iomem_resource);
}

int ioports_show(seq_file* m, void* v)
{
    return resource_show(m, &ioport_resource);
}

int misc_show(seq_file* m, void* v)
{
    misc_seq_show(m);
    return 0;
}

__init_text int proc_kernel_texts_init()
{
    (void)proc_create_single("iomem", 0, nullptr, iomem_show);
    (void)proc_create_single("ioports", 0, nullptr, ioports_show);
    (void)proc_create_single("misc", 0, nullptr, misc_show);
    (void)proc_create_single("dma", 0, nullptr, proc_dma_show);
    return 0;
}

}  // namespace

fs_initcall(proc_kernel_texts_init);

}  // namespace varnu
