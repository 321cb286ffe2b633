// PLACEHOLDER backing devices (see include/varnu/backing-dev.h): records that carry a name
// and a reference count and nothing to write back. The page-cache subsystem replaces this
// file with the registry, the class devices and the writeback contexts.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

backing_dev_info noop_backing_dev_info = {
    .name = "noop",
    .refcnt = REFCOUNT_INIT(1),
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

backing_dev_info* bdi_alloc_node(gfp_t gfp, int node_id)
{
    auto* bdi = static_cast<backing_dev_info*>(kzalloc(sizeof(backing_dev_info), gfp));
    if (bdi)
        refcount_set(&bdi->refcnt, 1);
    return bdi;
}

int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args)
{
    if (bdi->dev_name[0])
        return -EBUSY;
    vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
    return 0;
}

int bdi_register(backing_dev_info* bdi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = bdi_register_va(bdi, fmt, args);
    va_end(args);
    return ret;
}

void bdi_put(backing_dev_info* bdi)
{
    // The no-op device lives for good.
    if (WARN_ON(bdi == &noop_backing_dev_info))
        return;
    if (refcount_dec_and_test(&bdi->refcnt))
        kfree(bdi);
}

}  // namespace varnu
