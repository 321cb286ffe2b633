// Host-only stand-ins for what the pseudo-terminal and job-control code calls before the
// peers' definitions are merged. Each definition names its owner. Deleted at the final merge.
#include <cstdlib>
#include <cstring>

#include <varnu/atomic.h>
#include <varnu/file.h>
#include <varnu/mutex.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>

namespace varnu {

// Lets the callers link while making most of these functions abort the process when reached, so a
// test that strays onto one stops at once instead of going on with an invented result. The rest do
// real but minimal work on the terminal passed in: references are counted, a name is returned, and
// tty_lock and tty_unlock take and release its legacy_mutex. Two objects and a mutex are defined
// only so that references to them resolve.
[[noreturn]] static void standin_unreached() { abort(); }

// ttycore
tty_struct* tty_kref_get(tty_struct* tty)
{
    // Null passes straight through, so a lookup that found no terminal can be wrapped in this
    // call, as get_current_tty does.
    if (tty)
        atomic_inc(&tty->kref.refcount);
    return tty;
}
// ttycore
void tty_kref_put(tty_struct* tty)
{
    // Reaching zero triggers no release: a count of 1 drops to 0 and the terminal's memory stays
    // as it was.
    if (tty)
        atomic_dec(&tty->kref.refcount);
}
// ttycore
const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }
// ttycore
void tty_vhangup_session(tty_struct* tty) { standin_unreached(); }
void tty_vhangup(tty_struct* tty) { standin_unreached(); }
void tty_hangup(tty_struct* tty) { standin_unreached(); }
void tty_wakeup(tty_struct* tty) { standin_unreached(); }
void __start_tty(tty_struct* tty) { standin_unreached(); }
void __stop_tty(tty_struct* tty) { standin_unreached(); }
// Needs no return statement although it returns a value, because standin_unreached is declared
// noreturn.
tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags) { standin_unreached(); }
void tty_add_file(tty_struct* tty, filp* file) { standin_unreached(); }
int tty_alloc_file(filp* file) { standin_unreached(); }
void tty_free_file(filp* file) { standin_unreached(); }
tty_struct* tty_alloc_struct(tty_driver* driver, int idx) { standin_unreached(); }
tty_struct* tty_init_dev(tty_driver* driver, int idx) { standin_unreached(); }
int tty_release(inode* inode, filp* file) { standin_unreached(); }
unsigned tty_chars_in_buffer(tty_struct* tty) { standin_unreached(); }
void tty_driver_flush_buffer(tty_struct* tty) { standin_unreached(); }
tty_driver* tty_driver_kref_get(tty_driver* driver) { standin_unreached(); }
bool tty_hung_up_p(const filp* file) { standin_unreached(); }
device* tty_register_device(tty_driver* driver, unsigned index, device* parent) { standin_unreached(); }
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** groups) { standin_unreached(); }
void tty_unregister_device(tty_driver* driver, unsigned index) { standin_unreached(); }
int tty_register_driver(tty_driver* driver) { standin_unreached(); }
void tty_set_operations(tty_driver* driver, const tty_driver_ops* op) { standin_unreached(); }
int tty_standard_install(tty_driver* driver, tty_struct* tty) { standin_unreached(); }
int tty_send_xchar(tty_struct* tty, char ch) { standin_unreached(); }
const file_operations tty_fops = {};
// Null from static initialisation; nothing here creates a class.
device_class* tty_class;
DEFINE_MUTEX(tty_table_mutex);

// ntty
void __init_ldsem(ld_semaphore* sem, const char* name) { memset(sem, 0, sizeof(*sem)); }
// Unlike the reference calls this has no null check, and legacy_mutex must be initialised before
// the first lock.
void tty_lock(tty_struct* tty) { mutex_lock(&tty->legacy_mutex); }
void tty_unlock(tty_struct* tty) { mutex_unlock(&tty->legacy_mutex); }
tty_ldisc* tty_ldisc_ref(tty_struct* tty) { standin_unreached(); }
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty) { standin_unreached(); }
void tty_ldisc_deref(tty_ldisc* ld) { standin_unreached(); }
void tty_ldisc_flush(tty_struct* tty) { standin_unreached(); }
int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc) { standin_unreached(); }

}  // namespace varnu
