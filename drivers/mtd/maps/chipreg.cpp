// The chip-driver registry: chip drivers register by name and map drivers ask for one to
// probe their map. Nothing here locks: chip drivers register during initialisation.
#include <varnu/mtd/map.h>

#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Newest first.
list_head chip_drvs_list = list_head_init(chip_drvs_list);

// The first driver of that name, pinned; null when there is none or it cannot be pinned.
chip_driver* get_mtd_chip_driver(const char* name)
{
    for (chip_driver* drv : list_entries(&chip_drvs_list, &chip_driver::list)) {
        if (!strcmp(drv->name, name))
            return try_module_get(drv->module) ? drv : nullptr;
    }
    return nullptr;
}

}  // namespace

void register_mtd_chip_driver(chip_driver* drv) { list_push_front(&drv->list, &chip_drvs_list); }

void unregister_mtd_chip_driver(chip_driver* drv) { list_unlink(&drv->list); }

mtd_device* do_map_probe(const char* name, flash_map* map)
{
    chip_driver* drv = get_mtd_chip_driver(name);
    if (!drv && !request_module("%s", name))
        drv = get_mtd_chip_driver(name);
    if (!drv)
        return nullptr;
    mtd_device* ret = drv->probe(map);
    // The chip driver keeps what it needs pinned itself.
    module_put(drv->module);
    return ret;
}

void map_destroy(mtd_device* mtd)
{
    auto* map = static_cast<flash_map*>(mtd->driver_private);
    if (map->fldrv->destroy)
        map->fldrv->destroy(mtd);
    module_put(map->fldrv->module);
    kfree(mtd);
}

}  // namespace varnu
