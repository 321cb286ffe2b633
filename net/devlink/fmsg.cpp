// Formatted messages: the name/value trees that health reporters' dumps and diagnoses are
// built in. A message is a flat list of items, each one allocation sized for its value; the
// encoder writes them into one nest of a devlink message and reports how far it got, so that
// a tree larger than a message goes out in several, split between items.
#include <net/devlink_objects.h>
#include <net/netlink.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include <uapi/varnu/devlink.h>

namespace varnu {

namespace {

// One item at the end of the list; `value` may be null for the markers.
int fmsg_append(devlink_fmsg* fmsg, u32 attrtype, u8 value_type, const void* value, size_t len)
{
    // The length is checked before it is narrowed to the item's 16 bits: a 64 KiB string
    // would otherwise wrap to a short item without its NUL.
    if (len > DL_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    auto* item = static_cast<devlink_fmsg_item*>(kzalloc(sizeof(devlink_fmsg_item) + len, GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->attrtype = attrtype;
    item->value_type = value_type;
    item->len = u16(len);
    if (len)
        memcpy(item->value, value, len);
    list_push_back(&item->list, &fmsg->item_list);
    return 0;
}

int fmsg_marker(devlink_fmsg* fmsg, u32 attrtype) { return fmsg_append(fmsg, attrtype, 0, nullptr, 0); }

int fmsg_name(devlink_fmsg* fmsg, const char* name)
{
    return fmsg_append(fmsg, DL_ATTR_FMSG_NAME, DL_FMSG_STRING, name, strlen(name) + 1);
}

int fmsg_value(devlink_fmsg* fmsg, u8 value_type, const void* value, size_t len)
{
    return fmsg_append(fmsg, DL_ATTR_FMSG_VALUE, value_type, value, len);
}

// A pair: its start with the name, the value, its end; the first failure is returned.
template <typename Put>
int fmsg_pair(devlink_fmsg* fmsg, const char* name, Put put)
{
    int err = devlink_fmsg_pair_nest_start(fmsg, name);
    if (err)
        return err;
    err = put();
    if (err)
        return err;
    return devlink_fmsg_pair_nest_end(fmsg);
}

// The value attribute of a value item, after its type attribute.
int fmsg_put_value(skbuff* skb, const devlink_fmsg_item* item)
{
    int err = nla_put_byte(skb, DL_ATTR_FMSG_VALUE_TYPE, item->value_type);
    if (err)
        return err;
    switch (item->value_type) {
    case DL_FMSG_BOOL:
    case DL_FMSG_U8:
        return nla_put_byte(skb, DL_ATTR_FMSG_VALUE, item->value[0]);
    case DL_FMSG_U32: {
        u32 v;
        memcpy(&v, item->value, sizeof(v));
        return nla_put_word(skb, DL_ATTR_FMSG_VALUE, v);
    }
    case DL_FMSG_U64:
        return nla_put_64bit(skb, DL_ATTR_FMSG_VALUE, 8, item->value, DL_ATTR_PAD);
    case DL_FMSG_STRING:
    case DL_FMSG_BINARY:
        return nla_put(skb, DL_ATTR_FMSG_VALUE, item->len, item->value);
    default:
        return -EINVAL;
    }
}

// One item; a failure leaves the buffer as it was.
int fmsg_put_item(skbuff* skb, const devlink_fmsg_item* item)
{
    switch (item->attrtype) {
    case DL_ATTR_FMSG_OBJ_START:
    case DL_ATTR_FMSG_PAIR_START:
    case DL_ATTR_FMSG_ARR_START:
    case DL_ATTR_FMSG_NEST_END:
        return nla_put_empty(skb, int(item->attrtype));
    case DL_ATTR_FMSG_NAME:
        return nla_put(skb, DL_ATTR_FMSG_NAME, item->len, item->value);
    case DL_ATTR_FMSG_VALUE: {
        // The type and the data go in together or not at all.
        const unsigned mark = skb->len;
        int err = fmsg_put_value(skb, item);
        if (err)
            skb_trim(skb, mark);
        return err;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

int devlink_fmsg_obj_nest_start(devlink_fmsg* fmsg) { return fmsg_marker(fmsg, DL_ATTR_FMSG_OBJ_START); }

int devlink_fmsg_obj_nest_end(devlink_fmsg* fmsg) { return fmsg_marker(fmsg, DL_ATTR_FMSG_NEST_END); }

int devlink_fmsg_pair_nest_start(devlink_fmsg* fmsg, const char* name)
{
    // A name that cannot be kept leaves no dangling start behind.
    if (strlen(name) + 1 > DL_FMSG_MAX_SIZE)
        return -EMSGSIZE;
    int err = fmsg_marker(fmsg, DL_ATTR_FMSG_PAIR_START);
    return err ? err : fmsg_name(fmsg, name);
}

int devlink_fmsg_pair_nest_end(devlink_fmsg* fmsg) { return fmsg_marker(fmsg, DL_ATTR_FMSG_NEST_END); }

int devlink_fmsg_arr_pair_nest_start(devlink_fmsg* fmsg, const char* name)
{
    int err = devlink_fmsg_pair_nest_start(fmsg, name);
    return err ? err : fmsg_marker(fmsg, DL_ATTR_FMSG_ARR_START);
}

int devlink_fmsg_arr_pair_nest_end(devlink_fmsg* fmsg)
{
    int err = fmsg_marker(fmsg, DL_ATTR_FMSG_NEST_END);
    return err ? err : fmsg_marker(fmsg, DL_ATTR_FMSG_NEST_END);
}

int devlink_fmsg_bool_put(devlink_fmsg* fmsg, bool value)
{
    const u8 v = value ? 1 : 0;
    return fmsg_value(fmsg, DL_FMSG_BOOL, &v, 1);
}

int devlink_fmsg_u8_put(devlink_fmsg* fmsg, u8 value) { return fmsg_value(fmsg, DL_FMSG_U8, &value, 1); }

int devlink_fmsg_u32_put(devlink_fmsg* fmsg, u32 value)
{
    return fmsg_value(fmsg, DL_FMSG_U32, &value, sizeof(value));
}

int devlink_fmsg_u64_put(devlink_fmsg* fmsg, u64 value)
{
    return fmsg_value(fmsg, DL_FMSG_U64, &value, sizeof(value));
}

int devlink_fmsg_string_put(devlink_fmsg* fmsg, const char* value)
{
    return fmsg_value(fmsg, DL_FMSG_STRING, value, strlen(value) + 1);
}

int devlink_fmsg_binary_put(devlink_fmsg* fmsg, const void* value, u16 len)
{
    return fmsg_value(fmsg, DL_FMSG_BINARY, value, len);
}

int devlink_fmsg_bool_pair_put(devlink_fmsg* fmsg, const char* name, bool value)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_bool_put(fmsg, value); });
}

int devlink_fmsg_u8_pair_put(devlink_fmsg* fmsg, const char* name, u8 value)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_u8_put(fmsg, value); });
}

int devlink_fmsg_u32_pair_put(devlink_fmsg* fmsg, const char* name, u32 value)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_u32_put(fmsg, value); });
}

int devlink_fmsg_u64_pair_put(devlink_fmsg* fmsg, const char* name, u64 value)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_u64_put(fmsg, value); });
}

int devlink_fmsg_string_pair_put(devlink_fmsg* fmsg, const char* name, const char* value)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_string_put(fmsg, value); });
}

int devlink_fmsg_binary_pair_put(devlink_fmsg* fmsg, const char* name, const void* value, u16 len)
{
    return fmsg_pair(fmsg, name, [&] { return devlink_fmsg_binary_put(fmsg, value, len); });
}

devlink_fmsg* devlink_fmsg_alloc()
{
    auto* fmsg = static_cast<devlink_fmsg*>(kzalloc(sizeof(devlink_fmsg), GFP_KERNEL));
    if (fmsg)
        list_init(&fmsg->item_list);
    return fmsg;
}

void devlink_fmsg_free(devlink_fmsg* fmsg)
{
    if (!fmsg)
        return;
    for (devlink_fmsg_item* item : list_entries_safe(&fmsg->item_list, &devlink_fmsg_item::list)) {
        list_unlink(&item->list);
        kfree(item);
    }
    kfree(fmsg);
}

int devlink_fmsg_prepare_skb(const devlink_fmsg* fmsg, skbuff* skb, int* start)
{
    nla_header* nest = nla_nest_open_unmarked(skb, DL_ATTR_FMSG);
    if (!nest)
        return -EMSGSIZE;
    int index = 0;
    int err = 0;
    for (const devlink_fmsg_item* item : list_entries(&fmsg->item_list, &devlink_fmsg_item::list)) {
        if (index++ < *start)
            continue;
        err = fmsg_put_item(skb, item);
        if (err)
            break;
        *start = index;
    }
    // What was written stays: the next message resumes at *start.
    nla_nest_close(skb, nest);
    return err;
}

}  // namespace varnu
