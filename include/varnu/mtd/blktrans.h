// The block translation layer: MTD devices presented as block devices. A translation
// registers a block major and its sector operations; the layer follows the MTD registry,
// lets the translation make one disk per suitable device, and feeds each disk's requests to
// the sector operations one sector at a time, from a queue with one hardware queue of depth 2.
//
// Locks, outermost first: mtd_table_mutex (registration, open, release; the MTD users'
// callbacks run with it held), then a disk's `lock` (every translation operation).
// blktrans_ref_lock is taken on its own, for the reference counts and the device lists.
#pragma once

#include <varnu/blk-mq.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

struct hd_geometry_record;

namespace varnu {

struct gendisk;
struct module;
struct mtd_device;
struct mtd_translation;

// One translated disk. A translation embeds it at the start of its own record, which the
// layer frees with kfree when the last reference goes.
struct mtd_trans_dev {
    mtd_translation* translation;
    list_head link;           // in translation->devices, ascending by number
    mtd_device* mtd;          // null once the device has gone
    mutex lock;               // serialises the translation's operations on this disk
    int number;               // -1 on entry: the first free number
    bool background_stop;     // set by the translation's users to end background work early
    unsigned long size;       // in translation sectors
    int read_only;
    int open_count;           // opens of the block device
    refcount_t ref;           // blktrans_ref_lock; the last drop frees the record
    gendisk* disk;
    const attribute_group* disk_attributes;
    request_queue* queue;
    list_head pending;        // pending requests, oldest first; interrupts off
    blk_mq_tag_set* tag_set;
    u32 file_mode;            // of the first open

    mtd_trans_dev() = default;
    NONCOPYABLE(mtd_trans_dev);
};

struct mtd_translation {
    const char* name;         // device name stem and the block major's name
    int major;                // 0: a dynamic one, stored back
    int minor_bits;           // minors for partitions of each disk
    int sector_size;
    int sector_shift;         // set at registration

    // Sector operations, called under the disk's lock: 0 or an error.
    int (*read_sector)(mtd_trans_dev* dev, unsigned long block, char* buf);
    int (*write_sector)(mtd_trans_dev* dev, unsigned long block, char* buf);  // none: read-only
    int (*discard)(mtd_trans_dev* dev, unsigned long block, unsigned nr_blocks);
    void (*background)(mtd_trans_dev* dev);
    int (*get_geometry)(mtd_trans_dev* dev, hd_geometry_record* geo);
    int (*flush)(mtd_trans_dev* dev);  // turns the queue's write cache on
    int (*open)(mtd_trans_dev* dev);     // first open
    void (*release)(mtd_trans_dev* dev); // last close, or removal while open

    // Called with mtd_table_mutex held.
    void (*add_device)(mtd_translation* tr, mtd_device* mtd);
    void (*remove_disk)(mtd_trans_dev* dev);

    list_head devices;
    list_head link;           // in the translation list, newest first
    module* owner;            // pinned while a disk is open
};

// Guards every disk's reference count and the translations' device lists.
extern mutex blktrans_ref_lock;

// 0, or the block major's registration error (logged).
[[nodiscard]] int register_mtd_blktrans(mtd_translation* tr);
int deregister_mtd_blktrans(mtd_translation* tr);
// With mtd_table_mutex held. 0, -EBUSY (number taken or out of range), -ENOMEM or the
// queue's creation error; on failure the record is not linked.
[[nodiscard]] int add_mtd_blktrans_dev(mtd_trans_dev* dev);
// With mtd_table_mutex held: the disk goes, requests in flight finish, an open disk is
// released from its device, and the caller's reference is dropped.
int del_mtd_blktrans_dev(mtd_trans_dev* dev);
// What background work polls to end early.
bool mtd_blktrans_cease_background(mtd_trans_dev* dev);

}  // namespace varnu
