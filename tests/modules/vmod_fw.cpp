// Test module vmod_fw: a driver's view of the firmware loader. Its initialisation requests
// the file the test initramfs carries as /lib/firmware/varnu/ktest-fw.bin, compares the
// bytes with the file's text, and asks the file system alone for a name that is nowhere;
// read-only parameters show what it found.
#include <varnu/errno.h>
#include <varnu/firmware.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>

namespace {

// The size or the request's error.
int fw_size = -1;
// The bytes are the file's.
bool fw_ok;
// request_firmware_direct of a missing name: its result, or 1 when it handed out a record.
int fw_missing = 1;

constexpr char FW_TEXT[] = "varnu test firmware: loaded from the initramfs\n";

}  // namespace

module_param(fw_size, int, 0444);
module_param(fw_ok, bool, 0444);
module_param(fw_missing, int, 0444);

namespace {

bool same_bytes(const varnu::firmware* fw)
{
    if (fw->size != sizeof(FW_TEXT) - 1)
        return false;
    for (size_t i = 0; i < fw->size; i++)
        if (fw->data[i] != varnu::u8(FW_TEXT[i]))
            return false;
    return true;
}

[[gnu::noinline]] __init_text int fw_init()
{
    const varnu::firmware* fw = nullptr;
    int ret = varnu::request_firmware(&fw, "varnu/ktest-fw.bin", nullptr);
    if (ret) {
        fw_size = ret;
    } else {
        fw_size = int(fw->size);
        fw_ok = same_bytes(fw);
        varnu::release_firmware(fw);
    }
    const varnu::firmware* missing = reinterpret_cast<const varnu::firmware*>(1);
    fw_missing = varnu::request_firmware_direct(&missing, "varnu/ktest-missing.bin", nullptr);
    if (missing)
        fw_missing = 1;
    varnu::printk(KERN_INFO "vmod_fw: size %d, bytes %s, missing %d\n", fw_size, fw_ok ? "ok" : "wrong",
                  fw_missing);
    return 0;
}

void fw_exit() {}

}  // namespace

module_init(fw_init);
module_exit(fw_exit);
