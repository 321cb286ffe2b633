// The texts user space writes to a PCI driver's "new_id" and "remove_id" files: whatever the
// bytes, each write gives the byte count or one of the files' errors, and an ID it added is
// one "remove_id" of the same text can take away again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/slab.h>

#include "write_result.h"

using namespace varnu;

namespace {

const pci_id_entry table[] = {{0x8086, 0x100e, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0},
                              {0x8086, 0x10d3, PCI_ID_ANY, PCI_ID_ANY, 0x020000, 0xff0000, 2},
                              {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pci_driver drv = {};
    drv.name = "fuzz";
    drv.static_ids = size && (data[0] & 1) ? table : nullptr;
    spin_lock_init(&drv.dynamic_ids.lock);
    list_init(&drv.dynamic_ids.list);
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    // No device model here: binding after an added ID fails with the attach's own error.
    varnu::ssize_t added = pci_new_id_write(&drv, text, size);
    if (!write_result_known(added, size, {-EINVAL, -EEXIST, -ENOMEM}))
        abort();
    bool was_added = !list_empty(&drv.dynamic_ids.list);
    varnu::ssize_t removed = pci_remove_id_write(&drv, text, size);
    if (!write_result_known(removed, size, {-EINVAL, -ENODEV}) || (was_added && removed != varnu::ssize_t(size)))
        abort();
    if (!list_empty(&drv.dynamic_ids.list))
        abort();
    for (pci_dynamic_id* d : list_entries_safe(&drv.dynamic_ids.list, &pci_dynamic_id::node)) {
        list_unlink(&d->node);
        kfree(d);
    }
    free(text);
    return 0;
}
