// Devlink parameters: typed values a driver declares on an instance or on one of its ports,
// read and set in three configuration modes. Run-time and permanent values belong to the
// driver and are read through its get; driverinit values are kept here, in the item, until
// the driver reads them back when it next initialises (after a reload).
//
// Locking: registration, removal and the commands run under the instance's lock (the
// commands with devlink_mutex as well); publishing, the driverinit calls and change reports
// are made by the driver from contexts that already hold what it needs, and take nothing.
#include "objects.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The name and type a driver must use when it declares a parameter as generic; check_param
// compares against it.
struct generic_param {
    const char* name;
    u32 type;
};

// The row position is the parameter's id, since check_param indexes the table with p->id. A new
// row must go at the place of its DL_PARAM_ID constant.
constexpr generic_param generic_params[] = {
    {"internal_error_reset", DL_PARAM_TYPE_BOOL},
    {"max_macs", DL_PARAM_TYPE_U32},
    {"enable_sriov", DL_PARAM_TYPE_BOOL},
    {"region_snapshot_enable", DL_PARAM_TYPE_BOOL},
    {"ignore_ari", DL_PARAM_TYPE_BOOL},
    {"msix_vec_per_pf_max", DL_PARAM_TYPE_U32},
    {"msix_vec_per_pf_min", DL_PARAM_TYPE_U32},
    {"fw_load_policy", DL_PARAM_TYPE_U8},
    {"reset_dev_on_drv_probe", DL_PARAM_TYPE_U8},
};
// Ties the table's length to the last generic id, which keeps the lookup by id in bounds. It
// checks the length alone: two swapped rows would still compile and make drivers fail with
// -ENOENT.
static_assert(sizeof(generic_params) / sizeof(generic_params[0]) == DL_PARAM_ID_GENERIC_LAST + 1);

// A parameter's type as the netlink attribute type its value is carried in, and back.
struct type_map {
    u32 type;
    u8 nla_type;
};
// One table serves both directions, so the type reported to user space is the one a set request
// has to send back. A number without a row, such as 4, is rejected with -EINVAL by
// param_type_of_nla.
constexpr type_map type_maps[] = {
    {DL_PARAM_TYPE_U8, 1},
    {DL_PARAM_TYPE_U16, 2},
    {DL_PARAM_TYPE_U32, 3},
    {DL_PARAM_TYPE_STRING, 5},
    {DL_PARAM_TYPE_BOOL, 6},
};

// Gives 0 for a type without a row. Registration does not stop such a type for a driver's own
// parameter; put_value then answers -EINVAL once there is a value to write.
u8 nla_type_of_param(u32 type)
{
    for (const type_map& m : type_maps)
        if (m.type == type)
            return m.nla_type;
    return 0;
}

// On failure *type is left unwritten, so callers must test the result before they read it.
int param_type_of_nla(u8 nla_type, u32* type)
{
    for (const type_map& m : type_maps)
        if (m.nla_type == nla_type) {
            *type = m.type;
            return 0;
        }
    return -EINVAL;
}

// The range test comes first because mode can be a raw byte from a request, and it keeps an
// out-of-range mode from being turned into a bit.
bool supports(const devlink_param* p, u8 mode) { return mode < DL_PARAM_MODE_COUNT && (p->supported_modes & dl_param_mode_bit(mode)); }

// Where the parameters of a command live: the instance's list or a port's.
struct param_owner {
    devlink* dl;
    devlink_port* port;  // null for device parameters
    list_head* list;
    u8 new_cmd;
    u8 del_cmd;
};

// The two overloads let the code below serve instances and ports alike: it takes the list, the
// commands and the optional port from the returned value. That value holds plain pointers, so it
// must not outlive the instance or port.
param_owner owner_of(devlink* dl)
{
    return {dl, nullptr, &dl->param_list, DL_CMD_PARAM_NEW, DL_CMD_PARAM_DEL};
}

param_owner owner_of(devlink_port* port)
{
    return {port->dl, port, &port->param_list, DL_CMD_PORT_PARAM_NEW, DL_CMD_PORT_PARAM_DEL};
}

devlink_param_item* find_by_name(list_head* list, const char* name)
{
    for (devlink_param_item* item : list_entries(list, &devlink_param_item::list))
        if (!strcmp(item->param->name, name))
            return item;
    return nullptr;
}

// Same search for a name that arrives as a netlink attribute, whose payload need not end in a NUL;
// nla_strcmp takes the attribute's length into account.
devlink_param_item* find_by_name(list_head* list, const nla_header* name)
{
    for (devlink_param_item* item : list_entries(list, &devlink_param_item::list))
        if (!nla_strcmp(name, item->param->name))
            return item;
    return nullptr;
}

devlink_param_item* find_by_id(list_head* list, u32 id)
{
    for (devlink_param_item* item : list_entries(list, &devlink_param_item::list))
        if (item->param->id == id)
            return item;
    return nullptr;
}

// The values a message carries, per mode; `present` marks the modes that have one.
struct param_values {
    // An entry means something only where present is true for the same mode; collect_values leaves
    // the others zeroed.
    devlink_param_value val[DL_PARAM_MODE_COUNT];
    bool present[DL_PARAM_MODE_COUNT];
};

// Gathers the values before a message is begun, asking the driver for those it owns. A supported
// mode can be left out quietly (not published, or a port's) or make the whole parameter fail (no
// driverinit value yet, no get, an error from get).
int collect_values(const param_owner& o, devlink_param_item* item, param_values* out)
{
    const devlink_param* p = item->param;
    *out = {};
    for (u8 mode = 0; mode < DL_PARAM_MODE_COUNT; mode++) {
        if (!supports(p, mode))
            continue;
        if (mode == DL_PARAM_MODE_DRIVERINIT) {
            // One missing driverinit value refuses the whole parameter, even if its other modes
            // could be read. A get command returns this error, while dump_list passes over the
            // parameter.
            if (!item->driverinit_valid)
                return -EOPNOTSUPP;
            out->val[mode] = item->driverinit_value;
        } else {
            // Port parameters are never published: they carry driverinit values alone.
            if (o.port || !item->published)
                continue;
            if (!p->get)
                return -EOPNOTSUPP;
            // The context starts zeroed, so a get that fills only part of the value leaves zeros
            // and not stack bytes in the message.
            devlink_param_ctx ctx = {};
            ctx.mode = mode;
            int err = p->get(o.dl, p->id, &ctx);
            if (err)
                return err;
            out->val[mode] = ctx.val;
        }
        // Reached only when a value was stored for this mode; the paths that leave a mode out
        // continue before it.
        out->present[mode] = true;
    }
    return 0;
}

int put_value(skbuff* skb, u32 type, const devlink_param_value& v)
{
    switch (type) {
    case DL_PARAM_TYPE_U8:
        return nla_put_byte(skb, DL_ATTR_PARAM_VALUE_DATA, v.as_u8);
    case DL_PARAM_TYPE_U16:
        return nla_put_half(skb, DL_ATTR_PARAM_VALUE_DATA, v.as_u16);
    case DL_PARAM_TYPE_U32:
        return nla_put_word(skb, DL_ATTR_PARAM_VALUE_DATA, v.as_u32);
    case DL_PARAM_TYPE_STRING: {
        // A driver's string that fills the whole value has no NUL: refuse it rather than
        // read past the value.
        size_t len = strnlen(v.as_str, sizeof(v.as_str));
        if (len == sizeof(v.as_str))
            return -EINVAL;
        // The length includes the NUL: "abc" is sent as 4 bytes. value_from_request insists on the
        // same terminator.
        return nla_put(skb, DL_ATTR_PARAM_VALUE_DATA, int(len + 1), v.as_str);
    }
    case DL_PARAM_TYPE_BOOL:
        // A boolean is carried by presence: true adds an empty attribute, false adds none. The
        // mode attribute is still written, so a reader can tell false from a mode without a value.
        return v.as_bool ? nla_put_empty(skb, DL_ATTR_PARAM_VALUE_DATA) : 0;
    default:
        return -EINVAL;
    }
}

// Writes the optional port index, then a PARAM nest holding name, generic mark, type and a list
// with one VALUE nest per present mode. Error paths leave the nests open, which is fine because
// param_fill cancels the whole message.
int put_param(skbuff* skb, const param_owner& o, devlink_param_item* item, const param_values& values)
{
    const devlink_param* p = item->param;
    if (o.port && nla_put_word(skb, DL_ATTR_PORT_INDEX, o.port->index))
        return -EMSGSIZE;
    nla_header* nest = nla_nest_open_unmarked(skb, DL_ATTR_PARAM);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_text(skb, DL_ATTR_PARAM_NAME, p->name) || (p->generic && nla_put_empty(skb, DL_ATTR_PARAM_GENERIC)) ||
        nla_put_byte(skb, DL_ATTR_PARAM_TYPE, nla_type_of_param(p->type)))
        return -EMSGSIZE;
    // The list is opened even if no mode has a value, so an unpublished run-time parameter is
    // still announced with an empty list.
    nla_header* list = nla_nest_open_unmarked(skb, DL_ATTR_PARAM_VALUES);
    if (!list)
        return -EMSGSIZE;
    for (u8 mode = 0; mode < DL_PARAM_MODE_COUNT; mode++) {
        if (!values.present[mode])
            continue;
        nla_header* v = nla_nest_open_unmarked(skb, DL_ATTR_PARAM_VALUE);
        if (!v || nla_put_byte(skb, DL_ATTR_PARAM_VALUE_MODE, mode))
            return -EMSGSIZE;
        int err = put_value(skb, p->type, values.val[mode]);
        // The code is passed on as it is, so a bad value (-EINVAL) stays distinct from a full
        // buffer (-EMSGSIZE).
        if (err)
            return err;
        nla_nest_close(skb, v);
    }
    nla_nest_close(skb, list);
    nla_nest_close(skb, nest);
    return 0;
}

int param_fill(skbuff* skb, const param_owner& o, devlink_param_item* item, u8 cmd, u32 portid, u32 seq, int flags)
{
    param_values values;
    // Done before the header is written: if a value cannot be had, the buffer is untouched and
    // there is nothing to cancel.
    int err = collect_values(o, item, &values);
    if (err)
        return err;
    void* hdr = devlink_nl_msg_start(skb, o.dl, portid, seq, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    return devlink_obj_msg_close(skb, hdr, put_param(skb, o, item, values));
}

// Builds a message that answers no request, hence port id, sequence and flags of 0. The result of
// the notification is not reported, so a parameter whose values cannot be collected does not make
// the caller fail.
void param_notify(const param_owner& o, devlink_param_item* item, u8 cmd)
{
    devlink_nl_notify_with(o.dl, [&](skbuff* msg) { return param_fill(msg, o, item, cmd, 0, 0, 0); });
}

// Keeps the generic and driver-defined parameters apart: generic ones need an id from the table
// and the name of that row, the others an id above DL_PARAM_ID_GENERIC_LAST and a name the table
// does not have.
int check_param(const devlink_param* p)
{
    if (!p->name || !p->supported_modes)
        return -EINVAL;
    if (p->generic) {
        // Must precede the name test, which uses the id as an index.
        if (p->id > DL_PARAM_ID_GENERIC_LAST)
            return -EINVAL;
        if (strcmp(p->name, generic_params[p->id].name))
            return -ENOENT;
        // A wrong type only warns; the parameter is registered with the driver's type.
        WARN_ON(p->type != generic_params[p->id].type);
    } else {
        if (p->id <= DL_PARAM_ID_GENERIC_LAST)
            return -EINVAL;
        for (const generic_param& g : generic_params)
            if (!strcmp(p->name, g.name))
                return -EEXIST;
    }
    return 0;
}

// The message is built from the item and its parameter, so it has to go out before the item is
// unlinked and freed. The caller holds the instance's lock.
void remove_item(const param_owner& o, devlink_param_item* item)
{
    param_notify(o, item, o.del_cmd);
    list_unlink(&item->list);
    kfree(item);
}

// Adds all the parameters or none. Names must be unique within the owner's list, and a repeat
// inside params itself is caught too, since earlier entries are already linked when the later one
// is tested.
int params_register(const param_owner& o, const devlink_param* params, size_t count)
{
    mutex_guard g(&o.dl->lock);
    size_t i = 0;
    int err = 0;
    for (; i < count; i++) {
        const devlink_param* p = &params[i];
        err = check_param(p);
        if (!err && find_by_name(o.list, p->name))
            err = -EEXIST;
        if (err)
            break;
        // A parameter with driverinit as its sole mode is served from the item, so callbacks would
        // not be used; any other needs both. A mismatch only warns.
        if (p->supported_modes == dl_param_mode_bit(DL_PARAM_MODE_DRIVERINIT))
            WARN_ON(p->get || p->set);
        else
            WARN_ON(!p->get || !p->set);
        // Zeroed memory is what makes a new item start unpublished and without a driverinit value.
        auto* item = static_cast<devlink_param_item*>(kzalloc(sizeof(devlink_param_item), GFP_KERNEL));
        if (!item) {
            err = -ENOMEM;
            break;
        }
        // The item points at the driver's array and does not copy it, so params must stay valid
        // until it is unregistered.
        item->param = p;
        list_push_back(&item->list, o.list);
        param_notify(o, item, o.new_cmd);
    }
    if (!err)
        return 0;
    // Undo this call's registrations, last first.
    while (i-- > 0) {
        // Here i is the index that failed, and i-- steps below it first. If entries 0 and 1 were
        // added and 2 failed, 1 is removed, then 0; entry 2 is left alone, as its name may belong
        // to an earlier registration.
        devlink_param_item* item = find_by_name(o.list, params[i].name);
        if (item)
            remove_item(o, item);
    }
    return err;
}

void params_unregister(const param_owner& o, const devlink_param* params, size_t count)
{
    mutex_guard g(&o.dl->lock);
    for (size_t i = 0; i < count; i++) {
        devlink_param_item* item = find_by_name(o.list, params[i].name);
        // A name that is not in the list warns and is passed over, so the rest of the array is
        // still removed.
        if (WARN_ON(!item))
            continue;
        remove_item(o, item);
    }
}

int driverinit_get(const param_owner& o, u32 id, devlink_param_value* val)
{
    // A stored value only takes effect when the driver initialises again, so an instance lacking
    // either reload operation is refused here.
    if (!o.dl->ops->unload_for_reload || !o.dl->ops->load_after_reload)
        return -EOPNOTSUPP;
    devlink_param_item* item = find_by_id(o.list, id);
    if (!item)
        return -EINVAL;
    if (!item->driverinit_valid || !supports(item->param, DL_PARAM_MODE_DRIVERINIT))
        return -EOPNOTSUPP;
    // The string copy stops at the NUL, so bytes of val->as_str beyond it may keep their old
    // content; the other types replace the whole value.
    if (item->param->type == DL_PARAM_TYPE_STRING)
        (void)strscpy(val->as_str, item->driverinit_value.as_str, sizeof(val->as_str));
    else
        *val = item->driverinit_value;
    return 0;
}

void store_driverinit(devlink_param_item* item, const devlink_param_value& val)
{
    // The copy is cut to fit and always terminated, so put_value finds a NUL in a string kept
    // here.
    if (item->param->type == DL_PARAM_TYPE_STRING)
        (void)strscpy(item->driverinit_value.as_str, val.as_str, sizeof(item->driverinit_value.as_str));
    else
        item->driverinit_value = val;
    item->driverinit_valid = true;
}

// Lets the driver supply the value, usually its default, without the validate callback that a
// user's request goes through. Until this or a set request has run, the parameter cannot be
// reported.
int driverinit_set(const param_owner& o, u32 id, const devlink_param_value& val)
{
    devlink_param_item* item = find_by_id(o.list, id);
    if (!item)
        return -EINVAL;
    if (!supports(item->param, DL_PARAM_MODE_DRIVERINIT))
        return -EOPNOTSUPP;
    store_driverinit(item, val);
    param_notify(o, item, o.new_cmd);
    return 0;
}

// For a value the driver changed by itself: nothing is passed in, and param_notify reads the
// current values afresh.
void value_changed(const param_owner& o, u32 id)
{
    devlink_param_item* item = find_by_id(o.list, id);
    if (WARN_ON(!item))
        return;
    param_notify(o, item, o.new_cmd);
}

// The value of a set request, checked against the parameter's type.
int value_from_request(const devlink_param* p, nla_header** attrs, devlink_param_value* val)
{
    const nla_header* data = attrs[DL_ATTR_PARAM_VALUE_DATA];
    *val = {};
    if (p->type == DL_PARAM_TYPE_BOOL) {
        // A missing attribute means false here, the form put_value writes, so booleans are handled
        // before missing data is refused.
        val->as_bool = data != nullptr;
        return 0;
    }
    if (!data)
        return -EINVAL;
    const int len = nla_payload_len(data);
    switch (p->type) {
    case DL_PARAM_TYPE_U8:
        // The length must match exactly, so a 4-byte number sent for a U8 parameter is refused and
        // not cut down.
        if (len != 1)
            return -EINVAL;
        val->as_u8 = nla_read_u8(data);
        return 0;
    case DL_PARAM_TYPE_U16:
        if (len != 2)
            return -EINVAL;
        val->as_u16 = nla_read_u16(data);
        return 0;
    case DL_PARAM_TYPE_U32:
        if (len != 4)
            return -EINVAL;
        val->as_u32 = nla_read_u32(data);
        return 0;
    case DL_PARAM_TYPE_STRING: {
        const char* s = static_cast<const char*>(nla_payload(data));
        // The search is bounded by the payload. With n equal to len there is no NUL, which also
        // covers an empty payload; otherwise the text must fit the value with its NUL. "abc" with
        // its NUL has len 4 and n 3, and 4 bytes are copied.
        const size_t n = strnlen(s, size_t(len));
        if (n == size_t(len) || n >= sizeof(val->as_str))
            return -EINVAL;
        memcpy(val->as_str, s, n + 1);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Looks up the parameter, checks type, value, the driver's validate and the mode in that order,
// and only then changes anything. A failure at any step leaves the stored value alone and sends no
// notification.
int param_set(const param_owner& o, genl_request_info* info)
{
    nla_header** attrs = info->attrs;
    if (!attrs[DL_ATTR_PARAM_NAME])
        return -EINVAL;
    devlink_param_item* item = find_by_name(o.list, attrs[DL_ATTR_PARAM_NAME]);
    if (!item)
        return -EINVAL;
    const devlink_param* p = item->param;
    u32 type;
    // The order matters: the attribute must exist before it is read, and type is compared only
    // after the conversion has filled it.
    if (!attrs[DL_ATTR_PARAM_TYPE] || param_type_of_nla(nla_read_u8(attrs[DL_ATTR_PARAM_TYPE]), &type) || type != p->type)
        return -EINVAL;
    devlink_param_value val;
    int err = value_from_request(p, attrs, &val);
    if (err)
        return err;
    if (p->validate) {
        err = p->validate(o.dl, p->id, val, info->extack);
        if (err)
            return err;
    }
    if (!attrs[DL_ATTR_PARAM_VALUE_MODE])
        return -EINVAL;
    const u8 mode = nla_read_u8(attrs[DL_ATTR_PARAM_VALUE_MODE]);
    // Rejects unsupported modes as well as mode bytes beyond the known range.
    if (!supports(p, mode))
        return -EOPNOTSUPP;
    if (mode == DL_PARAM_MODE_DRIVERINIT) {
        // The driver's set is not called: the value waits in the item until the driver fetches it
        // with its driverinit get.
        store_driverinit(item, val);
    } else {
        if (!p->set)
            return -EOPNOTSUPP;
        devlink_param_ctx ctx = {};
        ctx.val = val;
        ctx.mode = mode;
        err = p->set(o.dl, p->id, &ctx);
        if (err)
            return err;
    }
    param_notify(o, item, o.new_cmd);
    return 0;
}

int param_get(const param_owner& o, genl_request_info* info, u8 cmd)
{
    if (!info->attrs[DL_ATTR_PARAM_NAME])
        return -EINVAL;
    devlink_param_item* item = find_by_name(o.list, info->attrs[DL_ATTR_PARAM_NAME]);
    if (!item)
        return -EINVAL;
    // The item is used after the lookup, so the lock that keeps it in the list must be held until
    // the reply is built.
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return param_fill(msg, o, item, cmd, portid, seq, 0);
    });
}

// One dump step over a parameter list: messages that cannot be built for lack of a value
// are passed over, any other error stops the pass.
int dump_list(skbuff* skb, nl_callback* cb, const param_owner& o, u8 cmd, devlink_dump_cursor& cur)
{
    for (devlink_param_item* item : list_entries(o.list, &devlink_param_item::list)) {
        // False means an earlier pass already dealt with this item.
        if (!cur.take())
            continue;
        int err = param_fill(skb, o, item, cmd, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI);
        if (err && err != -EOPNOTSUPP) {
            // The item was not delivered, so its position is given back and the next pass starts
            // with it.
            cur.undo();
            return err;
        }
    }
    return 0;
}

}  // namespace

int devlink_params_register(devlink* dl, const devlink_param* params, size_t count)
{
    return params_register(owner_of(dl), params, count);
}

void devlink_params_unregister(devlink* dl, const devlink_param* params, size_t count)
{
    params_unregister(owner_of(dl), params, count);
}

int devlink_port_params_register(devlink_port* port, const devlink_param* params, size_t count)
{
    return params_register(owner_of(port), params, count);
}

void devlink_port_params_unregister(devlink_port* port, const devlink_param* params, size_t count)
{
    params_unregister(owner_of(port), params, count);
}

void devlink_params_publish(devlink* dl)
{
    const param_owner o = owner_of(dl);
    for (devlink_param_item* item : list_entries(&dl->param_list, &devlink_param_item::list)) {
        if (item->published)
            continue;
        // Set before the notification, because collect_values leaves run-time and permanent values
        // out while the flag is clear. An item that is already published is skipped, so a repeated
        // call announces only newer ones.
        item->published = true;
        param_notify(o, item, DL_CMD_PARAM_NEW);
    }
}

void devlink_params_unpublish(devlink* dl)
{
    const param_owner o = owner_of(dl);
    for (devlink_param_item* item : list_entries(&dl->param_list, &devlink_param_item::list)) {
        if (!item->published)
            continue;
        // Cleared first, so the removal message no longer calls the driver's get; a driverinit
        // value still appears in it. The item stays registered and can be published again.
        item->published = false;
        param_notify(o, item, DL_CMD_PARAM_DEL);
    }
}

int devlink_param_driverinit_value_get(devlink* dl, u32 id, devlink_param_value* val)
{
    return driverinit_get(owner_of(dl), id, val);
}

int devlink_param_driverinit_value_set(devlink* dl, u32 id, devlink_param_value val)
{
    return driverinit_set(owner_of(dl), id, val);
}

int devlink_port_param_driverinit_value_get(devlink_port* port, u32 id, devlink_param_value* val)
{
    return driverinit_get(owner_of(port), id, val);
}

int devlink_port_param_driverinit_value_set(devlink_port* port, u32 id, devlink_param_value val)
{
    return driverinit_set(owner_of(port), id, val);
}

void devlink_param_value_changed(devlink* dl, u32 id) { value_changed(owner_of(dl), id); }

void devlink_port_param_value_changed(devlink_port* port, u32 id) { value_changed(owner_of(port), id); }

void devlink_param_value_str_fill(devlink_param_value* dst, const char* src)
{
    // Text that does not fit with its NUL warns and is then cut to size.
    WARN_ON(strlen(src) >= sizeof(dst->as_str));
    (void)strscpy(dst->as_str, src, sizeof(dst->as_str));
}

int devlink_nl_cmd_param_get_doit(skbuff*, genl_request_info* info)
{
    return param_get(owner_of(static_cast<devlink*>(info->user_ptr[0])), info, DL_CMD_PARAM_GET);
}

int devlink_nl_cmd_port_param_get_doit(skbuff*, genl_request_info* info)
{
    return param_get(owner_of(static_cast<devlink_port*>(info->user_ptr[0])), info, DL_CMD_PORT_PARAM_GET);
}

int devlink_nl_cmd_param_set_doit(skbuff*, genl_request_info* info)
{
    return param_set(owner_of(static_cast<devlink*>(info->user_ptr[0])), info);
}

int devlink_nl_cmd_port_param_set_doit(skbuff*, genl_request_info* info)
{
    return param_set(owner_of(static_cast<devlink_port*>(info->user_ptr[0])), info);
}

int devlink_nl_cmd_param_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        // Held while one instance's list is walked, so items cannot be unregistered under the
        // dump, and released before the next instance.
        mutex_guard g(&dl->lock);
        return dump_list(skb, cb, owner_of(dl), DL_CMD_PARAM_GET, cur);
    });
}

int devlink_nl_cmd_port_param_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        mutex_guard g(&dl->lock);
        for (devlink_port* port : list_entries(&dl->port_list, &devlink_port::list)) {
            // The same cursor runs through all the ports of the instance, so positions count
            // parameters across ports and do not restart at each one.
            int err = dump_list(skb, cb, owner_of(port), DL_CMD_PORT_PARAM_GET, cur);
            if (err)
                return err;
        }
        return 0;
    });
}

}  // namespace varnu
