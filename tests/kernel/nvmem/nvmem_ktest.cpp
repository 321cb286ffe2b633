// NVMEM, RAS and the IFC registration on the running board. The test image registers two
// providers over RAM at the late level, "ktest-nvmem" (read-write, a board cell table with a
// bit field) and "ktest-nvmem-ro" (read-only), which stay for the shell's checks of the bus
// files (tests/system/nvmem.py); the suite reads and writes their cells as a consumer would,
// counts the handles of debugfs "ras/daemon_active" and looks for the "fsl-ifc" driver.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/nvmem-provider.h>
#include <varnu/platform_device.h>
#include <varnu/ras.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/task_work.h>


namespace varnu::ktest {

namespace {

// 0x10: 0xAB 0xCD (a 12-bit field from bit 4: 0xDA 0x0C); 0x20: a six-byte address;
// 0x30: a byte for the bit-field writes.
u8 rw_storage[64];
const u8 field_bytes[] = {0xAB, 0xCD, 0xEF};
const u8 address_bytes[] = {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03};
u8 ro_storage[16] = {0x56, 0x61, 0x72, 0x6e, 0x75};

int ram_read(void* priv, unsigned offset, void* val, size_t bytes)
{
    memcpy(val, static_cast<u8*>(priv) + offset, bytes);
    return 0;
}

int ram_write(void* priv, unsigned offset, void* val, size_t bytes)
{
    memcpy(static_cast<u8*>(priv) + offset, val, bytes);
    return 0;
}

const nvmem_cell_info board_cells[] = {
    {"calib", 0x10, 6, 4, 12},
    {"mac-address", 0x20, 6, 0, 0},
};
nvmem_cell_table board_table = {"ktest-nvmem", board_cells, ARRAY_SIZE(board_cells), {}};
nvmem_cell_lookup board_lookups[] = {
    {"ktest-nvmem", "calib", "ktest-nvmem-consumer", "calibration", {}},
    {"ktest-nvmem", "mac-address", "ktest-nvmem-consumer", "mac-address", {}},
};

device* consumer;
nvmem_device* rw_provider;
nvmem_device* ro_provider;

int nvmem_providers_init()
{
    device* parent = root_device_register("ktest-nvmem-parent");
    consumer = root_device_register("ktest-nvmem-consumer");
    if (IS_ERR(parent) || IS_ERR(consumer))
        return -ENOMEM;
    memcpy(&rw_storage[0x10], field_bytes, sizeof(field_bytes));
    memcpy(&rw_storage[0x20], address_bytes, sizeof(address_bytes));
    nvmem_add_cell_table(&board_table);
    nvmem_add_cell_lookups(board_lookups, ARRAY_SIZE(board_lookups));
    nvmem_config rw = {};
    rw.dev = parent;
    rw.name = "ktest-nvmem";
    rw.id = -1;
    rw.type = NVMEM_TYPE_EEPROM;
    rw.reg_read = ram_read;
    rw.reg_write = ram_write;
    rw.size = sizeof(rw_storage);
    rw.priv = rw_storage;
    rw_provider = nvmem_register(&rw);
    nvmem_config ro = rw;
    ro.name = "ktest-nvmem-ro";
    ro.type = NVMEM_TYPE_OTP;
    ro.read_only = true;
    ro.size = sizeof(ro_storage);
    ro.priv = ro_storage;
    ro_provider = nvmem_register(&ro);
    if (IS_ERR(rw_provider) || IS_ERR(ro_provider))
        printk(KERN_ERR "ktest: the test NVMEM providers did not register\n");
    return 0;
}
late_initcall(nvmem_providers_init);

void nvmem_bus_providers()
{
    if (!KTEST_EXPECT(!IS_ERR_OR_NULL(rw_provider) && !IS_ERR_OR_NULL(ro_provider)))
        return;
    device* dev = bus_find_device_by_name(&nvmem_bus_type, nullptr, "ktest-nvmem");
    KTEST_EXPECT(dev != nullptr);
    if (dev)
        put_device(dev);
    KTEST_EXPECT(strcmp(nvmem_dev_name(ro_provider), "ktest-nvmem-ro") == 0);
}

void nvmem_cell_reads()
{
    nvmem_cell* calib = nvmem_cell_get(consumer, "calibration");
    if (!KTEST_EXPECT(!IS_ERR(calib)))
        return;
    size_t len = 0;
    void* value = nvmem_cell_read(calib, &len);
    if (KTEST_EXPECT(!IS_ERR(value))) {
        const u8* v = static_cast<u8*>(value);
        KTEST_EXPECT(len == 2);
        KTEST_EXPECT(v[0] == 0xDA && v[1] == 0x0C);
        kfree(value);
    }
    nvmem_cell_put(calib);

    u32 word = 0x5a5a5a5a;
    KTEST_EXPECT(nvmem_cell_read_u32(consumer, "mac-address", &word) == -EINVAL);
    KTEST_EXPECT(word == 0x5a5a5a5a);
    KTEST_EXPECT(PTR_ERR(nvmem_cell_get(consumer, "serial")) == -ENOENT);
}

void nvmem_cell_writes()
{
    if (!KTEST_EXPECT(!IS_ERR_OR_NULL(rw_provider)))
        return;
    rw_storage[0x30] = 0xFF;
    nvmem_cell_info nibble = {"nibble", 0x30, 1, 2, 4};
    u8 value = 0x0D;
    KTEST_EXPECT(nvmem_device_cell_write(rw_provider, &nibble, &value) == 1);
    KTEST_EXPECT(rw_storage[0x30] == 0xF7);
    u8 back = 0;
    KTEST_EXPECT(nvmem_device_cell_read(rw_provider, &nibble, &back) == 1);
    KTEST_EXPECT(back == 0x0D);
    rw_storage[0x30] = 0;

    // The read-only provider refuses cell writes; its raw device write goes through.
    nvmem_cell_info first = {"first", 0, 1, 0, 0};
    u8 byte = 0x42;
    KTEST_EXPECT(nvmem_device_cell_write(ro_provider, &first, &byte) == -EINVAL);
    KTEST_EXPECT(ro_storage[0] == 0x56);
    KTEST_EXPECT(nvmem_device_write(ro_provider, 0, 1, &byte) == 1);
    KTEST_EXPECT(ro_storage[0] == 0x42);
    ro_storage[0] = 0x56;
}

filp* open_daemon_active()
{
    dentry* dir = debugfs_lookup("ras", nullptr);
    if (!dir)
        return ERR_PTR<filp>(-ENOENT);
    dentry* d = debugfs_lookup("daemon_active", dir);
    dput(dir);
    if (!d)
        return ERR_PTR<filp>(-ENOENT);
    path p = {debugfs_internal_mount, d};
    filp* f = dentry_open(&p, O_RDONLY, current_cred());
    dput(d);
    return f;
}

// The handles' releases run as the task's deferred work.
void close_now(filp* f)
{
    fput(f);
    task_work_run_all();
    flush_delayed_fput();
}

void ras_daemon_count()
{
    KTEST_EXPECT(ras_userspace_consumers() == 0);
    filp* first = open_daemon_active();
    if (!KTEST_EXPECT(!IS_ERR(first)))
        return;
    filp* second = open_daemon_active();
    if (!KTEST_EXPECT(!IS_ERR(second))) {
        close_now(first);
        return;
    }
    KTEST_EXPECT(ras_userspace_consumers() == 2);
    char buf[16];
    s64 pos = 0;
    KTEST_EXPECT(kernel_read(first, buf, sizeof(buf), &pos) == 0);
    close_now(first);
    KTEST_EXPECT(ras_userspace_consumers() == 1);
    close_now(second);
    KTEST_EXPECT(ras_userspace_consumers() == 0);
}

void ifc_driver_registered()
{
    driver* drv = driver_find("fsl-ifc", &platform_bus_type);
    KTEST_EXPECT(drv != nullptr);
}

}  // namespace

extern const test_case nvmem_cases[] = {
    {"nvmem bus providers", nvmem_bus_providers},
    {"nvmem cell reads", nvmem_cell_reads},
    {"nvmem cell writes", nvmem_cell_writes},
    {"ras daemon count", ras_daemon_count},
    {"fsl-ifc driver registered", ifc_driver_registered},
};
extern const unsigned nvmem_case_count = ARRAY_SIZE(nvmem_cases);

}  // namespace varnu::ktest
