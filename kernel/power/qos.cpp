// Power-management quality of service and frequency constraints.
//
// A constraint's list and effective value change with interrupts disabled, so that any
// context may read the value; the listeners are told afterwards, outside that section,
// because the chain is a blocking one. A request's timeout work is cancelled synchronously
// before every change to the request.
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/miscdevice.h>
#include <varnu/pm_qos.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// Combines competing numeric requests into one effective value per constraint, by taking the
// minimum, maximum or sum of a sorted list, and tells listeners when that value moves. The class
// requests (pm_qos_*) and the frequency entries (freq_qos_*) both end in qos_update_target(),
// which edits the list and stores the result in target_value; readers take the stored value
// without walking the list. A request is linked in through a node embedded in the caller's object,
// so it must be added before it is updated and removed before its memory goes away. User space
// reaches the CPU latency class through a misc device, where an open file is one request.
int pm_qos_dma_latency_minor = -1;

namespace {

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);

// The list head points at itself, which is an empty list, so requests can be added without a
// run-time init call. PM_QOS_MIN fits a latency bound: the strictest request, the smallest number,
// satisfies the others too.
qos_constraints cpu_dma_constraints = {
    {{&cpu_dma_constraints.list.node_list, &cpu_dma_constraints.list.node_list}},
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    PM_QOS_MIN,
    &cpu_dma_lat_notifier,
};

struct pm_qos_object {
    qos_constraints* constraints;
    const char* name;
};

pm_qos_object null_pm_qos = {nullptr, ""};
pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, "cpu_dma_latency"};
// Indexed by class number. Slot 0 has no constraints because class 0 in a request means "not
// added", so no real class may use it.
pm_qos_object* pm_qos_array[PM_QOS_NUM_CLASSES] = {&null_pm_qos, &cpu_dma_pm_qos};

// Recomputes the effective value from the list; the caller keeps interrupts masked so the list
// can't change meanwhile. The list is sorted by ascending prio, so minimum and maximum are read
// from its ends, and only a sum walks it. With requests 20 and 50: MIN gives 20, MAX 50, SUM 70.
s32 get_value(const qos_constraints* c)
{
    if (plist_head_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    case PM_QOS_SUM: {
        s32 total = 0;
        for (const plist_node* n : list_entries(&c->list.node_list, &plist_node::node_list))
            total += n->prio;
        return total;
    }
    default:
        BUG();
    }
}

// The class must be a valid index into pm_qos_array; class 0 yields nullptr, so callers check that
// a request is active first.
qos_constraints* class_constraints(int pm_qos_class)
{
    return pm_qos_array[pm_qos_class]->constraints;
}

void update_request(qos_request* req, s32 new_value)
{
    // An unchanged value skips the list work and the listeners.
    if (new_value != req->node.prio)
        qos_update_target(class_constraints(req->pm_qos_class), &req->node, PM_QOS_UPDATE_REQ,
                          new_value);
}

// Waits for a handler that is already running, so the caller must be able to sleep and must not be
// the timeout handler itself, which would wait for its own end.
void cancel_timeout(qos_request* req)
{
    cancel_delayed_work_sync(&req->work);
}

void timeout_work_fn(work_item* work)
{
    qos_request* req = container_of(to_delayed_work(work), &qos_request::work);
    // Goes to update_request() directly, because pm_qos_update_request() would cancel this very
    // work synchronously. The request stays on the list, at the default value, until it is
    // removed.
    update_request(req, class_constraints(req->pm_qos_class)->default_value);
}

}  // namespace

s32 pm_qos_read_value(const qos_constraints* c) { return c->target_value; }

// Applies one list change and returns 1 if the effective value moved, 0 if not. On a MIN list
// holding 20 and 50, updating 20 to 70 moves the value from 20 to 50: listeners get 50 and the
// result is 1. Updating 50 to 60 instead leaves 20 in force, so nobody is called and the result is
// 0.
int qos_update_target(qos_constraints* c, plist_node* node, pm_qos_req_action action, s32 value)
{
    s32 prev_value, curr_value;
    {
        irq_save_guard irq;
        prev_value = get_value(c);
        // PM_QOS_DEFAULT_VALUE is a marker, replaced here by the constraint's own default; the
        // marker itself never becomes a node's prio. A removal ignores the value.
        s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
        switch (action) {
        case PM_QOS_REMOVE_REQ:
            plist_remove_node(node, &c->list);
            break;
        case PM_QOS_UPDATE_REQ:
            // A changed value moves the node: out, re-initialised, back in at its place.
            plist_remove_node(node, &c->list);
            [[fallthrough]];
        case PM_QOS_ADD_REQ:
            plist_node_init(node, new_value);
            plist_insert_node(node, &c->list);
            break;
        }
        curr_value = get_value(c);
        // Stored before interrupts come back on, so a reader sees the value that matches the
        // finished list change, not the moment when an updated node is off the list.
        c->target_value = curr_value;
    }
    if (prev_value == curr_value)
        return 0;
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value),
                                     nullptr);
    return 1;
}

s32 pm_qos_request(int pm_qos_class)
{
    return pm_qos_read_value(class_constraints(pm_qos_class));
}

// Relies on the request being zeroed before its first add; pm_qos_remove_request() zeroes it
// again, so it can be reused.
bool pm_qos_request_active(const qos_request* req) { return req->pm_qos_class != 0; }

int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier)
{
    return blocking_notifier_chain_register(class_constraints(pm_qos_class)->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier)
{
    return blocking_notifier_chain_unregister(class_constraints(pm_qos_class)->notifiers,
                                              notifier);
}

void pm_qos_add_request(qos_request* req, int pm_qos_class, s32 value)
{
    if (!req)
        return;
    if (pm_qos_request_active(req)) {
        WARN(1, "pm_qos_add_request() called for already added request\n");
        return;
    }
    // The class is set first because the timeout handler finds its constraints through it.
    req->pm_qos_class = pm_qos_class;
    INIT_DELAYED_WORK(&req->work, timeout_work_fn);
    qos_update_target(class_constraints(pm_qos_class), &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(qos_request* req, s32 new_value)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_update_request() called for unknown object\n");
        return;
    }
    // Cancelled before the change, or an older timeout could fire afterwards and put the new value
    // back to the default.
    cancel_timeout(req);
    update_request(req, new_value);
}

void pm_qos_update_request_timeout(qos_request* req, s32 new_value, unsigned long timeout_us)
{
    if (!req)
        return;
    if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
        return;
    cancel_timeout(req);
    update_request(req, new_value);
    // Rounded up so that the request is not dropped early: 1500 us becomes 2 ms, and 1 us becomes
    // 1 ms.
    unsigned long ms = div_round_up(timeout_us, 1000ul);
    schedule_delayed_work(&req->work, __msecs_to_jiffies(unsigned(ms)));
}

void pm_qos_remove_request(qos_request* req)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, "pm_qos_remove_request() called for unknown object\n");
        return;
    }
    cancel_timeout(req);
    // The node leaves the list before the memset below, which would otherwise wipe links that its
    // neighbours still use.
    qos_update_target(class_constraints(req->pm_qos_class), &req->node, PM_QOS_REMOVE_REQ,
                      PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
}

// ---- the character device ----

int pm_qos_power_open(int minor, void** private_data)
{
    // Until the device is registered the stored minor is -1, which matches no device number, so
    // opens are refused.
    if (minor != pm_qos_dma_latency_minor)
        return -EPERM;
    // Zeroed memory is required: pm_qos_add_request() takes a nonzero class for a request already
    // added.
    auto* req = static_cast<qos_request*>(kzalloc(sizeof(qos_request), GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    pm_qos_add_request(req, PM_QOS_CPU_DMA_LATENCY, PM_QOS_DEFAULT_VALUE);
    *private_data = req;
    return 0;
}

// Closing the file withdraws its constraint, so a process must keep the device open for as long as
// it wants its value honoured. Removal comes before kfree() because the list node and the timeout
// work live inside the request.
int pm_qos_power_release(void* private_data)
{
    auto* req = static_cast<qos_request*>(private_data);
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

// Returns the effective value of the whole class, not the value this file asked for.
ssize_t pm_qos_power_read(void* private_data, char __user* buf, size_t count, s64* ppos)
{
    auto* req = static_cast<qos_request*>(private_data);
    if (!req || !pm_qos_request_active(req))
        return -EINVAL;
    s32 value;
    {
        irq_save_guard irq;
        value = pm_qos_read_value(class_constraints(req->pm_qos_class));
    }
    // The value's four bytes as they lie in memory, from the file position on.
    if (*ppos < 0)
        return -EINVAL;
    if (*ppos >= s64(sizeof(value)) || !count)
        return 0;
    // Limits the copy to what is left of the value: at position 1 with count 8, min(8, 4 - 1)
    // copies 3 bytes. The next read, at position 4, returns 0 as end of file.
    size_t n = min(count, sizeof(value) - size_t(*ppos));
    if (user_copy_out(buf, reinterpret_cast<const char*>(&value) + *ppos, n))
        return -EFAULT;
    *ppos += s64(n);
    return ssize_t(n);
}

ssize_t pm_qos_power_write(void* private_data, const char __user* buf, size_t count)
{
    s32 value;
    // The length alone selects the format: exactly four bytes are a raw s32 in native byte order,
    // any other length is hexadecimal text. The three characters "1f4" therefore set 500.
    if (count == sizeof(s32)) {
        if (user_copy_in(&value, buf, sizeof(s32)))
            return -EFAULT;
    } else {
        int ret = kstrtoint_from_user(buf, count, 16, &value);
        if (ret)
            return ret;
    }
    pm_qos_update_request(static_cast<qos_request*>(private_data), value);
    return ssize_t(count);
}

int pm_qos_debug_show(seq_file* s, int pm_qos_class)
{
    pm_qos_object* qos = (pm_qos_class >= 0 && pm_qos_class < PM_QOS_NUM_CLASSES)
                             ? pm_qos_array[pm_qos_class]
                             : nullptr;
    if (IS_ERR_OR_NULL(qos)) {
        pr_err("%s: bad qos param!\n", "pm_qos_debug_show");
        return -EINVAL;
    }
    qos_constraints* c = qos->constraints;
    // Class 0 passes the range check above and is turned away here, as its object has no
    // constraints.
    if (IS_ERR_OR_NULL(c)) {
        pr_err("%s: Bad constraints on qos?\n", "pm_qos_debug_show");
        return -EINVAL;
    }

    // Held to the end of the function, so the printed requests, the counts and the final value
    // describe the same state of the list.
    irq_save_guard irq;
    if (plist_head_empty(&c->list)) {
        seq_puts(s, "Empty!\n");
        return 0;
    }
    const char* type;
    switch (c->type) {
    case PM_QOS_MAX:
        type = "Maximum";
        break;
    case PM_QOS_MIN:
        type = "Minimum";
        break;
    case PM_QOS_SUM:
        type = "Sum";
        break;
    default:
        type = "Unknown";
        BUG();
    }
    int tot_reqs = 0, active_reqs = 0;
    for (const plist_node* n : list_entries(&c->list.node_list, &plist_node::node_list)) {
        // "Active" means only that the value differs from the default. With a default of 100,
        // requests of 20 and 100 print active=1 / total=2.
        bool is_default = n->prio == c->default_value;
        if (!is_default)
            active_reqs++;
        seq_printf(s, "%d: %d: %s\n", ++tot_reqs, n->prio, is_default ? "Default" : "Active");
    }
    seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type, get_value(c),
               active_reqs, tot_reqs);
    return 0;
}

namespace {

int pm_qos_power_file_open(inode* in, filp* file) { return pm_qos_power_open(int(iminor(in)), &file->private_data); }

ssize_t pm_qos_power_file_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return pm_qos_power_read(file->private_data, buf, count, ppos);
}

ssize_t pm_qos_power_file_write(filp* file, const char __user* buf, size_t count, s64*)
{
    return pm_qos_power_write(file->private_data, buf, count);
}

int pm_qos_power_file_release(inode*, filp* file) { return pm_qos_power_release(file->private_data); }

const file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_file_read,
    .write = pm_qos_power_file_write,
    .open = pm_qos_power_file_open,
    .release = pm_qos_power_file_release,
};

misc_device cpu_dma_latency_miscdev = {
    .minor = MISC_MINOR_AUTO,
    .name = "cpu_dma_latency",
    .file_ops = &pm_qos_power_fops,
    .link = list_head_init(cpu_dma_latency_miscdev.link),
};

// The debugfs file of a class: its number is the file's data.
int pm_qos_debug_file_show(seq_file* s, void*)
{
    // Undoes the cast made in pm_qos_power_init(): the pointer carries the class number itself and
    // is never dereferenced.
    return pm_qos_debug_show(s, int(reinterpret_cast<uintptr_t>(s->private_)));
}

int pm_qos_debug_open(inode* in, filp* file) { return single_open(file, pm_qos_debug_file_show, in->i_private); }

const file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_debug_open,
    .release = single_release,
};

// The character device and the debugfs file of the one class with a device.
int pm_qos_power_init()
{
    dentry* dir = debugfs_create_dir("pm_qos", nullptr);
    int ret = misc_register(&cpu_dma_latency_miscdev);
    if (ret < 0) {
        pr_err("%s: %s setup failed\n", "pm_qos_power_init", cpu_dma_pm_qos.name);
        return ret;
    }
    // The minor is chosen during registration, so it can be copied only now; pm_qos_power_open()
    // compares against it.
    pm_qos_dma_latency_minor = cpu_dma_latency_miscdev.minor;
    (void)debugfs_create_file(cpu_dma_pm_qos.name, 0444, dir,
                              reinterpret_cast<void*>(uintptr_t(PM_QOS_CPU_DMA_LATENCY)), &pm_qos_debug_fops);
    return 0;
}

}  // namespace

late_initcall(pm_qos_power_init);

// ---- frequency constraints ----

void freq_constraints_init(freq_qos_constraints* qos)
{
    qos_constraints* c = &qos->min_freq;
    plist_head_init(&c->list);
    c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    // The types look swapped but are not: of several lower limits the highest must win, so floors
    // of 800 and 1200 give 1200. For upper limits below, the lowest wins, so ceilings of 2000 and
    // 1500 give 1500. The two lists are aggregated independently.
    c->type = PM_QOS_MAX;
    // Points into the same object, so an initialised freq_qos_constraints must stay at its
    // address; a copy would still refer to the original's chains.
    c->notifiers = &qos->min_freq_notifiers;
    blocking_notifier_head_init(c->notifiers);

    c = &qos->max_freq;
    plist_head_init(&c->list);
    c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = &qos->max_freq_notifiers;
    blocking_notifier_head_init(c->notifiers);
}

s32 freq_qos_current_value(freq_qos_constraints* qos, freq_qos_req_type type)
{
    // With no constraints object the caller gets the default limit, the same answer as from an
    // empty list.
    if (IS_ERR_OR_NULL(qos))
        return type == FREQ_QOS_MIN ? FREQ_QOS_MIN_DEFAULT_VALUE : FREQ_QOS_MAX_DEFAULT_VALUE;
    switch (type) {
    case FREQ_QOS_MIN:
        return pm_qos_read_value(&qos->min_freq);
    case FREQ_QOS_MAX:
        return pm_qos_read_value(&qos->max_freq);
    default:
        WARN_ON(1);
        return 0;
    }
}

namespace {

// Passes on the 0 or 1 of qos_update_target(), so callers test for failure with ret < 0, not with
// nonzero.
int freq_qos_apply(freq_qos_entry* req, pm_qos_req_action action, s32 value)
{
    switch (req->type) {
    case FREQ_QOS_MIN:
        return qos_update_target(&req->qos->min_freq, &req->pnode, action, value);
    case FREQ_QOS_MAX:
        return qos_update_target(&req->qos->max_freq, &req->pnode, action, value);
    default:
        return -EINVAL;
    }
}

}  // namespace

int freq_qos_add_request(freq_qos_constraints* qos, freq_qos_entry* req, freq_qos_req_type type,
                         s32 value)
{
    if (IS_ERR_OR_NULL(qos) || !req)
        return -EINVAL;
    if (WARN(freq_qos_request_active(req), "%s() called for active request\n",
             "freq_qos_add_request"))
        return -EINVAL;
    req->qos = qos;
    req->type = type;
    int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
    if (ret < 0) {
        // An unknown type fails before the node is linked, so the entry is detached again and can
        // be added later.
        req->qos = nullptr;
        req->type = freq_qos_req_type(0);
    }
    return ret;
}

int freq_qos_update_request(freq_qos_entry* req, s32 new_value)
{
    if (!req)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n",
             "freq_qos_update_request"))
        return -EINVAL;
    if (req->pnode.prio == new_value)
        return 0;
    return freq_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(freq_qos_entry* req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n",
             "freq_qos_remove_request"))
        return -EINVAL;
    int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    // Cleared only after the removal, which needs both fields to find the list.
    req->qos = nullptr;
    req->type = freq_qos_req_type(0);
    return ret;
}

// Floor and ceiling have separate chains: a listener for both needs two notifier blocks, since a
// block's link can sit in one chain at a time.
int freq_qos_add_notifier(freq_qos_constraints* qos, freq_qos_req_type type, notifier_block* nb)
{
    if (IS_ERR_OR_NULL(qos) || !nb)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_register(qos->min_freq.notifiers, nb);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_register(qos->max_freq.notifiers, nb);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

// The type must be the one used at registration, as only that chain is searched.
int freq_qos_remove_notifier(freq_qos_constraints* qos, freq_qos_req_type type, notifier_block* nb)
{
    if (IS_ERR_OR_NULL(qos) || !nb)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_unregister(qos->min_freq.notifiers, nb);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_unregister(qos->max_freq.notifiers, nb);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

}  // namespace varnu
