// The texts user space writes to an I2C adapter's "new_device" and "delete_device" files:
// whatever the bytes, each write gives the byte count or one of the files' errors; a client
// that new_device made is one delete_device of the same address text takes away again, and
// nothing stays registered or allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_sysfs.h>

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/ksysfs.h>
#include <varnu/list.h>
#include <varnu/string.h>

#include "write_result.h"

#include "../../drivers/i2c/i2c-core.h"

using namespace varnu;

namespace {

// Nothing answers: the core's files never transfer.
int no_xfer(i2c_adapter*, i2c_msg*, int) { return -ENXIO; }
u32 plain(i2c_adapter*) { return I2C_CAP_PLAIN; }
const i2c_algorithm algo = {.master_xfer = no_xfer, .functionality = plain};
i2c_adapter adapter{};

bool start()
{
    host_sysfs_setup();
    device_model_init();
    if (kernel_sysfs_init() || i2c_init())
        return false;
    (void)strscpy(adapter.name, "fuzz", sizeof(adapter.name));
    adapter.algo = &algo;
    adapter.nr = -1;
    return i2c_add_adapter(&adapter) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    size_t len = ::strlen(text);  // a sysfs write stops at nothing, but the files read text

    kernfs_node* add = sysfs_lookup(adapter.dev.kobj.sd, "new_device");
    kernfs_node* del = sysfs_lookup(adapter.dev.kobj.sd, "delete_device");
    varnu::ssize_t added = sysfs_write(add, text, len);
    if (!write_result_known(added, len, {-EINVAL, -EBUSY, -ENOMEM}))
        abort();
    bool made = !list_empty(&adapter.userspace_clients);
    if (made != (added == varnu::ssize_t(len)))
        abort();
    if (made) {
        // The address text after the blank names the client it made.
        const char* address = ::strchr(text, ' ') + 1;
        size_t rest = ::strlen(address);
        if (sysfs_write(del, address, rest) != varnu::ssize_t(rest) || !list_empty(&adapter.userspace_clients))
            abort();
    } else {
        varnu::ssize_t removed = sysfs_write(del, text, len);
        if (!write_result_known(removed, len, {-EINVAL, -ENOENT}))
            abort();
    }
    free(text);
    return 0;
}
