// Mapping a function's BAR into a process, for the sysfs resource files and /proc/bus/pci:
// device memory, uncached, with remote access (ptrace, /proc/PID/mem) through the physical
// addresses. The request is checked against the BAR's pages before anything is mapped.
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/pci.h>

#include <asm/pgtable.h>

namespace varnu {

namespace {

const vm_operations pci_phys_vm_ops = {.access = generic_access_phys};

bool request_fits_bar(const pci_dev* dev, int bar, const vm_area_struct* vma)
{
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return false;
    unsigned long bar_pages = static_cast<unsigned long>(((len - 1) >> PAGE_SHIFT) + 1);
    unsigned long pages = vma_pages(vma);
    // Compared without a sum that could wrap: the offset comes from user space.
    return vma->vm_pgoff <= bar_pages && pages <= bar_pages - vma->vm_pgoff;
}

}  // namespace

int pci_mmap_bar_range(pci_dev* dev, int bar, vm_area_struct* vma, pci_mmap_kind kind, bool write_combine)
{
    if (!request_fits_bar(dev, bar, vma))
        return -EINVAL;
    vma->vm_page_prot = write_combine ? pgprot_writecombine(vma->vm_page_prot) : pgprot_noncached(vma->vm_page_prot);
    if (kind == pci_mmap_kind::io) {
        int rc = pcibios_io_bar_mmap_offset(dev, bar, vma);
        if (rc)
            return rc;
    } else {
        vma->vm_pgoff += static_cast<unsigned long>(pci_resource_start(dev, bar) >> PAGE_SHIFT);
    }
    vma->vm_ops = &pci_phys_vm_ops;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

int pci_mmap_bar_user(pci_dev* dev, int bar, vm_area_struct* vma, pci_mmap_kind kind, bool write_combine)
{
    resource_size_t start, end;
    pci_resource_to_user_range(dev, bar, &dev->resource[bar], &start, &end);
    unsigned long first = static_cast<unsigned long>(start >> PAGE_SHIFT);
    if (vma->vm_pgoff < first)
        return -EINVAL;
    vma->vm_pgoff -= first;
    return pci_mmap_bar_range(dev, bar, vma, kind, write_combine);
}

}  // namespace varnu
