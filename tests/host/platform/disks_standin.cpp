// Host stand-in of the lookup of disks by device number over the disks a case registers; see
// host_disks.h. It replaces block/genhd_placeholder.cpp in the folders that ask for it
// (CMakeLists.txt: VARNU_STANDIN_USERS_disks).
#include <host_disks.h>

#include <map>

namespace varnu {

namespace {

std::map<dev_t, gendisk*> disks;
int refs;

}  // namespace

gendisk* get_gendisk(dev_t devt, int* partno)
{
    auto it = disks.find(devt);
    if (it == disks.end())
        return nullptr;
    *partno = 0;
    refs++;
    return it->second;
}

void put_disk_and_module(gendisk* disk)
{
    if (disk)
        refs--;
}

namespace host {

void disk_register(dev_t devt, gendisk* disk) { disks[devt] = disk; }

void disk_remove(dev_t devt) { disks.erase(devt); }

int disk_refs_held() { return refs; }

}  // namespace host

}  // namespace varnu
