// Devlink regions: named address spaces of a device whose content the driver copies into
// snapshots kept here until user space deletes them. A snapshot's data belongs to it from
// its creation (a failed creation leaves it with the driver) and goes back through the
// driver's destructor. Ids come from the instance's counter, so that snapshots taken at one
// moment in several regions can share one.
//
// Locking: everything here runs under the instance's lock. The read dump finds the instance
// under devlink_mutex and keeps the instance's lock for the whole pass, so that a snapshot
// cannot go while its chunks are copied.
#include "objects.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u64 REGION_CHUNK_SIZE = 256;

devlink_region* find_region(devlink* dl, const nla_header* name)
{
    for (devlink_region* r : list_entries(&dl->region_list, &devlink_region::list))
        if (!nla_strcmp(name, r->name))
            return r;
    return nullptr;
}

devlink_region* find_region(devlink* dl, const char* name)
{
    for (devlink_region* r : list_entries(&dl->region_list, &devlink_region::list))
        if (!strcmp(r->name, name))
            return r;
    return nullptr;
}

// An id is unique only within its region, so two regions can each hold a snapshot 5.
devlink_snapshot* find_snapshot(devlink_region* region, u32 id)
{
    for (devlink_snapshot* s : list_entries(&region->snapshot_list, &devlink_snapshot::list))
        if (s->id == id)
            return s;
    return nullptr;
}

// On failure the nests opened so far stay open; region_fill passes the error to
// devlink_obj_msg_close together with the message header.
int put_region(skbuff* skb, devlink_region* region)
{
    if (nla_put_text(skb, DL_ATTR_REGION_NAME, region->name) ||
        nla_put_64bit(skb, DL_ATTR_REGION_SIZE, 8, &region->size, DL_ATTR_PAD))
        return -EMSGSIZE;
    nla_header* all = nla_nest_open_unmarked(skb, DL_ATTR_REGION_SNAPSHOTS);
    if (!all)
        return -EMSGSIZE;
    for (devlink_snapshot* s : list_entries(&region->snapshot_list, &devlink_snapshot::list)) {
        nla_header* one = nla_nest_open_unmarked(skb, DL_ATTR_REGION_SNAPSHOT);
        if (!one || nla_put_word(skb, DL_ATTR_REGION_SNAPSHOT_ID, s->id))
            return -EMSGSIZE;
        nla_nest_close(skb, one);
    }
    nla_nest_close(skb, all);
    return 0;
}

int region_fill(skbuff* skb, devlink* dl, devlink_region* region, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(skb, dl, portid, seq, flags, DL_CMD_REGION_GET);
    if (!hdr)
        return -EMSGSIZE;
    return devlink_obj_msg_close(skb, hdr, put_region(skb, region));
}

// A region's announcement: with the snapshot's id when one is given, else with its size.
void region_notify(devlink_region* region, const devlink_snapshot* snapshot, u8 cmd)
{
    devlink_nl_notify_with(region->dl, [&](skbuff* msg) {
        // Port, sequence number and flags are 0 because this message answers no request.
        void* hdr = devlink_nl_msg_start(msg, region->dl, 0, 0, 0, cmd);
        if (!hdr)
            return -EMSGSIZE;
        int err = nla_put_text(msg, DL_ATTR_REGION_NAME, region->name);
        if (!err)
            err = snapshot ? nla_put_word(msg, DL_ATTR_REGION_SNAPSHOT_ID, snapshot->id)
                           : nla_put_64bit(msg, DL_ATTR_REGION_SIZE, 8, &region->size, DL_ATTR_PAD);
        return devlink_obj_msg_close(msg, hdr, err);
    });
}

// The caller holds the instance's lock and must not use the snapshot afterwards. The notification
// goes first because it reads the snapshot's id, and the struct is freed last because the
// destructor call still reads it.
void snapshot_delete(devlink_region* region, devlink_snapshot* snapshot)
{
    region_notify(region, snapshot, DL_CMD_REGION_DEL);
    region->cur_snapshots--;
    list_unlink(&snapshot->list);
    snapshot->destructor(snapshot->data);
    kfree(snapshot);
}

// The chunks of [*offset, end) that fit, each nest with its data and address; the first
// failure stops the walk. Returns the number of chunks added.
int put_chunks(skbuff* skb, const devlink_snapshot* snapshot, u64* offset, u64 end, int* err)
{
    int added = 0;
    while (*offset < end) {
        // The last chunk takes what is left: 600 bytes from offset 0 give chunks of 256, 256 and
        // 88 bytes at addresses 0, 256 and 512.
        const u64 len = end - *offset < REGION_CHUNK_SIZE ? end - *offset : REGION_CHUNK_SIZE;
        nla_header* chunk = nla_nest_open_unmarked(skb, DL_ATTR_REGION_CHUNK);
        if (!chunk) {
            *err = -EINVAL;
            break;
        }
        if (nla_put(skb, DL_ATTR_REGION_CHUNK_DATA, int(len), snapshot->data + *offset) ||
            nla_put_64bit(skb, DL_ATTR_REGION_CHUNK_ADDR, 8, offset, DL_ATTR_PAD)) {
            // Dropping the half-written nest keeps the chunks before it usable. *offset has not
            // moved yet, so a later pass can begin with this same chunk.
            nla_nest_drop(skb, chunk);
            *err = -EMSGSIZE;
            break;
        }
        nla_nest_close(skb, chunk);
        *offset += len;
        added++;
    }
    return added;
}

// The offset at which the next pass goes on, kept in the callback between passes. It is copied as
// bytes, so the u64 need not match the element type of args.
u64 saved_offset(const nl_callback* cb)
{
    u64 v;
    memcpy(&v, cb->args, sizeof(v));
    return v;
}

void save_offset(nl_callback* cb, u64 v) { memcpy(cb->args, &v, sizeof(v)); }

// One pass of the read dump: a single message with as many chunks as fit. A positive return, the
// length of the buffer, asks for another pass; 0 ends the dump and a negative value fails it.
int region_read_pass(skbuff* skb, nl_callback* cb, devlink* dl, nla_header** attrs)
{
    if (!attrs[DL_ATTR_REGION_NAME] || !attrs[DL_ATTR_REGION_SNAPSHOT_ID])
        return -EINVAL;
    devlink_region* region = find_region(dl, attrs[DL_ATTR_REGION_NAME]);
    if (!region)
        return -EINVAL;
    u64 start = saved_offset(cb);
    // Earlier passes have reached the region's end. A region of size 0 ends here at once.
    if (start >= region->size)
        return 0;
    void* hdr = devlink_nl_msg_start(skb, dl, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI,
                                      DL_CMD_REGION_READ);
    if (!hdr)
        return -EMSGSIZE;
    nla_header* chunks = nullptr;
    if (nla_put_text(skb, DL_ATTR_REGION_NAME, region->name) || !(chunks = nla_nest_open_unmarked(skb, DL_ATTR_REGION_CHUNKS))) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    // The whole region is read unless both address and length are given; one of them alone is
    // ignored.
    u64 end = region->size;
    if (attrs[DL_ATTR_REGION_CHUNK_ADDR] && attrs[DL_ATTR_REGION_CHUNK_LEN]) {
        const u64 addr = nla_read_u64(attrs[DL_ATTR_REGION_CHUNK_ADDR]);
        const u64 len = nla_read_u64(attrs[DL_ATTR_REGION_CHUNK_LEN]);
        // Only the first pass takes the requested address. A pass saves its offset only after
        // adding at least one chunk, and a chunk has at least one byte, so a saved offset is not
        // 0.
        if (!start)
            start = addr;
        // Clamped to the region without forming addr + len, which a request can make wrap.
        if (addr < region->size && len < region->size - addr)
            end = addr + len;
        // The requested range is empty or finished. With size 1000, address 900 and length 50, end
        // is 950 and the pass that resumes at 950 stops here. With length 200, end stays at 1000.
        if (start == end) {
            genlmsg_cancel(skb, hdr);
            return 0;
        }
    }
    // Looked up anew in each pass: the lock is released between passes, so the snapshot may have
    // been deleted meanwhile, and the dump then fails with -EINVAL.
    devlink_snapshot* snapshot = find_snapshot(region, nla_read_u32(attrs[DL_ATTR_REGION_SNAPSHOT_ID]));
    int err = 0;
    int added = 0;
    // An address larger than the region leaves end at the region's size, so start > end; the
    // request is refused before put_chunks could read outside the data.
    if (!snapshot)
        err = -EINVAL;
    else if (start > end)
        err = -EINVAL;
    else
        added = put_chunks(skb, snapshot, &start, end, &err);
    // The error counts only if no chunk was added. Otherwise the message goes out with what it
    // has, and the next pass goes on from the saved offset.
    if (!added) {
        genlmsg_cancel(skb, hdr);
        return err;
    }
    save_offset(cb, start);
    nla_nest_close(skb, chunks);
    genlmsg_end(skb, hdr);
    return int(skb->len);
}

}  // namespace

// The name is kept by pointer, so the string must live as long as the region. Failures come back
// as an ERR_PTR, not as nullptr.
devlink_region* devlink_region_create(devlink* dl, const char* name, u32 max_snapshots, u64 size)
{
    mutex_guard g(&dl->lock);
    if (find_region(dl, name))
        return ERR_PTR<devlink_region>(-EEXIST);
    auto* region = static_cast<devlink_region*>(kzalloc(sizeof(devlink_region), GFP_KERNEL));
    if (!region)
        return ERR_PTR<devlink_region>(-ENOMEM);
    region->dl = dl;
    region->name = name;
    region->max_snapshots = max_snapshots;
    region->size = size;
    list_init(&region->snapshot_list);
    list_push_back(&region->list, &dl->region_list);
    region_notify(region, nullptr, DL_CMD_REGION_NEW);
    return region;
}

// Deletes the remaining snapshots first, each with its own notification and destructor call, and
// announces the region's own end while its name and size can still be read.
void devlink_region_destroy(devlink_region* region)
{
    devlink* dl = region->dl;
    mutex_guard g(&dl->lock);
    for (devlink_snapshot* s : list_entries_safe(&region->snapshot_list, &devlink_snapshot::list))
        snapshot_delete(region, s);
    list_unlink(&region->list);
    region_notify(region, nullptr, DL_CMD_REGION_DEL);
    kfree(region);
}

// Returns the counter after raising it: from 4 it gives 5. The id is not reserved in any region;
// devlink_region_snapshot_create checks for a duplicate there.
u32 devlink_region_shapshot_id_get(devlink* dl)
{
    mutex_guard g(&dl->lock);
    return ++dl->snapshot_id;
}

// All refusals come before the data is stored, so the destructor is not called for a failed
// creation.
int devlink_region_snapshot_create(devlink_region* region, u8* data, u32 snapshot_id,
                                   devlink_snapshot_free_fn destructor)
{
    mutex_guard g(&region->dl->lock);
    if (region->cur_snapshots == region->max_snapshots)
        return -ENOMEM;
    if (find_snapshot(region, snapshot_id))
        return -EEXIST;
    auto* snapshot = static_cast<devlink_snapshot*>(kzalloc(sizeof(devlink_snapshot), GFP_KERNEL));
    if (!snapshot)
        return -ENOMEM;
    snapshot->region = region;
    snapshot->destructor = destructor;
    snapshot->data = data;
    snapshot->id = snapshot_id;
    list_push_back(&snapshot->list, &region->snapshot_list);
    region->cur_snapshots++;
    region_notify(region, snapshot, DL_CMD_REGION_NEW);
    return 0;
}

int devlink_nl_cmd_region_get_doit(skbuff*, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!info->attrs[DL_ATTR_REGION_NAME])
        return -EINVAL;
    devlink_region* region = find_region(dl, info->attrs[DL_ATTR_REGION_NAME]);
    if (!region)
        return -EINVAL;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return region_fill(msg, dl, region, portid, seq, 0);
    });
}

int devlink_nl_cmd_region_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        mutex_guard g(&dl->lock);
        for (devlink_region* r : list_entries(&dl->region_list, &devlink_region::list)) {
            if (!cur.take())
                continue;
            int err = region_fill(skb, dl, r, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI);
            if (err) {
                // The region did not fit; giving it back to the cursor makes it the first one of
                // the next pass.
                cur.undo();
                return err;
            }
        }
        return 0;
    });
}

// Takes no guard of its own, so the instance's lock must already be held. The id is searched only
// within the named region, and deletion takes the same steps as in devlink_region_destroy.
int devlink_nl_cmd_region_del(skbuff*, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    nla_header** attrs = info->attrs;
    if (!attrs[DL_ATTR_REGION_NAME] || !attrs[DL_ATTR_REGION_SNAPSHOT_ID])
        return -EINVAL;
    devlink_region* region = find_region(dl, attrs[DL_ATTR_REGION_NAME]);
    if (!region)
        return -EINVAL;
    devlink_snapshot* snapshot = find_snapshot(region, nla_read_u32(attrs[DL_ATTR_REGION_SNAPSHOT_ID]));
    if (!snapshot)
        return -EINVAL;
    snapshot_delete(region, snapshot);
    return 0;
}

int devlink_nl_cmd_region_read_dumpit(skbuff* skb, nl_callback* cb)
{
    nla_header** attrs = genl_family_attrbuf(&devlink_nl_family);
    int err = devlink_nl_dump_parse(cb, attrs);
    if (err)
        return err;
    devlink* dl;
    {
        mutex_guard g(&devlink_mutex);
        dl = devlink_get_from_attrs(sock_net(cb->skb->sk), attrs);
        if (IS_ERR(dl))
            return int(PTR_ERR(dl));
        // Taken before the end of the block releases devlink_mutex, so there is no gap between
        // finding the instance and locking it. This fixes the lock order: devlink_mutex first,
        // then the instance's lock.
        mutex_lock(&dl->lock);
    }
    err = region_read_pass(skb, cb, dl, attrs);
    mutex_unlock(&dl->lock);
    return err;
}

}  // namespace varnu
