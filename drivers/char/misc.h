// The misc-device core's own state and steps (drivers/char/misc.cpp), for its tests.
#pragma once

#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct device_class;
struct file_operations;
struct filp;
struct inode;
struct seq_file;

extern mutex misc_device_lock;
extern list_head misc_device_list;  // newest first
extern u64 misc_dynamic_map;
extern device_class* misc_class;
extern const file_operations misc_fops;

int misc_chr_open(inode* inode, filp* file);
char* misc_class_devnode(device* dev, umode_t* mode);
// The text of /proc/misc: "%3i %s\n" per device, newest first.
void misc_seq_show(seq_file* seq);

}  // namespace varnu
