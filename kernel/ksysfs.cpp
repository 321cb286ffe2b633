// /sys/kernel: the directory other subsystems hang theirs below (kernel_kobj), and the
// kernel's own files: file capabilities, the uevent sequence number and helper, and the
// image's notes.
#include <asm/sections.h>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/ksysfs.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

// The kernel's name note, after the linker's build identifier in the notes section: owner
// "Varnu", type 0x100, a one-byte descriptor (fields in the image's byte order).
struct kernel_name_note {
    u32 namesz;
    u32 descsz;
    u32 type;
    char name[8];  // "Varnu" and its NUL, padded to 4 bytes
    u8 desc[4];    // one byte, padded
};
static_assert(sizeof(kernel_name_note) == 24);
[[gnu::used, gnu::section(".note.varnu"), gnu::aligned(4)]] const kernel_name_note varnu_name_note = {
    6, 1, 0x100, "Varnu", {0, 0, 0, 0}};

ssize_t notes_read(filp*, kobject*, bin_attribute* attr, char* buf, s64 off, size_t count)
{
    // sysfs keeps reads inside the file's size; a stray offset still reads nothing.
    if (off < 0 || u64(off) >= attr->size)
        return 0;
    count = min(count, attr->size - size_t(off));
    memcpy(buf, kernel_notes_begin() + off, count);
    return ssize_t(count);
}

bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

ssize_t fscaps_show(kobject*, kobject_attribute*, char* buf) { return sprintf(buf, "%d\n", file_caps_allowed); }

ssize_t uevent_seqnum_show(kobject*, kobject_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t uevent_helper_show(kobject*, kobject_attribute*, char* buf) { return sprintf(buf, "%s\n", uevent_helper); }

ssize_t uevent_helper_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
    if (count + 1 > sizeof(uevent_helper))
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return ssize_t(count);
}

kobject_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobject_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobject_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};

attribute* kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};

const attribute_group kernel_attr_group = {.name = nullptr, .attrs = kernel_attrs};

}  // namespace

// The first initcall level: the core level's users (debugfs's mount point) and the later ones
// (software nodes, slab) hang their directories below it.
int kernel_sysfs_init()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (!error && kernel_notes_end() != kernel_notes_begin()) {
        notes_attr.size = size_t(kernel_notes_end() - kernel_notes_begin());
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
    }
    if (error) {
        sysfs_remove_group(kernel_kobj, &kernel_attr_group);
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    return 0;
}
pure_initcall(kernel_sysfs_init);

}  // namespace varnu
