// The object allocator's settings and the boot options that set them. Kept apart from the
// allocator's own files so that the start routine's option table links without them (the
// host test binaries that use the kmalloc stand-in link the table too).
#include <varnu/cmdline.h>
#include <varnu/init.h>
#include <varnu/slab.h>

#include "slab.h"

namespace varnu {

unsigned slub_min_order = 0;
unsigned slub_max_order = 3;
unsigned slub_min_objects = 0;
bool slab_nomerge;
bool slub_memcg_sysfs;

namespace {

// get_option into an unsigned setting; a word without a number leaves it unchanged.
void unsigned_setting(char* text, unsigned* setting)
{
    int value;
    if (get_option(&text, &value))
        *setting = unsigned(value);
}

}  // namespace

__init_text int slub_min_order_option(char* text)
{
    unsigned_setting(text, &slub_min_order);
    return 1;
}

__init_text int slub_max_order_option(char* text)
{
    unsigned_setting(text, &slub_max_order);
    // Compared unsigned: a negative number asks for the largest order too.
    if (slub_max_order > SLUB_MAX_ORDER_LIMIT)
        slub_max_order = SLUB_MAX_ORDER_LIMIT;
    return 1;
}

__init_text int slub_min_objects_option(char* text)
{
    unsigned_setting(text, &slub_min_objects);
    return 1;
}

__init_text int slub_memcg_sysfs_option(char* text)
{
    int value;
    if (get_option(&text, &value))
        slub_memcg_sysfs = value != 0;
    return 1;
}

__init_text int slab_nomerge_option(char* text)
{
    slab_nomerge = true;
    return 1;
}

}  // namespace varnu
