// Persistent reservations: the operations a disk driver offers for the IOC_PR_* ioctls.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct block_device;

struct pr_ops {
    int (*pr_register)(block_device* bdev, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(block_device* bdev, u64 key, u32 type, u32 flags);
    int (*pr_release)(block_device* bdev, u64 key, u32 type);
    int (*pr_preempt)(block_device* bdev, u64 old_key, u64 new_key, u32 type, bool abort);
    int (*pr_clear)(block_device* bdev, u64 key);
};

}  // namespace varnu
