// Firmware requests on the running e500: a file written under /lib/firmware of the root is
// read by name through the kernel's file reader, a second request while the first record is
// held shares its image, and a missing name fails at once without the fallback. The start-up
// registered the "firmware" class with its "timeout", the "firmware_class.path" parameter and
// /proc/sys/kernel/firmware_config.
#include "../kfile.h"
#include "../sysfs_probe.h"

#include <varnu/file.h>
#include <varnu/firmware.h>
#include <varnu/mnt_namespace.h>
#include <varnu/task_work.h>

namespace varnu::ktest {

namespace {

constexpr const char* FW_NAME = "ktest-fw.bin";
constexpr const char* FW_PATH = "/lib/firmware/ktest-fw.bin";
constexpr unsigned FW_SIZE = 5000;  // more than one page

u8 fw_byte(unsigned i) { return u8(i * 7 + (i >> 8)); }

void direct_load_from_the_root()
{
    files_scope files;
    KTEST_EXPECT(files.ok);
    // The directories may come with the initramfs; those made here go again.
    bool made_lib = make_dir("/lib") == 0;
    bool made_fw = make_dir("/lib/firmware") == 0;
    filp* f = filp_open(FW_PATH, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (!KTEST_EXPECT(!IS_ERR(f)))
        return;
    static u8 image[FW_SIZE];
    for (unsigned i = 0; i < FW_SIZE; i++)
        image[i] = fw_byte(i);
    s64 pos = 0;
    KTEST_EXPECT(kernel_write(f, image, FW_SIZE, &pos) == ssize_t(FW_SIZE));
    (void)filp_close(f, nullptr);
    // The reader refuses a file still open for writing: the last reference goes now.
    task_work_run_all();
    flush_delayed_fput();

    const firmware* fw = nullptr;
    KTEST_EXPECT(request_firmware_direct(&fw, FW_NAME, nullptr) == 0);
    if (KTEST_EXPECT(fw != nullptr)) {
        KTEST_EXPECT(fw->size == FW_SIZE);
        KTEST_EXPECT(fw->size == FW_SIZE && memcmp(fw->data, image, FW_SIZE) == 0);
        const firmware* again = nullptr;
        KTEST_EXPECT(request_firmware(&again, FW_NAME, nullptr) == 0);
        KTEST_EXPECT(again && again->priv == fw->priv && again->data == fw->data);
        release_firmware(again);
        release_firmware(fw);
    }
    const firmware* missing = reinterpret_cast<const firmware*>(1);
    KTEST_EXPECT(request_firmware_direct(&missing, "ktest-missing.bin", nullptr) == -ENOENT);
    KTEST_EXPECT(missing == nullptr);

    KTEST_EXPECT(remove_in("/lib/firmware", FW_NAME, false) == 0);
    if (made_fw)
        KTEST_EXPECT(remove_in("/lib", "firmware", true) == 0);
    if (made_lib)
        KTEST_EXPECT(remove_top_dir("lib") == 0);
}

void settings_published_at_start_up()
{
    KTEST_EXPECT(sysfs_exists("class/firmware/timeout"));
    KTEST_EXPECT(sysfs_exists("module/firmware_class/parameters/path"));
    files_scope files;
    KTEST_EXPECT(files.ok);
    KTEST_EXPECT(make_dir("/ktfwproc") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktfwproc", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);
    constexpr const char* FORCE = "/ktfwproc/sys/kernel/firmware_config/force_sysfs_fallback";
    constexpr const char* IGNORE = "/ktfwproc/sys/kernel/firmware_config/ignore_sysfs_fallback";
    char got[16];
    KTEST_EXPECT(read_file(FORCE, got, sizeof(got)) == 2 && strcmp(got, "1\n") == 0);
    KTEST_EXPECT(read_file(IGNORE, got, sizeof(got)) == 2 && strcmp(got, "0\n") == 0);
    // Only 0 and 1 are taken.
    KTEST_EXPECT(write_file(FORCE, "2") < 0);
    KTEST_EXPECT(read_file(FORCE, got, sizeof(got)) == 2 && strcmp(got, "1\n") == 0);
    KTEST_EXPECT(write_file(IGNORE, "1\n") == 2);
    KTEST_EXPECT(read_file(IGNORE, got, sizeof(got)) == 2 && strcmp(got, "1\n") == 0);
    KTEST_EXPECT(write_file(IGNORE, "0\n") == 2);

    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktfwproc", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktfwproc") == 0);
}

}  // namespace

extern const test_case firmware_cases[] = {
    {"firmware_direct_load_from_the_root", direct_load_from_the_root},
    {"firmware_settings_published_at_start_up", settings_published_at_start_up},
};
extern const unsigned firmware_case_count = sizeof(firmware_cases) / sizeof(firmware_cases[0]);

}  // namespace varnu::ktest
