// The simple map accessors: loads and stores of the bank width at the window, block copies
// from and to I/O memory (or from the cached window when the map has one).
#include <varnu/mtd/map.h>

#include <asm/iostring.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/string.h>

namespace varnu {

namespace {

map_word simple_map_read(flash_map* map, unsigned long ofs)
{
    const volatile u8* addr = static_cast<const volatile u8*>(map->virt) + ofs;
    map_word r;
    switch (map->bankwidth) {
    case 1:
        r.x[0] = *addr;
        break;
    case 2:
        r.x[0] = *reinterpret_cast<const volatile u16*>(addr);
        break;
    case 4:
        r.x[0] = *reinterpret_cast<const volatile u32*>(addr);
        break;
    default:
        BUG();
    }
    return r;
}

void simple_map_write(flash_map* map, map_word datum, unsigned long ofs)
{
    volatile u8* addr = static_cast<volatile u8*>(map->virt) + ofs;
    switch (map->bankwidth) {
    case 1:
        *addr = u8(datum.x[0]);
        break;
    case 2:
        *reinterpret_cast<volatile u16*>(addr) = u16(datum.x[0]);
        break;
    case 4:
        *reinterpret_cast<volatile u32*>(addr) = u32(datum.x[0]);
        break;
    default:
        BUG();
    }
    // A flash command sequence must reach the chip in order.
    smp_mb();
}

void simple_map_copy_from(flash_map* map, void* to, unsigned long from, ssize_t len)
{
    if (map->cached)
        memcpy(to, static_cast<const u8*>(map->cached) + from, size_t(len));
    else
        _memcpy_fromio(to, static_cast<const volatile u8*>(map->virt) + from, size_t(len));
}

void simple_map_copy_to(flash_map* map, unsigned long to, const void* from, ssize_t len)
{
    _memcpy_toio(static_cast<volatile u8*>(map->virt) + to, from, size_t(len));
}

}  // namespace

void simple_map_init(flash_map* map)
{
    BUG_ON(map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4);
    map->read = simple_map_read;
    map->write = simple_map_write;
    map->copy_from = simple_map_copy_from;
    map->copy_to = simple_map_copy_to;
}

}  // namespace varnu
