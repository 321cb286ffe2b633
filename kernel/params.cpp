// Kernel parameters: the standard types, the parameter locks and the argument parser that
// hands the items of a command line to parameters or to the caller's fallback.
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Serialises setting and reading the values of the built-in parameters; a module's are
// guarded by the module's own lock.
DEFINE_MUTEX(param_lock);

mutex* param_lock_of(module* mod)
{
    return mod ? &mod->param_lock : &param_lock;
}

// Tells that somebody holds the lock, not that the caller does, so it suits a sanity check and not
// a decision to take the lock.
bool param_lock_held(const kernel_param* kp)
{
    return mutex_is_locked(param_lock_of(kp->mod));
}

// Both characters are mapped to the underscore form first, so "log-level" and "log_level" match
// whichever side uses the dash.
bool dash_or_underscore_equal(char a, char b)
{
    return (a == '-' ? '_' : a) == (b == '-' ? '_' : b);
}

}  // namespace

// Stops at the first difference and does not look for a terminator, so `n` must stay within both
// strings unless they differ earlier.
bool param_name_equal_n(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!dash_or_underscore_equal(a[i], b[i]))
            return false;
    return true;
}

bool param_name_equal(const char* a, const char* b)
{
    // The terminator is compared too, so "foo" does not equal "foobar".
    return param_name_equal_n(a, b, strlen(a) + 1);
}

void kernel_param_lock(module* mod)
{
    mutex_lock(param_lock_of(mod));
}

void kernel_param_unlock(module* mod)
{
    mutex_unlock(param_lock_of(mod));
}

namespace {

// The first entry with a matching name settles the result. The fallback sees just the names that
// matched nothing, and without a fallback such a name gives -ENOENT.
int parse_one(char* param, char* val, const char* doing, const kernel_param* params,
              unsigned num, s16 min_level, s16 max_level, void* arg, param_unknown_fn fallback)
{
    for (unsigned i = 0; i < num; i++) {
        const kernel_param* kp = &params[i];
        if (!param_name_equal(param, kp->name))
            continue;
        // A known parameter outside the level range counts as handled and is left untouched, so a
        // pass for one range does not report the parameters of another as unknown. With a range of
        // 0 to 0, an entry of level 3 returns 0 here.
        if (kp->level < min_level || kp->level > max_level)
            return 0;
        // A bare name reaches the setter only for types that declare they can do without a value.
        if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        kernel_param_lock(kp->mod);
        // The taint is recorded before the value is set, so it stands even if the setter then
        // rejects the text.
        if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
            pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
            add_taint(TAINT_USER, LOCKDEP_STILL_OK);
        }
        int err = kp->ops->set(val, kp);
        kernel_param_unlock(kp->mod);
        return err;
    }
    if (fallback)
        return fallback(param, val, doing, arg);
    return -ENOENT;
}

char* skip_spaces(char* s)
{
    while (isspace(*s))
        s++;
    return s;
}

}  // namespace

// Returns null when the whole text was consumed without error, the text after "--" when that ended
// the parsing, or the last error as an error pointer. A failed item does not stop the loop, so the
// items after it still take effect.
char* param_parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                       s16 min_level, s16 max_level, void* arg, param_unknown_fn fallback,
                       char** rest)
{
    char* err = nullptr;

    if (rest)
        *rest = nullptr;
    args = skip_spaces(args);

    while (*args) {
        char* param;
        char* val;
        args = cmdline_next_arg(args, &param, &val);
        // The test for no value keeps "--=x" an ordinary item. `rest` hands over the remaining
        // text separately, because an earlier error takes the place of that text in the return
        // value.
        if (!val && strcmp(param, "--") == 0) {
            if (rest)
                *rest = args;
            return err ?: args;
        }
        // Sampled before the item is handled, so that a setter or fallback which turns interrupts
        // on under a caller that had them off is reported by name.
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, fallback);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            // This continues the while loop and skips the assignment to `err`, so a later success
            // does not wipe out an earlier error.
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}

// ---- integer types -------------------------------------------------------------------------

namespace {

// The variable of an ullong parameter is an unsigned long long, which on the host is not the
// same type as u64.
int kstrtoull_ull(const char* s, unsigned int base, unsigned long long* res)
{
    u64 v;
    int err = kstrtoull(s, base, &v);
    if (err == 0)
        *res = v;
    return err;
}

}  // namespace

// Makes the setter, the getter and the ops table of one integer type. kp->arg must point to a
// variable of exactly `type`, since both functions cast to it. Base 0 lets the prefix of the text
// choose the base, so "0x10" stores 16. With flags at 0 the parser refuses a bare name before the
// setter runs; the null check covers other callers.
#define STANDARD_PARAM_DEF(name, type, format, convert)                               \
    int param_set_##name(const char* val, const kernel_param* kp)                       \
    {                                                                                    \
        if (!val)                                                                        \
            return -EINVAL;                                                              \
        return convert(val, 0, static_cast<type*>(kp->arg));                             \
    }                                                                                    \
    int param_get_##name(char* buffer, const kernel_param* kp)                          \
    {                                                                                    \
        return scnprintf(buffer, PARAM_GET_BUFFER, format "\n",                          \
                         *static_cast<const type*>(kp->arg));                            \
    }                                                                                    \
    const kernel_param_ops param_ops_##name = {                                          \
        .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", _kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", _kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull_ull)
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_ulong);

#undef STANDARD_PARAM_DEF

// ---- strings -------------------------------------------------------------------------------

namespace {

// A charp value the parser allocated; the list tells such values from pointers into the
// boot command line, which must never be freed.
struct kmalloced_param {
    // The link sits in front of the text in one allocation, so the block has to be freed from its
    // start and not from `val`.
    list_head list;
    char val[];
};

// An empty circular list points at itself, so the list can be walked before any code has set it
// up.
list_head kmalloced_params = {&kmalloced_params, &kmalloced_params};

constexpr size_t CHARP_MAX = 1024;

char* kmalloc_parameter(size_t size)
{
    auto* p = static_cast<kmalloced_param*>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    list_push_front(&p->list, &kmalloced_params);
    return p->val;
}

// Compares addresses, not contents, and does nothing for a pointer it does not find, which covers
// null and text that was not allocated here. It returns right after freeing, so the walk does not
// step on from a freed entry.
void maybe_kfree_parameter(void* param)
{
    kmalloced_param* p;
    for (list_head* pos = kmalloced_params.next; pos != &kmalloced_params; pos = pos->next) {
        p = list_entry(pos, &kmalloced_param::list);
        if (p->val == param) {
            list_unlink(&p->list);
            kfree(p);
            return;
        }
    }
}

}  // namespace

int param_set_charp(const char* val, const kernel_param* kp)
{
    auto** slot = static_cast<char**>(kp->arg);

    if (!val)
        val = "";
    // Checked before the old value is released, so a text that is too long leaves the parameter as
    // it was. 1024 characters pass, 1025 do not.
    if (strlen(val) > CHARP_MAX) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    maybe_kfree_parameter(*slot);

    // Before the allocator is up the value can only point into the text itself, which is the
    // boot command line and lives as long as the system.
    if (slab_ready()) {
        *slot = kmalloc_parameter(strlen(val) + 1);
        // The old value is already released at this point, so a failed allocation leaves the
        // parameter null.
        if (!*slot)
            return -ENOMEM;
        memcpy(*slot, val, strlen(val) + 1);
    } else {
        *slot = const_cast<char*>(val);
    }
    return 0;
}

int param_get_charp(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUFFER, "%s\n", *static_cast<char* const*>(kp->arg));
}

void param_free_charp(void* arg)
{
    // `arg` is the address of the variable, not of the string, and the variable keeps its old
    // pointer afterwards.
    maybe_kfree_parameter(*static_cast<char**>(arg));
}

const kernel_param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};
EXPORT_SYMBOL(param_ops_charp);

int param_set_copystring(const char* val, const kernel_param* kp)
{
    auto* kps = static_cast<const param_string*>(kp->arg);

    if (!val)
        val = "";
    // maxlen counts the terminator: a maxlen of 8 takes seven characters, which is also the number
    // the message gives.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    memcpy(kps->string, val, strlen(val) + 1);
    return 0;
}

int param_get_string(char* buffer, const kernel_param* kp)
{
    auto* kps = static_cast<const param_string*>(kp->arg);
    return scnprintf(buffer, PARAM_GET_BUFFER, "%s\n", kps->string);
}

const kernel_param_ops param_ops_string = {
    .flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr};

// ---- booleans ------------------------------------------------------------------------------

int param_set_bool(const char* val, const kernel_param* kp)
{
    // A bare name on the command line means on.
    if (!val)
        val = "1";
    return kstrtobool(val, static_cast<bool*>(kp->arg));
}

int param_get_bool(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUFFER, "%c\n", *static_cast<const bool*>(kp->arg) ? 'Y' : 'N');
}

const kernel_param_ops param_ops_bool = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool,
    .free = nullptr};
EXPORT_SYMBOL(param_ops_bool);

// A true value is stored; a false one never is: it returns 0 while the variable is still off and
// -EROFS once it is on. Text that does not parse returns its error with the variable untouched.
int param_set_bool_enable_only(const char* val, const kernel_param* kp)
{
    auto* var = static_cast<bool*>(kp->arg);
    bool value;

    if (!val)
        val = "1";
    int err = kstrtobool(val, &value);
    if (err)
        return err;
    if (value) {
        *var = true;
        return 0;
    }
    // Once on, it stays on.
    return *var ? -EROFS : 0;
}

const kernel_param_ops param_ops_bool_enable_only = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool_enable_only,
    .get = param_get_bool, .free = nullptr};

// Stores the opposite of the text, and param_get_invbool shows the opposite of the variable, so
// writing Y stores false and reads back as Y.
int param_set_invbool(const char* val, const kernel_param* kp)
{
    bool value;
    if (!val)
        val = "1";
    int err = kstrtobool(val, &value);
    if (err == 0)
        *static_cast<bool*>(kp->arg) = !value;
    return err;
}

int param_get_invbool(char* buffer, const kernel_param* kp)
{
    return scnprintf(buffer, PARAM_GET_BUFFER, "%c\n", *static_cast<const bool*>(kp->arg) ? 'N' : 'Y');
}

const kernel_param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr};

// Takes boolean text for an int variable. Going through a bool limits the stored value to 0 or 1,
// and it reads back through param_get_int as "1", not "Y".
int param_set_bint(const char* val, const kernel_param* kp)
{
    bool value;
    if (!val)
        val = "1";
    int err = kstrtobool(val, &value);
    if (err == 0)
        *static_cast<int*>(kp->arg) = value;
    return err;
}

const kernel_param_ops param_ops_bint = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_int,
    .free = nullptr};

// ---- arrays --------------------------------------------------------------------------------

namespace {

int param_array_parse(const kernel_param* kp, const char* val, u32 max, u32* num,
                const param_array* arr)
{
    // The elements are cut in place, so the value must be writable: it always is a word of a
    // command line or a sysfs write buffer.
    char* text = const_cast<char*>(val);
    // The table entry is const, so a copy is pointed at each element in turn; it keeps the name,
    // so messages from the element's setter name the array parameter.
    kernel_param elem_kp = *kp;
    char save;

    *num = 0;
    // With `max` at 2 and the text "1,2,3", two elements are stored, the count ends at 2 and the
    // third returns -EINVAL; what was already written stays. A trailing comma hands the setter an
    // empty last element.
    do {
        if (*num == max) {
            pr_err("%s: can only take %i arguments\n", kp->name, int(max));
            return -EINVAL;
        }
        size_t len = 0;
        while (text[len] && text[len] != ',')
            len++;
        save = text[len];
        // The comma is overwritten and not put back; the saved character tells the loop whether
        // another element follows.
        text[len] = '\0';
        // The offset is in bytes: with an elemsize of 4, the third element lies at byte 8.
        elem_kp.arg = static_cast<char*>(arr->elem) + size_t(arr->elemsize) * *num;
        int ret = arr->ops->set(text, &elem_kp);
        if (ret != 0)
            return ret;
        ++*num;
        text += len + 1;
    } while (save == ',');
    return 0;
}

}  // namespace

int param_array_store(const char* val, const kernel_param* kp)
{
    auto* arr = static_cast<const param_array*>(kp->arg);
    u32 temp_num;

    WARN_ON(!param_lock_held(kp));
    if (!val)
        return -EINVAL;
    // An array without a count variable counts into a temporary that is then dropped, so showing
    // or releasing it later covers all `max` elements.
    return param_array_parse(kp, val, arr->max, arr->num ?: &temp_num, arr);
}

int param_array_show(char* buffer, const kernel_param* kp)
{
    auto* arr = static_cast<const param_array*>(kp->arg);
    kernel_param elem_kp = *kp;
    u32 count = arr->num ? *arr->num : arr->max;
    int off = 0;

    WARN_ON(!param_lock_held(kp));
    for (u32 i = 0; i < count; i++) {
        // The previous element ended in a newline; the separator takes its place.
        if (i)
            buffer[off - 1] = ',';
        // For elements 1 and 2, the first getter writes "1" and a newline and `off` becomes 2; the
        // comma then replaces the newline at index 1 and the second getter writes from index 2,
        // giving "1,2" and a newline.
        elem_kp.arg = static_cast<char*>(arr->elem) + size_t(arr->elemsize) * i;
        int ret = arr->ops->get(buffer + off, &elem_kp);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

// Without a count variable this passes on elements that may not have been set, so the element
// type's free has to accept those. param_free_charp does, since it looks the pointer up before
// freeing.
void param_array_release(void* arg)
{
    auto* arr = static_cast<const param_array*>(arg);
    if (!arr->ops->free)
        return;
    u32 count = arr->num ? *arr->num : arr->max;
    for (u32 i = 0; i < count; i++)
        arr->ops->free(static_cast<char*>(arr->elem) + size_t(arr->elemsize) * i);
}

const kernel_param_ops param_array_ops = {
    .flags = 0, .set = param_array_store, .get = param_array_show, .free = param_array_release};

// Each free function gets the entry's `arg`, which for an array is the param_array and not its
// first element.
void param_table_free(const kernel_param* params, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}

}  // namespace varnu
