// Disks by device number.
//
// PLACEHOLDER until disks are built (include/varnu/genhd.h): no disk is ever added, so no
// device number names one.
#include <varnu/genhd.h>

namespace varnu {

gendisk* get_gendisk(dev_t devt, int* partno)
{
    return nullptr;
}

void put_disk_and_module(gendisk* disk) {}

}  // namespace varnu
