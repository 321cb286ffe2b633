// Power-management quality of service: components state the worst value (a latency, a
// frequency) they can accept; a constraint keeps the requests of one class sorted and
// derives one effective value from them, and tells its listeners when that value changes.
#pragma once

#include <varnu/compiler.h>
#include <varnu/notifier.h>
#include <varnu/plist.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct seq_file;

enum pm_qos_type : int {
    PM_QOS_UNITIALIZED = 0,
    PM_QOS_MAX = 1,  // the effective value is the largest request
    PM_QOS_MIN = 2,  // the smallest
    PM_QOS_SUM = 3,  // the sum
};

enum pm_qos_req_action : int {
    PM_QOS_ADD_REQ = 0,
    PM_QOS_UPDATE_REQ = 1,
    PM_QOS_REMOVE_REQ = 2,
};

// The classes: 0 is a placeholder, 1 the processor's DMA latency (microseconds).
constexpr int PM_QOS_RESERVED = 0;
constexpr int PM_QOS_CPU_DMA_LATENCY = 1;
constexpr int PM_QOS_NUM_CLASSES = 2;

constexpr s32 PM_QOS_DEFAULT_VALUE = -1;  // stands for the constraint's default value
constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000;

// The list and target_value are changed with interrupts disabled.
struct qos_constraints {
    plist_head list;  // the requests, each node's priority its value, ascending
    s32 target_value;
    s32 default_value;
    s32 no_constraint_value;
    pm_qos_type type;
    notifier_head_blocking* notifiers;
};

// Provided by the caller; a class of 0 means not added. The timeout returns the request
// to the default value through delayed work, since the notifier chain it calls may sleep.
struct qos_request {
    plist_node node;
    int pm_qos_class;
    delayed_work_item work;
};

s32 pm_qos_read_value(const qos_constraints* c);
// Applies an action to a constraint; 1 when the effective value changed (after telling the
// listeners), else 0.
int qos_update_target(qos_constraints* c, plist_node* node, pm_qos_req_action action, s32 value);

s32 pm_qos_request(int pm_qos_class);
bool pm_qos_request_active(const qos_request* req);
int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier);
void pm_qos_add_request(qos_request* req, int pm_qos_class, s32 value);
void pm_qos_update_request(qos_request* req, s32 new_value);
// As update, then back to the default value after `timeout_us` microseconds.
void pm_qos_update_request_timeout(qos_request* req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(qos_request* req);

// The character device "cpu_dma_latency" (a misc device registered by a late initcall): each
// open holds one request of its class. Its operations, with the open file's private word
// passed in:
int pm_qos_power_open(int minor, void** private_data);
ssize_t pm_qos_power_read(void* private_data, char __user* buf, size_t count, s64* ppos);
ssize_t pm_qos_power_write(void* private_data, const char __user* buf, size_t count);
int pm_qos_power_release(void* private_data);
// The minor the class's device was given (dynamic; -1 before registration).
extern int pm_qos_dma_latency_minor;
// The debugfs file of a class: one line per request, then the summary.
int pm_qos_debug_show(seq_file* s, int pm_qos_class);

// ---- frequency constraints ----

enum freq_qos_req_type : int {
    FREQ_QOS_MIN = 1,
    FREQ_QOS_MAX = 2,
};

constexpr s32 FREQ_QOS_MIN_DEFAULT_VALUE = 0;
constexpr s32 FREQ_QOS_MAX_DEFAULT_VALUE = 2147483647;

// Set up by their owner (freq_constraints_init).
struct freq_qos_constraints {
    qos_constraints min_freq;
    notifier_head_blocking min_freq_notifiers;
    qos_constraints max_freq;
    notifier_head_blocking max_freq_notifiers;
};

struct freq_qos_entry {
    plist_node pnode;
    freq_qos_req_type type;
    freq_qos_constraints* qos;  // null while not added
};

void freq_constraints_init(freq_qos_constraints* qos);
// The effective minimum or maximum: 0 or 2147483647 for null or error-encoded constraints.
s32 freq_qos_current_value(freq_qos_constraints* qos, freq_qos_req_type type);
// 0 or 1 (the effective value changed), or -EINVAL.
int freq_qos_add_request(freq_qos_constraints* qos, freq_qos_entry* req, freq_qos_req_type type,
                         s32 value);
int freq_qos_update_request(freq_qos_entry* req, s32 new_value);
int freq_qos_remove_request(freq_qos_entry* req);
int freq_qos_add_notifier(freq_qos_constraints* qos, freq_qos_req_type type, notifier_block* nb);
int freq_qos_remove_notifier(freq_qos_constraints* qos, freq_qos_req_type type, notifier_block* nb);
inline bool freq_qos_request_active(const freq_qos_entry* req) { return req->qos; }

}  // namespace varnu
