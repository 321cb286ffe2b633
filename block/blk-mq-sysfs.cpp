// The "mq" directory of a disk: one object per hardware context ("%u") holding one per
// software context ("cpu%u"), and the releases that free the contexts with their objects.
//
// Attribute access serialises with teardown through the queue's sysfs_lock; directory changes
// take its sysfs_dir_lock.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>
#include <varnu/srcu.h>
#include <varnu/sysfs.h>

#include "blk.h"

namespace varnu {

namespace {

// The software context object holds a reference on the record, taken in blk_mq_sysfs_setup, so the
// array freed here outlives that object.
void mq_record_release(kobject* kobj)
{
    blk_mq_queue_record* rec = container_of(kobj, &blk_mq_queue_record::kobj);
    kfree(rec->sw_ctxs);
    kfree(rec);
}

// Frees no memory: it only returns the reference on the record taken at setup. That may be the
// last one, so ctx must not be touched afterwards.
void sw_ctx_release(kobject* kobj)
{
    blk_mq_sw_ctx* ctx = container_of(kobj, &blk_mq_sw_ctx::kobj);
    kobject_put(&ctx->queue_record->kobj);
}

// hctx_unregister only unlinks the object; the memory goes here, with the last reference. The
// parts are freed before hctx because they are reached through it.
void hctx_release(kobject* kobj)
{
    blk_mq_hctx* hctx = container_of(kobj, &blk_mq_hctx::kobj);
    if (hctx->flags & MQ_SET_BLOCKING)
        cleanup_srcu_struct(hctx->srcu);
    flush_queue_free(hctx->flush_q);
    sbitmap_free(&hctx->pending_map);
    kfree(hctx->sw_ctxs);
    kfree(hctx);
}

// Pairs an attribute with a show function typed for a hardware context. attr must be embedded,
// since hctx_attr_show finds the entry with container_of.
struct hctx_attr {
    sysfs_attr attr;
    ssize_t (*show)(blk_mq_hctx* hctx, char* buf);
};

ssize_t nr_tags_show(blk_mq_hctx* hctx, char* buf) { return sysfs_emit(buf, "%u\n", hctx->tags->nr_tags); }
ssize_t nr_reserved_tags_show(blk_mq_hctx* hctx, char* buf)
{
    return sysfs_emit(buf, "%u\n", hctx->tags->nr_reserved_tags);
}
// Lists the set bits of cpu_mask: mask 0b101 gives "0, 2" and a newline, an empty mask just the
// newline. len is the running write offset.
ssize_t cpu_list_show(blk_mq_hctx* hctx, char* buf)
{
    int len = 0;
    bool first = true;
    for (unsigned cpu = 0; cpu < sizeof(hctx->cpu_mask) * 8; cpu++) {
        if (!(hctx->cpu_mask & (1ul << cpu)))
            continue;
        len += sysfs_emit_at(buf, len, first ? "%u" : ", %u", cpu);
        first = false;
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

hctx_attr a_nr_tags = {{"nr_tags", 0444}, nr_tags_show};
hctx_attr a_nr_reserved_tags = {{"nr_reserved_tags", 0444}, nr_reserved_tags_show};
hctx_attr a_cpu_list = {{"cpu_list", 0444}, cpu_list_show};
sysfs_attr* hctx_attrs[] = {&a_nr_tags.attr, &a_nr_reserved_tags.attr, &a_cpu_list.attr, nullptr};
const sysfs_attr_group hctx_group = {nullptr, nullptr, nullptr, hctx_attrs, nullptr};
const sysfs_attr_group* hctx_groups[] = {&hctx_group, nullptr};

ssize_t hctx_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
    auto* entry = container_of(attr, &hctx_attr::attr);
    blk_mq_hctx* hctx = container_of(kobj, &blk_mq_hctx::kobj);
    if (!entry->show)
        return -EIO;
    request_queue* q = hctx->queue;
    // Held across both the test and the show call, so teardown cannot slip in between them.
    mutex_guard g(&q->sysfs_lock);
    if (queue_dying(q))
        return -ENOENT;
    return entry->show(hctx, buf);
}

ssize_t hctx_attr_store(kobject*, sysfs_attr*, const char*, size_t) { return -EIO; }

const sysfs_ops hctx_sysfs_ops = {hctx_attr_show, hctx_attr_store};
const ktype mq_record_ktype = {mq_record_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ktype sw_ctx_ktype = {sw_ctx_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ktype hctx_ktype = {hctx_release, &hctx_sysfs_ops, nullptr, hctx_groups, nullptr, nullptr, nullptr};

// Children go before their parent directory. hctx_register adds nothing for a context without
// software contexts, so the same test skips it here; nr_sw_ctx must not change between the two
// calls.
void hctx_unregister(blk_mq_hctx* hctx)
{
    if (!hctx->nr_sw_ctx)
        return;
    for (unsigned i = 0; i < hctx->nr_sw_ctx; i++)
        kobject_del(&hctx->sw_ctxs[i]->kobj);
    kobject_del(&hctx->kobj);
}

// Queue 0 serving CPU 0 becomes mq/0/cpu0. A context with no software contexts gets no directory
// and counts as success.
int hctx_register(blk_mq_hctx* hctx)
{
    if (!hctx->nr_sw_ctx)
        return 0;
    request_queue* q = hctx->queue;
    int ret = kobject_add(&hctx->kobj, &q->mq_record->kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    for (unsigned i = 0; i < hctx->nr_sw_ctx; i++) {
        blk_mq_sw_ctx* ctx = hctx->sw_ctxs[i];
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret)
            break;
    }
    return ret;
}

}  // namespace

void blk_mq_hctx_kobj_init(blk_mq_hctx* hctx) { kobject_init(&hctx->kobj, &hctx_ktype); }

void blk_mq_sysfs_setup(request_queue* q)
{
    blk_mq_queue_record* rec = q->mq_record;
    kobject_init(&rec->kobj, &mq_record_ktype);
    blk_mq_sw_ctx* ctx = &q->sw_ctxs[0];
    // The software context pins the record; sw_ctx_release gives this reference back.
    kobject_get(&rec->kobj);
    kobject_init(&ctx->kobj, &sw_ctx_ktype);
}

// Drops the two initial references. The record survives the first put because its own is still
// held.
void blk_mq_sysfs_teardown(request_queue* q)
{
    kobject_put(&q->sw_ctxs[0].kobj);
    kobject_put(&q->mq_record->kobj);
}

int blk_mq_sysfs_register_dev(device* dev, request_queue* q)
{
    WARN_ON_ONCE(!q->kobj.parent);
    blk_mq_queue_record* rec = q->mq_record;
    // The reference on dev lasts as long as the directory; blk_mq_sysfs_unregister_dev or the
    // failure paths below drop it.
    int ret = kobject_add(&rec->kobj, kobject_get(&dev->kobj), "%s", "mq");
    if (ret) {
        kobject_put(&dev->kobj);
        return ret;
    }
    (void)kobject_uevent(&rec->kobj, UEVENT_ADD);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        if (!q->hctxs[i])
            continue;
        ret = hctx_register(q->hctxs[i]);
        if (ret) {
            for (unsigned j = 0; j < i; j++)
                if (q->hctxs[j])
                    hctx_unregister(q->hctxs[j]);
            (void)kobject_uevent(&rec->kobj, UEVENT_REMOVE);
            kobject_del(&rec->kobj);
            kobject_put(&dev->kobj);
            return ret;
        }
    }
    // Set only on full success, since removal, re-adding and unregistering all do nothing without
    // it.
    q->mq_sysfs_registered = true;
    return 0;
}

void blk_mq_sysfs_unregister_dev(device* dev, request_queue* q)
{
    // A registration that failed gave its device reference back already.
    if (!q->mq_sysfs_registered)
        return;
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { hctx_unregister(hctx); });
    (void)kobject_uevent(&q->mq_record->kobj, UEVENT_REMOVE);
    kobject_del(&q->mq_record->kobj);
    kobject_put(&dev->kobj);
    q->mq_sysfs_registered = false;
}

// Leaves the "mq" directory and mq_sysfs_registered alone, so that blk_mq_sysfs_readd can put the
// contexts back later.
void blk_mq_sysfs_remove_hctxs(request_queue* q)
{
    mutex_guard g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_registered)
        return;
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { hctx_unregister(hctx); });
}

int blk_mq_sysfs_readd(request_queue* q)
{
    mutex_guard g(&q->sysfs_dir_lock);
    if (!q->mq_sysfs_registered)
        return 0;
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (q->hctxs[i])
            if (int ret = hctx_register(q->hctxs[i]))
                return ret;
    return 0;
}

}  // namespace varnu
