// The control files over kernfs: their registration and creation in every group, the generic
// read, write and poll paths, notification with its rate limit, and the core's own files.
#include "cgroup-internal.h"

#include <uapi/varnu/poll.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/jiffies.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

// Size of the stack buffers used when a file is added and when it is removed. Both paths build the
// name with the same helper, so a name cut at 97 characters plus the terminator is cut the same
// way on removal and still matches.
constexpr size_t CGROUP_FILE_NAME_MAX = 98;
// With the last notification at jiffy 1000, a call at 1000 to 1003 arms the timer for 1003, and a
// call at 1004 or later is sent at once.
constexpr unsigned long CGROUP_FILE_NOTIFY_MIN_INTV = 3;  // jiffies

// One lock for the handles of every cgroup file. It guards kn and notified_at, so a notifier never
// uses a node that removal has already detached. It is taken with interrupts off because the
// notify timer's callback takes it too.
DEFINE_SPINLOCK(cgroup_file_kn_lock);

cgroup* seq_cgroup(seq_file* sf) { return seq_css(sf)->cgroup; }

// ---- notification ----

void cgroup_file_notify_timer(wheel_timer* timer)
{
    // The deferred notification goes back through the normal path, so the interval and a possibly
    // detached node are checked again when the timer fires.
    cgroup_file_notify(from_timer(timer, &cgroup_file::notify_timer));
}

}  // namespace

// Must run before kn is set: the timer has to be ready by the time a notifier can see a non-null
// node.
void cgroup_file_init_handle(cgroup_file* cfile)
{
    cfile->kn = nullptr;
    cfile->notified_at = 0;
    timer_setup(&cfile->notify_timer, cgroup_file_notify_timer, 0);
}

// Sends a poll/change event for the file, or defers it when one went out within the minimum
// interval. A handle whose kn is null, before creation or after removal, is ignored silently.
void cgroup_file_notify(cgroup_file* cfile)
{
    unsigned long irqflags = spin_lock_irqsave(&cgroup_file_kn_lock);
    if (cfile->kn) {
        unsigned long last = cfile->notified_at;
        unsigned long next = last + CGROUP_FILE_NOTIFY_MIN_INTV;
        // Both bounds are needed: once jiffies has moved far enough to wrap round past last, the
        // first test fails and the event is sent instead of being held back.
        if (time_after_eq(jiffies, last) && time_before_eq(jiffies, next)) {
            // timer_reduce can only bring an armed timer forward, so a burst of calls collapses
            // into one pending event at next and never pushes it further away.
            timer_reduce(&cfile->notify_timer, next);
        } else {
            kernfs_notify(cfile->kn);
            cfile->notified_at = jiffies;
        }
    }
    spin_unlock_irqrestore(&cgroup_file_kn_lock, irqflags);
}

// ---- the generic file operations ----

cftype* of_cft(kernfs_open_file* of) { return static_cast<cftype*>(of->kn->priv); }

// A file's node carries its cftype in priv, and the parent directory's node carries the cgroup.
// The pair gives the state: the controller's entry in subsys, or the cgroup's embedded self for a
// core file.
cgroup_subsys_state* of_css(kernfs_open_file* of)
{
    auto* cgrp = static_cast<cgroup*>(of->kn->parent->priv);
    cftype* cft = of_cft(of);
    // The file keeps its state alive while a read or write is in progress.
    if (cft->ss)
        return READ_ONCE(cgrp->subsys[cft->ss->id]);
    return &cgrp->self;
}

namespace {

int cgroup_file_open(kernfs_open_file* of)
{
    cftype* cft = of_cft(of);
    return cft->open ? cft->open(of) : 0;
}

void cgroup_file_release(kernfs_open_file* of)
{
    cftype* cft = of_cft(of);
    if (cft->release)
        cft->release(of);
}

// Dispatches a write to the first handler the cftype has, in the order write, write_u64,
// write_s64. A raw write handler returns its own byte count; the numeric handlers return 0 or an
// error, and 0 is turned into nbytes below.
ssize_t cgroup_file_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    cftype* cft = of_cft(of);
    auto* cgrp = static_cast<cgroup*>(of->kn->parent->priv);
    // A delegated namespace's root is its owner's: only the delegatable files are its own.
    cgroup_namespace* ns = current_cgroup_ns();
    // On a root with this flag, a task in a child namespace gets -EPERM for cgroup.max.depth in
    // its namespace's root, while cgroup.procs there passes because it is marked delegatable.
    // Groups below that root are not held back by this test.
    if ((cgrp->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
        ns != &init_cgroup_ns && ns->root_cset->dfl_cgrp == cgrp)
        return -EPERM;
    if (cft->write)
        return cft->write(of, buf, nbytes, off);
    cgroup_subsys_state* css = of_css(of);
    int ret;
    if (cft->write_u64) {
        u64 v;
        // strim drops the newline that a shell's echo adds. Base 0 lets the prefix choose the
        // radix, so 16, 0x10 and 020 all give sixteen.
        ret = kstrtoull(strim(buf), 0, &v);
        if (!ret)
            ret = cft->write_u64(css, cft, v);
    } else if (cft->write_s64) {
        s64 v;
        ret = kstrtoll(strim(buf), 0, &v);
        if (!ret)
            ret = cft->write_s64(css, cft, v);
    } else {
        ret = -EINVAL;
    }
    return ret ?: ssize_t(nbytes);
}

unsigned cgroup_file_poll(kernfs_open_file* of, poll_table* pt)
{
    cftype* cft = of_cft(of);
    return cft->poll ? cft->poll(of, pt) : kernfs_default_poll(of, pt);
}

// Prints one record. seq_show wins over the numeric readers, so a cftype that sets both never has
// its read_u64 called from here.
int cgroup_seqfile_show(seq_file* m, void* arg)
{
    cftype* cft = seq_cft(m);
    cgroup_subsys_state* css = seq_css(m);
    if (cft->seq_show)
        return cft->seq_show(m, arg);
    if (cft->read_u64)
        seq_printf(m, "%llu\n", static_cast<unsigned long long>(cft->read_u64(css, cft)));
    else if (cft->read_s64)
        seq_printf(m, "%lld\n", static_cast<long long>(cft->read_s64(css, cft)));
    else
        return -EINVAL;
    return 0;
}

// Called without a null check because cgroup_kf_ops is given only to a cftype that has seq_start.
// Such a cftype must also supply seq_next; seq_stop is optional.
void* cgroup_seqfile_start(seq_file* seq, s64* ppos) { return seq_cft(seq)->seq_start(seq, ppos); }
void* cgroup_seqfile_next(seq_file* seq, void* v, s64* ppos) { return seq_cft(seq)->seq_next(seq, v, ppos); }
void cgroup_seqfile_stop(seq_file* seq, void* v)
{
    if (seq_cft(seq)->seq_stop)
        seq_cft(seq)->seq_stop(seq, v);
}

// For files without an iterator: the whole content comes from one seq_show call.
const kernfs_ops cgroup_kf_single_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
};

// For files that walk a list, such as cgroup.procs, where seq_show runs once per element between
// start and stop.
const kernfs_ops cgroup_kf_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .seq_start = cgroup_seqfile_start,
    .seq_next = cgroup_seqfile_next,
    .seq_stop = cgroup_seqfile_stop,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
};

// ---- file creation and registration ----

char* cgroup_file_name(cgroup* cgrp, const cftype* cft, char* buf)
{
    cgroup_subsys* ss = cft->ss;
    // A controller called cpu with a file called max yields cpu.max, and .__DEBUG__.cpu.max when
    // the debug flag is set. Core files have no ss and already carry their full name, so they are
    // copied as they stand.
    if (ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
        const char* dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";
        snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg, cgroup_on_dfl(cgrp) ? ss->name : ss->legacy_name,
                 cft->name);
    } else {
        (void)strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
    }
    return buf;
}

// Derives the permission bits from the handlers present: cgroup.controllers can only be shown and
// gets 0444, while cgroup.procs also has a write handler and gets 0644.
umode_t cgroup_file_mode(const cftype* cft)
{
    umode_t mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show)
        mode |= 0444;
    if (cft->write_u64 || cft->write_s64 || cft->write) {
        if (cft->flags & CFTYPE_WORLD_WRITABLE)
            mode |= 0222;
        else
            mode |= 0200;
    }
    return mode;
}

// Creates one node, owned by the filesystem uid and gid of the task that triggers the creation,
// and fills in the notification handle if the cftype has one.
int cgroup_add_file(cgroup_subsys_state* css, cgroup* cgrp, cftype* cft)
{
    char name[CGROUP_FILE_NAME_MAX];
    kernfs_node* kn = kernfs_add_file_ns(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft),
                                         current_fsuid(), current_fsgid(), 0, cft->kf_ops, cft, nullptr);
    if (IS_ERR(kn))
        return int(PTR_ERR(kn));
    if (cft->file_offset) {
        // file_offset counts bytes from the css, and zero means no handle. The core files give
        // offsets within cgroup instead, which works only while self is the first member of
        // cgroup.
        auto* cfile = reinterpret_cast<cgroup_file*>(reinterpret_cast<char*>(css) + cft->file_offset);
        cgroup_file_init_handle(cfile);
        unsigned long irqflags = spin_lock_irqsave(&cgroup_file_kn_lock);
        // Published last and under the lock, so a notifier sees either null or a node whose handle
        // is fully set up.
        cfile->kn = kn;
        spin_unlock_irqrestore(&cgroup_file_kn_lock, irqflags);
    }
    return 0;
}

void cgroup_rm_file(cgroup_subsys_state* css, cgroup* cgrp, const cftype* cft)
{
    char name[CGROUP_FILE_NAME_MAX];
    if (cft->file_offset) {
        auto* cfile = reinterpret_cast<cgroup_file*>(reinterpret_cast<char*>(css) + cft->file_offset);
        unsigned long irqflags = spin_lock_irqsave(&cgroup_file_kn_lock);
        // Cleared before the timer is deleted: from here on cgroup_file_notify does nothing for
        // this handle, so nobody can arm the timer again after it has been stopped.
        cfile->kn = nullptr;
        spin_unlock_irqrestore(&cgroup_file_kn_lock, irqflags);
        // Waits for a callback that is already running. It has to stay outside
        // cgroup_file_kn_lock, since that callback takes the lock and the two would wait for each
        // other.
        del_timer_sync(&cfile->notify_timer);
    }
    (void)kernfs_remove_child(cgrp->kn, cgroup_file_name(cgrp, cft, name));
}

// Decides whether a cftype applies to this cgroup. Adding and removing both ask here, so the flags
// must not change while the files exist, or removal would pass over files that were created.
bool cft_skipped(const cgroup* cgrp, const cftype* cft)
{
    if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
        return true;
    if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
        return true;
    if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
        return true;
    if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
        return true;
    if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug)
        return true;
    return false;
}

// Adds or removes one array of cftypes, ending at the entry without a name. Adding is all or
// nothing for the array, and the error is still returned after the undo.
int cgroup_addrm_files(cgroup_subsys_state* css, cgroup* cgrp, cftype* cfts, bool is_add)
{
    cftype* cft;
    cftype* cft_end = nullptr;
    int ret = 0;
restart:
    for (cft = cfts; cft != cft_end && cft->name; cft++) {
        if (cft_skipped(cgrp, cft))
            continue;
        if (is_add) {
            ret = cgroup_add_file(css, cgrp, cft);
            if (ret) {
                pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
                // Turns the loop into its own undo. If entry 2 fails, cft_end points at entry 2
                // and the rerun from the start removes entries 0 and 1, leaving the failed one
                // alone.
                cft_end = cft;
                is_add = false;
                goto restart;
            }
        } else {
            cgroup_rm_file(css, cgrp, cft);
        }
    }
    return ret;
}

}  // namespace

// Creates the files of one css in its cgroup's directory. CSS_VISIBLE is set only after full
// success, so a repeated call returns 0 at once and a failed one can be tried again.
int css_populate_dir(cgroup_subsys_state* css)
{
    cgroup* cgrp = css->cgroup;
    if ((css->flags & CSS_VISIBLE) || !cgrp->kn)
        return 0;
    if (!css->ss) {
        int ret = cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, true);
        if (ret)
            return ret;
    } else {
        cftype* failed_at = nullptr;
        int ret = 0;
        for (cftype* cfts : list_entries(&css->ss->cfts, &cftype::node)) {
            ret = cgroup_addrm_files(css, cgrp, cfts, true);
            if (ret) {
                failed_at = cfts;
                break;
            }
        }
        // The array that failed has already removed its own files, so only the arrays before it on
        // the list are taken back.
        if (failed_at) {
            for (cftype* cfts : list_entries(&css->ss->cfts, &cftype::node)) {
                if (cfts == failed_at)
                    break;
                cgroup_addrm_files(css, cgrp, cfts, false);
            }
            return ret;
        }
    }
    css->flags |= CSS_VISIBLE;
    return 0;
}

void css_clear_dir(cgroup_subsys_state* css)
{
    cgroup* cgrp = css->cgroup;
    if (!(css->flags & CSS_VISIBLE))
        return;
    css->flags &= ~CSS_VISIBLE;
    if (!css->ss) {
        cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, false);
    } else {
        for (cftype* cfts : list_entries(&css->ss->cfts, &cftype::node))
            cgroup_addrm_files(css, cgrp, cfts, false);
    }
}

// Prepares an array for registration. It warns if an entry is still bound, as ss and kf_ops should
// be null until this call sets them.
int cgroup_init_cftypes(cgroup_subsys* ss, cftype* cfts)
{
    for (cftype* cft = cfts; cft->name; cft++) {
        WARN_ON(cft->ss || cft->kf_ops);
        cft->kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
        cft->ss = ss;
    }
    // An array is linked through the node of its first entry alone, which is why the list walks
    // elsewhere yield whole arrays and not single cftypes.
    list_init(&cfts->node);
    return 0;
}

namespace {

void cgroup_exit_cftypes(cftype* cfts)
{
    for (cftype* cft = cfts; cft->name; cft++) {
        cft->kf_ops = nullptr;
        cft->ss = nullptr;
        // The flags added by the dfl and legacy wrappers are dropped as well, so the same array
        // can later be registered through the other wrapper. Flags set by its owner stay.
        cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL);
    }
}

// Applies one array to the existing groups that have this controller, parents before children. The
// caller holds cgroup_mutex.
int cgroup_apply_cftypes(cftype* cfts, bool is_add)
{
    cgroup_subsys* ss = cfts[0].ss;
    cgroup* root = &ss->root->cgrp;
    int ret = 0;
    for (cgroup_subsys_state* css = nullptr; (css = css_next_descendant_pre(css, cgroup_css(root, ss)));) {
        cgroup* cgrp = css->cgroup;
        // A css that is not yet visible gets its files from css_populate_dir, which reads
        // ss->cfts; this is why the array is linked to that list before this walk.
        if (!(css->flags & CSS_VISIBLE))
            continue;
        ret = cgroup_addrm_files(css, cgrp, cfts, is_add);
        if (ret)
            break;
    }
    // The new nodes are activated together once every group has them, so a failed registration is
    // rolled back without this activation.
    if (is_add && !ret && root->kn)
        kernfs_activate_subtree(root->kn);
    return ret;
}

// Needs cgroup_mutex held. An array that was never registered, or was already removed, has a null
// ss and gives -ENOENT.
int cgroup_rm_cftypes_locked(cftype* cfts)
{
    if (!cfts || !cfts[0].ss)
        return -ENOENT;
    list_unlink(&cfts->node);
    cgroup_apply_cftypes(cfts, false);
    // Must come after the removal, which still reads ss, the flags and the names built from them.
    cgroup_exit_cftypes(cfts);
    return 0;
}

}  // namespace

int cgroup_add_cftypes(cgroup_subsys* ss, cftype* cfts)
{
    // A disabled controller counts as success, but the array stays unbound, so a later
    // cgroup_rm_cftypes simply finds nothing to do.
    if (!cgroup_ssid_enabled(ss->id) || ss != cgroup_subsys_table[ss->id])
        return 0;
    if (!cfts || !cfts[0].name)
        return 0;
    int ret = cgroup_init_cftypes(ss, cfts);
    if (ret)
        return ret;
    mutex_lock(&cgroup_mutex);
    list_push_back(&cfts->node, &ss->cfts);
    ret = cgroup_apply_cftypes(cfts, true);
    // Undoes the groups that were reached before the failure and also unlinks and unbinds the
    // array, so the caller has nothing to clean up.
    if (ret)
        cgroup_rm_cftypes_locked(cfts);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts)
{
    // Marked before registration, because cft_skipped consults the flag while the files are being
    // created.
    for (cftype* cft = cfts; cft && cft->name; cft++)
        cft->flags |= __CFTYPE_ONLY_ON_DFL;
    return cgroup_add_cftypes(ss, cfts);
}

int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts)
{
    for (cftype* cft = cfts; cft && cft->name; cft++)
        cft->flags |= __CFTYPE_NOT_ON_DFL;
    return cgroup_add_cftypes(ss, cfts);
}

void cgroup_rm_cftypes(cftype* cfts)
{
    mutex_lock(&cgroup_mutex);
    (void)cgroup_rm_cftypes_locked(cfts);
    mutex_unlock(&cgroup_mutex);
}

// ---- the core files ----

namespace {

// Writes the names separated by single spaces. An empty mask prints nothing at all, not even a
// newline.
void cgroup_print_ss_mask(seq_file* seq, u16 ss_mask)
{
    bool printed = false;
    for_each_subsys(ss, ssid) {
        if (!(ss_mask & (1u << ssid)))
            continue;
        if (printed)
            seq_putc(seq, ' ');
        seq_puts(seq, ss->name);
        printed = true;
    }
    if (printed)
        seq_putc(seq, '\n');
}

int cgroup_type_show(seq_file* seq, void* v)
{
    cgroup* cgrp = seq_cgroup(seq);
    if (cgroup_is_threaded(cgrp))
        seq_puts(seq, "threaded\n");
    else if (!cgroup_is_valid_domain(cgrp))
        seq_puts(seq, "domain invalid\n");
    else if (cgroup_is_thread_root(cgrp))
        seq_puts(seq, "domain threaded\n");
    else
        seq_puts(seq, "domain\n");
    return 0;
}

int cgroup_enable_threaded(cgroup* cgrp)
{
    // Never null here: cgroup.type is not created on the root, so a cgroup reached through that
    // file has a parent.
    cgroup* parent = cgroup_parent(cgrp);
    cgroup* dom_cgrp = parent->dom_cgrp;
    if (cgroup_is_threaded(cgrp))
        return 0;
    // Refused while the cgroup is populated or hands its children a controller outside the
    // threaded mask.
    if (cgroup_is_populated(cgrp) || (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask))
        return -EOPNOTSUPP;
    if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp))
        return -EOPNOTSUPP;
    cgroup_save_control(cgrp);
    // Descendants that are already threaded move to the new domain along with cgrp, while domain
    // descendants keep their own dom_cgrp.
    for (cgroup* dsct = nullptr; (dsct = cgroup_next_descendant_pre(dsct, cgrp));)
        if (dsct == cgrp || cgroup_is_threaded(dsct))
            dsct->dom_cgrp = dom_cgrp;
    int ret = cgroup_apply_control(cgrp);
    // Counted only on success, and at most once per cgroup, since one that is already threaded
    // returned early.
    if (!ret)
        parent->nr_threaded_children++;
    cgroup_finalize_control(cgrp, ret);
    return ret;
}

// The one accepted word is threaded; writing domain to go back gives -EINVAL.
ssize_t cgroup_type_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    if (strcmp(strim(buf), "threaded"))
        return -EINVAL;
    cgroup* cgrp = cgroup_kn_lock_live(of->kn, true);
    if (!cgrp)
        return -ENOENT;
    int ret = cgroup_enable_threaded(cgrp);
    cgroup_kn_unlock(of->kn);
    return ret ?: ssize_t(nbytes);
}

// ---- cgroup.procs and cgroup.threads ----

void* cgroup_procs_next(seq_file* s, void* v, s64* pos)
{
    auto* of = static_cast<kernfs_open_file*>(s->private_);
    auto* it = static_cast<css_task_iter*>(of->priv);
    // pos is null when the start routine fetches the first task, which must not advance the file
    // position.
    if (pos)
        (*pos)++;
    return css_task_iter_next(it);
}

// The iterator is kept in of->priv across reads. The first read allocates it, a read back at
// position 0 restarts it, and any other position resumes with the task the last read stopped at.
void* __cgroup_procs_start(seq_file* s, s64* pos, unsigned iter_flags)
{
    auto* of = static_cast<kernfs_open_file*>(s->private_);
    cgroup* cgrp = seq_cgroup(s);
    auto* it = static_cast<css_task_iter*>(of->priv);
    if (!it) {
        if (WARN_ON_ONCE(*pos))
            return ERR_PTR<void>(-EINVAL);
        it = static_cast<css_task_iter*>(kzalloc(sizeof(css_task_iter), GFP_KERNEL));
        if (!it)
            return ERR_PTR<void>(-ENOMEM);
        of->priv = it;
        css_task_iter_start(&cgrp->self, iter_flags, it);
    } else if (!*pos) {
        css_task_iter_end(it);
        css_task_iter_start(&cgrp->self, iter_flags, it);
    } else {
        return it->cur_task;
    }
    return cgroup_procs_next(s, nullptr, nullptr);
}

void* cgroup_procs_start(seq_file* s, s64* pos)
{
    cgroup* cgrp = seq_cgroup(s);
    // Processes are listed in the domain cgroup; a threaded cgroup can be read through
    // cgroup.threads instead.
    if (cgroup_is_threaded(cgrp))
        return ERR_PTR<void>(-EOPNOTSUPP);
    return __cgroup_procs_start(s, pos, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED);
}

void* cgroup_threads_start(seq_file* s, s64* pos) { return __cgroup_procs_start(s, pos, 0); }

// Ends the iterator when the file is closed. priv is still null if the file was opened but never
// read.
void cgroup_procs_release(kernfs_open_file* of)
{
    if (auto* it = static_cast<css_task_iter*>(of->priv)) {
        css_task_iter_end(it);
        kfree(it);
        of->priv = nullptr;
    }
}

int cgroup_procs_show(seq_file* s, void* v)
{
    seq_printf(s, "%d\n", task_pid_vnr(static_cast<task_struct*>(v)));
    return 0;
}

// Climbs from src until dst lies beneath. Moving from /a/b to /a/c gives /a; both must be in the
// same hierarchy, so that the climb stops at the root at the latest.
cgroup* common_ancestor(cgroup* src, cgroup* dst)
{
    cgroup* com = src;
    while (!cgroup_is_descendant(dst, com))
        com = cgroup_parent(com);
    return com;
}

// A move also needs write permission on cgroup.procs of the common ancestor, so having access to
// the destination alone is not enough to pull tasks in from elsewhere.
int cgroup_procs_write_permission(kernfs_open_file* of, cgroup* src_cgrp, cgroup* dst_cgrp)
{
    cgroup* com_cgrp = common_ancestor(src_cgrp, dst_cgrp);
    kernfs_node* kn = com_cgrp->procs_file.kn;
    if (!kn || !of->file)
        return -ENOMEM;
    inode* ino = kernfs_inode_of_node(of->file->f_inode->i_sb, kn);
    if (!ino)
        return -ENOMEM;
    int ret = inode_permission(ino, int(PERM_WRITE));
    iput(ino);
    if (ret)
        return ret;
    if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) {
        cgroup* ns_root = current_cgroup_ns()->root_cset->dfl_cgrp;
        // Both ends must lie inside the caller's namespace; otherwise the answer is -ENOENT, as if
        // the group did not exist.
        if (!cgroup_is_descendant(src_cgrp, ns_root) || !cgroup_is_descendant(dst_cgrp, ns_root))
            return -ENOENT;
    }
    return 0;
}

// Shared by cgroup.procs, which moves a whole process, and cgroup.threads, which moves a single
// thread. The cgroup lock is held from the lookup of the source until the attach is done.
ssize_t __cgroup_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, bool threadgroup)
{
    cgroup* dst_cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!dst_cgrp)
        return -ENODEV;
    ssize_t ret;
    cgroup* src_cgrp;
    task_struct* task = cgroup_procs_write_start(buf, threadgroup);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
        goto out_unlock;
    }
    spin_lock_irq(&css_set_lock);
    src_cgrp = task_cgroup_from_root(task, &cgrp_dfl_root);
    spin_unlock_irq(&css_set_lock);
    ret = cgroup_procs_write_permission(of, src_cgrp, dst_cgrp);
    // A single thread may move only between cgroups of one domain, because the threads of a
    // process have to share it.
    if (!ret && !threadgroup && src_cgrp->dom_cgrp != dst_cgrp->dom_cgrp)
        ret = -EOPNOTSUPP;
    if (!ret)
        ret = cgroup_attach_task(dst_cgrp, task, threadgroup);
    // Pairs with a successful write_start, so it also runs when the move was refused; a failed
    // start jumps past it.
    cgroup_procs_write_finish(task);
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret ?: ssize_t(nbytes);
}

ssize_t cgroup_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return __cgroup_procs_write(of, buf, nbytes, true);
}

ssize_t cgroup_threads_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return __cgroup_procs_write(of, strim(buf), nbytes, false);
}

// ---- controller masks ----

int cgroup_controllers_show(seq_file* seq, void* v)
{
    cgroup_print_ss_mask(seq, cgroup_control(seq_cgroup(seq)));
    return 0;
}

int cgroup_subtree_control_show(seq_file* seq, void* v)
{
    cgroup_print_ss_mask(seq, seq_cgroup(seq)->subtree_control);
    return 0;
}

// Takes words such as +cpu -memory and applies them as one change. Parsing is finished before the
// lock is taken, so a bad word rejects the whole write with nothing altered.
ssize_t cgroup_subtree_control_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    u16 enable = 0, disable = 0;
    buf = strim(buf);
    char* tok;
    while ((tok = strsep(&buf, " "))) {
        // Two spaces in a row make strsep return an empty token.
        if (!*tok)
            continue;
        int found = -1;
        for_each_subsys(ss, ssid) {
            if (!cgroup_ssid_enabled(ssid) || (cgrp_dfl_inhibit_ss_mask & (1u << ssid)))
                continue;
            if (strcmp(tok + 1, ss->name))
                continue;
            found = ssid;
            break;
        }
        if (found < 0 || (*tok != '+' && *tok != '-'))
            return -EINVAL;
        if (*tok == '+') {
            // The last mention of a controller wins: +cpu -cpu leaves just the disable bit. A bit
            // is therefore never in both masks.
            enable |= u16(1u << found);
            disable &= u16(~(1u << found));
        } else {
            disable |= u16(1u << found);
            enable &= u16(~(1u << found));
        }
    }

    cgroup* cgrp = cgroup_kn_lock_live(of->kn, true);
    if (!cgrp)
        return -ENODEV;
    int ret = 0;
    for_each_subsys(ss, ssid) {
        u16 bit = u16(1u << ssid);
        if (enable & bit) {
            // Bits that would change nothing are dropped, so enabling what is already on counts as
            // success.
            if (cgrp->subtree_control & bit) {
                enable &= u16(~bit);
                continue;
            }
            // A cgroup can pass on only the controllers that it has itself.
            if (!(cgroup_control(cgrp) & bit)) {
                ret = -ENOENT;
                goto out_unlock;
            }
        } else if (disable & bit) {
            if (!(cgrp->subtree_control & bit)) {
                disable &= u16(~bit);
                continue;
            }
            // A live child that still passes the controller on to its own children blocks the
            // disable, so it must be turned off from the bottom up.
            for (cgroup_subsys_state* c : list_entries(&cgrp->self.children, &cgroup_subsys_state::sibling)) {
                if (!cgroup_is_dead(c->cgroup) && (c->cgroup->subtree_control & bit)) {
                    ret = -EBUSY;
                    goto out_unlock;
                }
            }
        }
    }
    // ret is still 0 here, so a write that asks for nothing new reports all its bytes as written.
    if (!enable && !disable)
        goto out_unlock;
    ret = cgroup_vet_subtree_control_enable(cgrp, enable);
    if (ret)
        goto out_unlock;
    // The old masks must be saved before subtree_control is touched, as the apply and finalize
    // steps that follow work on the change.
    cgroup_save_control(cgrp);
    cgrp->subtree_control |= enable;
    cgrp->subtree_control &= u16(~disable);
    ret = cgroup_apply_control(cgrp);
    cgroup_finalize_control(cgrp, ret);
    if (!ret)
        kernfs_activate_subtree(cgrp->kn);
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret ?: ssize_t(nbytes);
}

// ---- events, limits and counts ----

int cgroup_events_show(seq_file* seq, void* v)
{
    cgroup* cgrp = seq_cgroup(seq);
    seq_printf(seq, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
    seq_printf(seq, "frozen %d\n", test_bit(CGRP_FROZEN, &cgrp->flags) ? 1 : 0);
    return 0;
}

int show_limit(seq_file* seq, int value)
{
    if (value == CGROUP_MAX_LIMIT)
        seq_puts(seq, "max\n");
    else
        seq_printf(seq, "%d\n", value);
    return 0;
}

int cgroup_max_descendants_show(seq_file* seq, void* v) { return show_limit(seq, READ_ONCE(seq_cgroup(seq)->max_descendants)); }
int cgroup_max_depth_show(seq_file* seq, void* v) { return show_limit(seq, READ_ONCE(seq_cgroup(seq)->max_depth)); }

// Common writer for both limits, with the target chosen by a member pointer. It takes max or a
// non-negative integer; -1 gives -ERANGE. A value below the current usage is stored without
// complaint.
ssize_t write_limit(kernfs_open_file* of, char* buf, size_t nbytes, int cgroup::* field)
{
    buf = strim(buf);
    int value;
    if (!strcmp(buf, "max")) {
        value = CGROUP_MAX_LIMIT;
    } else {
        int ret = kstrtoint(buf, 0, &value);
        if (ret)
            return ret;
    }
    if (value < 0)
        return -ERANGE;
    cgroup* cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    cgrp->*field = value;
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

ssize_t cgroup_max_descendants_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return write_limit(of, buf, nbytes, &cgroup::max_descendants);
}

ssize_t cgroup_max_depth_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return write_limit(of, buf, nbytes, &cgroup::max_depth);
}

int cgroup_freeze_show(seq_file* seq, void* v)
{
    seq_printf(seq, "%d\n", seq_cgroup(seq)->freezer.freeze ? 1 : 0);
    return 0;
}

ssize_t cgroup_freeze_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    int freeze;
    int ret = kstrtoint(strim(buf), 0, &freeze);
    if (ret)
        return ret;
    // Only 0 and 1 are taken; 2 gives -ERANGE, while text that is no number fails in kstrtoint.
    if (freeze < 0 || freeze > 1)
        return -ERANGE;
    cgroup* cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    cgroup_freeze(cgrp, freeze);
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

int cgroup_stat_show(seq_file* seq, void* v)
{
    cgroup* cgrp = seq_cgroup(seq);
    seq_printf(seq, "nr_descendants %d\n", cgrp->nr_descendants);
    seq_printf(seq, "nr_dying_descendants %d\n", cgrp->nr_dying_descendants);
    return 0;
}

int cpu_stat_show(seq_file* seq, void* v)
{
    cgroup* cgrp = seq_cgroup(seq);
    cgroup_base_stat_cputime_show(seq);
    cgroup_subsys* ss = cgroup_subsys_table[cpu_cgrp_id];
    if (!ss || !ss->css_extra_stat_show)
        return 0;
    // Only the controller's own state in this group: none, or one going away, ends the read.
    rcu_read_lock();
    cgroup_subsys_state* css = cgroup_css(cgrp, ss);
    // The reference is taken inside the RCU section and keeps the css alive while its extra
    // statistics are printed after the unlock.
    bool got = css && css_tryget_online(css);
    rcu_read_unlock();
    if (!got)
        return 0;
    int ret = ss->css_extra_stat_show(seq, css);
    css_put(css);
    return ret;
}

}  // namespace

// Core files of the default hierarchy, closed by the empty entry that ends the loops. kf_ops is
// left unset here, so cgroup_init_cftypes has to run over the table before files are made from it.
// The procs_file handle serves the permission check on moves as well as notification.
cftype cgroup_base_files[] = {
    {.name = "cgroup.type", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_type_show, .write = cgroup_type_write},
    {.name = "cgroup.procs",
     .flags = CFTYPE_NS_DELEGATABLE,
     .seq_show = cgroup_procs_show,
     .write = cgroup_procs_write,
     .seq_start = cgroup_procs_start,
     .seq_next = cgroup_procs_next,
     .release = cgroup_procs_release,
     .file_offset = offsetof(cgroup, procs_file)},
    {.name = "cgroup.threads",
     .flags = CFTYPE_NS_DELEGATABLE,
     .seq_show = cgroup_procs_show,
     .write = cgroup_threads_write,
     .seq_start = cgroup_threads_start,
     .seq_next = cgroup_procs_next,
     .release = cgroup_procs_release},
    {.name = "cgroup.controllers", .seq_show = cgroup_controllers_show},
    {.name = "cgroup.subtree_control",
     .flags = CFTYPE_NS_DELEGATABLE,
     .seq_show = cgroup_subtree_control_show,
     .write = cgroup_subtree_control_write},
    {.name = "cgroup.events",
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = cgroup_events_show,
     .file_offset = offsetof(cgroup, events_file)},
    {.name = "cgroup.max.descendants", .seq_show = cgroup_max_descendants_show, .write = cgroup_max_descendants_write},
    {.name = "cgroup.max.depth", .seq_show = cgroup_max_depth_show, .write = cgroup_max_depth_write},
    {.name = "cgroup.stat", .seq_show = cgroup_stat_show},
    {.name = "cgroup.freeze", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_freeze_show, .write = cgroup_freeze_write},
    {.name = "cpu.stat", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cpu_stat_show},
    {},
};

// Turns an open directory into a css with a reference that the caller must drop. Anything other
// than a cgroup directory gives -EBADF; a group that is going away or lacks the controller gives
// -ENOENT.
cgroup_subsys_state* css_tryget_online_from_dir(dentry* dir, cgroup_subsys* ss)
{
    kernfs_node* kn = kernfs_node_of_dentry(dir);
    if (!kn || kernfs_type(kn) != KERNFS_DIR)
        return ERR_PTR<cgroup_subsys_state>(-EBADF);
    // The hierarchy operations identify the filesystem, since other kernfs users would keep
    // something else in priv.
    const kernfs_hierarchy_ops* ops = kernfs_root_of(kn)->syscall_ops;
    if (ops != &cgroup_kf_syscall_ops && ops != &cgroup1_kf_syscall_ops)
        return ERR_PTR<cgroup_subsys_state>(-EBADF);
    rcu_read_lock();
    auto* cgrp = static_cast<cgroup*>(kn->priv);
    // Without a controller the group's own state answers.
    cgroup_subsys_state* css = cgrp ? cgroup_css(cgrp, ss) : nullptr;
    if (!css || !css_tryget_online(css))
        css = ERR_PTR<cgroup_subsys_state>(-ENOENT);
    rcu_read_unlock();
    return css;
}

cgroup* cgroup_get_from_fd(int fd)
{
    filp* f = fget_raw(unsigned(fd));
    if (!f)
        return ERR_PTR<cgroup>(-EBADF);
    cgroup_subsys_state* css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
    // The file can be dropped now, since the css reference keeps the cgroup on its own.
    fput(f);
    if (IS_ERR(css))
        return ERR_PTR<cgroup>(PTR_ERR(css));
    cgroup* cgrp = css->cgroup;
    if (!cgroup_on_dfl(cgrp)) {
        // With no controller asked for, the css is the cgroup's own self, so its reference is the
        // cgroup's: dropped here for a legacy group, and handed to the caller otherwise.
        cgroup_put(cgrp);
        return ERR_PTR<cgroup>(-EBADF);
    }
    return cgrp;
}

}  // namespace varnu
