// Disks by device number for the host tests that configure groups per device (tests/host/
// blkcg; disks_standin.cpp stands in for block/genhd_placeholder.cpp there): a case registers
// its fake disk under a number and removes it again; get_gendisk finds what is registered.
#pragma once

#include <varnu/genhd.h>

namespace varnu::host {

// The whole disk (partno 0) under `devt`, until disk_remove.
void disk_register(dev_t devt, gendisk* disk);
void disk_remove(dev_t devt);
// References get_gendisk has taken and put_disk_and_module not yet dropped.
int disk_refs_held();

}  // namespace varnu::host
