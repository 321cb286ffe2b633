// Character-device regions and the character-device map (fs/char_dev.cpp).
//
// A driver reserves a range of device numbers under a name, then adds a cdev covering some of
// them to the map, which takes a device number to the cdev that serves it. Opening a
// character-device node finds the cdev, caches it in the inode and switches the open file to
// the driver's operations.
#pragma once

#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct cdev;
struct device;
struct file_operations;
struct filp;
struct inode;
struct module;
struct seq_file;

constexpr unsigned CHRDEV_MAJOR_MAX = 512;
constexpr unsigned CHRDEV_HASH_SIZE = 255;
// Dynamic majors: the free hash slots 254 down to 234, then 511 down to 384.
constexpr unsigned CHRDEV_MAJOR_DYN_END = 234;
constexpr unsigned CHRDEV_MAJOR_DYN_EXT_START = 511;
constexpr unsigned CHRDEV_MAJOR_DYN_EXT_END = 384;
constexpr size_t CHRDEV_NAME_LEN = 64;

// One reserved range of numbers within one major.
struct chrdev_region {
    chrdev_region* next;     // in the same hash slot, sorted by major then first minor
    u32 major;
    u32 baseminor;
    s32 minorct;
    char name[CHRDEV_NAME_LEN];
    struct cdev* cdev;       // made by __register_chrdev, else null
};

struct cdev {
    kobject kobj;               // count and parent; release depends on how it was made
    module* owner;
    const file_operations* ops;
    list_head list;             // inodes whose i_cdev points here (through i_devices)
    dev_t dev;
    u32 count;

    cdev() = default;
    NONCOPYABLE(cdev);
};

extern const file_operations def_chr_fops;

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char* name);
[[nodiscard]] int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count,
                                      const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned major, unsigned baseminor, unsigned count,
                                    const char* name, const file_operations* fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name);
[[nodiscard]] cdev* cdev_alloc();
void cdev_init(cdev* cdev, const file_operations* fops);
[[nodiscard]] int cdev_add(cdev* p, dev_t dev, unsigned count);
void cdev_set_parent(cdev* p, kobject* kobj);
void cdev_del(cdev* p);
// Drops a reference taken by an open (chrdev_open): the final release of the open file calls it.
void cdev_put(cdev* p);
[[nodiscard]] int cdev_device_add(cdev* cdev, device* dev);
void cdev_device_del(cdev* cdev, device* dev);
int chrdev_open(inode* inode, filp* filp);
void cd_forget(inode* inode);
void show_chrdev_majors(seq_file* f, int major);
void chrdev_init();

}  // namespace varnu
