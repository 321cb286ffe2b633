// debugfs "sysfuzz_uart": the register page of the machine's second UART (CCSR + 0x4600),
// mapped uncached into the process that maps this file. The system-call fuzzer (/bin/sysfuzz)
// writes each call to the UART's transmit register before it makes it: no system call per
// line, and each byte leaves the machine as it is written (the emulator hands it to the file
// the runner keeps), so the last calls before a panic or a hang survive it.
//
// Only when nothing else drives that UART: the uartlink cases' tree names it for their link
// device. The page is the UART's alone (the next block starts at CCSR + 0x5000); root only.
#include <asm/pgtable.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fsl_soc.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/of.h>

namespace varnu {

namespace {

constexpr phys_addr_t LOG_UART_PAGE = 0x4000;  // the second UART's registers sit at +0x600

int log_uart_mmap(filp*, vm_area_struct* vma)
{
    if (vma->vm_pgoff != 0 || vma->vm_end - vma->vm_start != PAGE_SIZE)
        return -EINVAL;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    return vm_iomap_memory(vma, get_immrbase() + LOG_UART_PAGE, PAGE_SIZE);
}

const file_operations log_uart_fops = {
    .mmap = log_uart_mmap,
};

int log_uart_init()
{
    if (get_immrbase() == FSL_SOC_UNKNOWN || of_find_compatible_node(nullptr, nullptr, "varnu,uartlink"))
        return 0;
    (void)debugfs_create_file_unsafe("sysfuzz_uart", 0600, nullptr, nullptr, &log_uart_fops);
    return 0;
}

}  // namespace

late_initcall(log_uart_init);

}  // namespace varnu
