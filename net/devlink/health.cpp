// Devlink health reporters: one per kind of device failure. A report counts the error, keeps
// a formatted dump of the first one nobody has cleared yet, and with auto-recovery asks the
// driver to recover, but not while a previous error is unhandled nor within the grace
// period after the last recovery.
//
// Locking: reporters_lock guards the instance's reporter list and the taking of references;
// dump_lock guards the stored dump and its times. Commands hold devlink_mutex but not the
// instance's lock (the driver's callbacks may take it), and a reference on the reporter,
// which its destroyer waits out. Order: devlink_mutex, reporters_lock, dump_lock.
#include "objects.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// The caller holds reporters_lock. Create does, so that its check for a duplicate name and its
// insertion into the list are one step.
devlink_health_reporter* find_reporter(devlink* dl, const char* name)
{
    for (devlink_health_reporter* r : list_entries(&dl->reporter_list, &devlink_health_reporter::list))
        if (!strcmp(r->ops->name, name))
            return r;
    return nullptr;
}

// The reporter a request names, referenced; null when it names none.
devlink_health_reporter* reporter_get(devlink* dl, nla_header** attrs)
{
    // A missing name attribute and an unknown name both give null, which callers turn into
    // -EINVAL.
    const nla_header* name = attrs[DL_ATTR_REPORTER_NAME];
    if (!name)
        return nullptr;
    mutex_guard g(&dl->reporters_lock);
    for (devlink_health_reporter* r : list_entries(&dl->reporter_list, &devlink_health_reporter::list))
        if (!nla_strcmp(name, r->ops->name)) {
            // The reference is taken while reporters_lock is still held: destroy unlinks under the
            // same lock, so a reporter found here cannot be freed before it is counted.
            atomic_inc(&r->refcount);
            return r;
        }
    return nullptr;
}

// Dropping a reference never frees the reporter. Destroy polls the count and does the freeing
// itself, so the reporter must not be touched after this call.
void reporter_put(devlink_health_reporter* r) { atomic_dec(&r->refcount); }

// Scoped reference of one command.
struct reporter_ref {
    // May be null, for a lookup that found nothing; the destructor then does nothing.
    devlink_health_reporter* r;
    explicit reporter_ref(devlink_health_reporter* reporter) : r(reporter) {}
    ~reporter_ref()
    {
        if (r)
            reporter_put(r);
    }
    // A copy would drop the same reference twice and let destroy free a reporter that is still in
    // use.
    reporter_ref(const reporter_ref&) = delete;
    reporter_ref& operator=(const reporter_ref&) = delete;
};

// Whether a recovery happened less than the grace period ago. The period is taken whole, in
// 64 bits: its low word alone would make a period of 2^32 ms and more wrap to a short one.
bool within_grace_period(const devlink_health_reporter* r)
{
    // Without a recovery so far there is nothing to measure from, so the first error is never held
    // back.
    if (!r->last_recovery_time || !r->recovery_count)
        return false;
    // Milliseconds are rounded up to whole ticks: with HZ at 250 a tick is 4 ms, and a period of
    // 10 ms becomes (10 + 3) / 4 = 3 ticks. A period of 0 gives 0 ticks, which no elapsed time is
    // below, so it disables the check.
    const u64 grace = div_u64(r->grace_period + (1000 / HZ) - 1, 1000 / HZ);
    return get_jiffies_64() - r->last_recovery_time < grace;
}

// Shared by automatic recovery and the recover command; the command passes a null ctx and does not
// look at the grace period. A failed callback leaves count, state and time as they were, so the
// reporter stays in error and the grace period does not restart.
int recover(devlink_health_reporter* r, void* ctx)
{
    if (!r->ops->recover)
        return -EOPNOTSUPP;
    int err = r->ops->recover(r, ctx);
    if (err)
        return err;
    r->recovery_count++;
    r->state = DL_HEALTH_HEALTHY;
    r->last_recovery_time = get_jiffies_64();
    return 0;
}

// Takes a dump into the reporter; called with dump_lock held and no dump stored.
int take_dump(devlink_health_reporter* r, void* ctx)
{
    // The dump is built aside and stored only when complete. If the driver's callback or either
    // object marker fails, the partial tree is freed and the reporter's dump fields are unchanged.
    // Callers check that ops->dump exists.
    devlink_fmsg* fmsg = devlink_fmsg_alloc();
    if (!fmsg)
        return -ENOMEM;
    int err = devlink_fmsg_obj_nest_start(fmsg);
    if (!err)
        err = r->ops->dump(r, fmsg, ctx);
    if (!err)
        err = devlink_fmsg_obj_nest_end(fmsg);
    if (err) {
        devlink_fmsg_free(fmsg);
        return err;
    }
    r->dump_fmsg = fmsg;
    // Two clocks are kept for one dump: the tick count, which put_reporter converts to
    // milliseconds, and wall-clock time in nanoseconds.
    r->dump_time = get_jiffies_64();
    r->dump_real_time = u64(ktime_to_ns(ktime_get_real()));
    // Every stored dump gets a new number, by which a reader spread over several passes notices
    // that its dump was replaced.
    r->dump_generation++;
    return 0;
}

int put_u64(skbuff* skb, int type, u64 v) { return nla_put_64bit(skb, type, 8, &v, DL_ATTR_PAD); }

int put_reporter(skbuff* skb, devlink_health_reporter* r)
{
    nla_header* nest = nla_nest_open_unmarked(skb, DL_ATTR_REPORTER);
    if (!nest || nla_put_text(skb, DL_ATTR_REPORTER_NAME, r->ops->name) ||
        nla_put_byte(skb, DL_ATTR_REPORTER_STATE, r->state) || put_u64(skb, DL_ATTR_REPORTER_ERRORS, r->error_count) ||
        put_u64(skb, DL_ATTR_REPORTER_RECOVERIES, r->recovery_count))
        return -EMSGSIZE;
    // The recovery settings are reported just for reporters that can recover; for others they
    // would have no meaning.
    if (r->ops->recover && (put_u64(skb, DL_ATTR_REPORTER_GRACE_PERIOD, r->grace_period) ||
                            nla_put_byte(skb, DL_ATTR_REPORTER_AUTO_RECOVER, r->auto_recover)))
        return -EMSGSIZE;
    // Held to the end of the function so that the check for a dump and both of its times refer to
    // the same dump. The reporter listing gets here with reporters_lock held, which fits the lock
    // order.
    mutex_guard g(&r->dump_lock);
    if (r->dump_fmsg && (put_u64(skb, DL_ATTR_REPORTER_DUMP_TIME, jiffies64_to_msecs(r->dump_time)) ||
                         put_u64(skb, DL_ATTR_REPORTER_DUMP_REAL_TIME, r->dump_real_time)))
        return -EMSGSIZE;
    nla_nest_close(skb, nest);
    return 0;
}

int reporter_fill(skbuff* skb, devlink* dl, devlink_health_reporter* r, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(skb, dl, portid, seq, flags, DL_CMD_REPORTER_GET);
    if (!hdr)
        return -EMSGSIZE;
    return devlink_obj_msg_close(skb, hdr, put_reporter(skb, r));
}

// Runs `body`(dl, reporter) for the reporter a request names (-EINVAL when none).
template <typename Body>
int with_reporter(genl_request_info* info, Body body)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    // The reference lasts until the body has returned, so the reporter outlives any driver
    // callback the body makes.
    reporter_ref ref(reporter_get(dl, info->attrs));
    if (!ref.r)
        return -EINVAL;
    return body(dl, ref.r);
}

// One pass of a multi-message read. args[0] is the number of items already sent, with 0 marking
// the first pass, and args[1] is the generation being read. dump_lock is held for the whole pass
// but released between passes, so the dump may be cleared or replaced in between.
int dump_get_pass(skbuff* skb, nl_callback* cb, devlink* dl, devlink_health_reporter* r)
{
    if (!r->ops->dump)
        return -EOPNOTSUPP;
    mutex_guard g(&r->dump_lock);
    if (!cb->args[0]) {
        // A read with no stored dump takes one on the spot, with no error context to give the
        // driver.
        if (!r->dump_fmsg) {
            int err = take_dump(r, nullptr);
            if (err)
                return err;
        }
        cb->args[1] = long(r->dump_generation);
    }
    // The stored dump's generation rather than its time: a dump cleared and taken again
    // within one tick has the same time, and the reader would get parts of two dumps.
    if (!r->dump_fmsg || u32(cb->args[1]) != r->dump_generation) {
        NL_SET_ERR_MSG(cb->extack, "devlink: Dump trampled, please retry");
        return -EAGAIN;
    }
    void* hdr = devlink_nl_msg_start(skb, dl, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI,
                                      DL_CMD_REPORTER_DUMP_GET);
    if (!hdr)
        return -EMSGSIZE;
    int pos = int(cb->args[0]);
    int err = devlink_fmsg_prepare_skb(r->dump_fmsg, skb, &pos);
    // No progress means either the end or an item too large for an empty message, and err tells
    // which. With 5 items of which 3 fit, the first pass leaves args[0] at 3, the second at 5, and
    // the third adds nothing, drops its header and returns 0, which ends the read. An -EMSGSIZE
    // after some progress is normal: the rest goes out in the next pass.
    if ((err && err != -EMSGSIZE) || pos == int(cb->args[0])) {
        genlmsg_cancel(skb, hdr);
        return err;
    }
    cb->args[0] = pos;
    genlmsg_end(skb, hdr);
    return int(skb->len);
}

}  // namespace

// Returns an ERR_PTR on failure, never null. The ops table is kept by pointer, its name included,
// so it must outlive the reporter.
devlink_health_reporter* devlink_health_reporter_create(devlink* dl, const devlink_health_reporter_ops* ops,
                                                        u64 grace_period, bool auto_recover, void* priv)
{
    mutex_guard g(&dl->reporters_lock);
    if (find_reporter(dl, ops->name))
        return ERR_PTR<devlink_health_reporter>(-EEXIST);
    // Automatic recovery and a grace period both make no sense without a recover callback.
    if (WARN_ON(auto_recover && !ops->recover) || WARN_ON(grace_period && !ops->recover))
        return ERR_PTR<devlink_health_reporter>(-EINVAL);
    // Zeroed memory matters here: the counters, the last recovery time and the dump pointer all
    // start from zero, which within_grace_period and the dump code read as "none yet".
    auto* r = static_cast<devlink_health_reporter*>(kzalloc(sizeof(devlink_health_reporter), GFP_KERNEL));
    if (!r)
        return ERR_PTR<devlink_health_reporter>(-ENOMEM);
    r->priv = priv;
    r->ops = ops;
    r->dl = dl;
    __mutex_init(&r->dump_lock, "&reporter->dump_lock", nullptr);
    r->grace_period = grace_period;
    r->auto_recover = auto_recover;
    r->state = DL_HEALTH_HEALTHY;
    // This first reference is the creator's own; commands add theirs on top, and destroy waits
    // until it is the last one.
    atomic_set(&r->refcount, 1);
    list_push_back(&r->list, &dl->reporter_list);
    return r;
}

void devlink_health_reporter_destroy(devlink_health_reporter* reporter)
{
    {
        mutex_guard g(&reporter->dl->reporters_lock);
        // Unlinking comes first so that no new command can find the reporter; the count can then
        // only fall.
        list_unlink(&reporter->list);
    }
    // Waits without reporters_lock, polling every 100 ms. Calling this from a callback that a
    // command runs on the same reporter would never finish, since that command holds a reference
    // until the callback returns.
    while (atomic_read(&reporter->refcount) > 1)
        msleep(100);
    devlink_fmsg_free(reporter->dump_fmsg);
    kfree(reporter);
}

void* devlink_health_reporter_priv(devlink_health_reporter* reporter) { return reporter->priv; }

// Lets a driver set the state without a report or a recovery; the counters and the last recovery
// time do not move. Going back to healthy lets the next report attempt automatic recovery again,
// subject to the grace period.
void devlink_health_reporter_state_update(devlink_health_reporter* reporter, u8 state)
{
    if (WARN_ON(state != DL_HEALTH_HEALTHY && state != DL_HEALTH_ERROR))
        return;
    reporter->state = state;
}

// Takes no reference, so the caller must make sure the reporter is not destroyed meanwhile.
int devlink_health_report(devlink_health_reporter* reporter, const char* msg, void* priv_ctx)
{
    WARN_ON(!msg);
    reporter->error_count++;
    // The previous state is saved before it is overwritten, because the check below asks whether
    // an earlier error was still open.
    const u8 prev = reporter->state;
    reporter->state = DL_HEALTH_ERROR;
    // A report refused here has still been counted and has set the error state, but takes no dump.
    // Without auto-recovery this test is skipped, so repeated errors still reach the dump step.
    if (reporter->auto_recover && (prev != DL_HEALTH_HEALTHY || within_grace_period(reporter)))
        return -ECANCELED;
    {
        mutex_guard g(&reporter->dump_lock);
        // An existing dump is kept, so the stored one describes the first error since the last
        // clear. A failed dump is ignored: it must not prevent the recovery.
        if (reporter->ops->dump && !reporter->dump_fmsg)
            (void)take_dump(reporter, priv_ctx);
    }
    // Runs after dump_lock is released, so the driver's recover callback is not called under it.
    return reporter->auto_recover ? recover(reporter, priv_ctx) : 0;
}

int devlink_nl_cmd_health_reporter_get_doit(skbuff*, genl_request_info* info)
{
    return with_reporter(info, [&](devlink* dl, devlink_health_reporter* r) {
        return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
            return reporter_fill(msg, dl, r, portid, seq, 0);
        });
    });
}

int devlink_nl_cmd_health_reporter_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        mutex_guard g(&dl->reporters_lock);
        for (devlink_health_reporter* r : list_entries(&dl->reporter_list, &devlink_health_reporter::list)) {
            if (!cur.take())
                continue;
            int err = reporter_fill(skb, dl, r, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI);
            if (err) {
                // The reporter that failed is handed back to the cursor before the error goes up,
                // so it does not count as sent.
                cur.undo();
                return err;
            }
        }
        return 0;
    });
}

int devlink_nl_cmd_health_reporter_set_doit(skbuff*, genl_request_info* info)
{
    return with_reporter(info, [&](devlink*, devlink_health_reporter* r) {
        const nla_header* grace = info->attrs[DL_ATTR_REPORTER_GRACE_PERIOD];
        const nla_header* autorec = info->attrs[DL_ATTR_REPORTER_AUTO_RECOVER];
        // Without a recover callback, a request that carries either setting is refused, while one
        // that carries neither succeeds and changes nothing.
        if (!r->ops->recover)
            return grace || autorec ? -EOPNOTSUPP : 0;
        if (grace)
            r->grace_period = nla_read_u64(grace);
        if (autorec)
            r->auto_recover = nla_read_u8(autorec) != 0;
        return 0;
    });
}

int devlink_nl_cmd_health_reporter_recover_doit(skbuff*, genl_request_info* info)
{
    return with_reporter(info, [&](devlink*, devlink_health_reporter* r) { return recover(r, nullptr); });
}

int devlink_nl_cmd_health_reporter_diagnose_doit(skbuff*, genl_request_info* info)
{
    return with_reporter(info, [&](devlink*, devlink_health_reporter* r) {
        if (!r->ops->diagnose)
            return -EOPNOTSUPP;
        // A diagnosis is built afresh for each request and never stored, so it needs no dump_lock
        // and is freed whether or not sending succeeded.
        devlink_fmsg* fmsg = devlink_fmsg_alloc();
        if (!fmsg)
            return -ENOMEM;
        int err = devlink_fmsg_obj_nest_start(fmsg);
        if (!err)
            err = r->ops->diagnose(r, fmsg);
        if (!err)
            err = devlink_fmsg_obj_nest_end(fmsg);
        if (!err)
            err = devlink_fmsg_snd(fmsg, info, DL_CMD_REPORTER_DIAGNOSE, 0);
        devlink_fmsg_free(fmsg);
        return err;
    });
}

int devlink_nl_cmd_health_reporter_dump_clear_doit(skbuff*, genl_request_info* info)
{
    return with_reporter(info, [&](devlink*, devlink_health_reporter* r) {
        if (!r->ops->dump)
            return -EOPNOTSUPP;
        mutex_guard g(&r->dump_lock);
        // Freeing accepts null, so clearing twice is harmless. The null pointer makes a reader
        // between passes fail with -EAGAIN, and lets the next report or read take a new dump.
        devlink_fmsg_free(r->dump_fmsg);
        r->dump_fmsg = nullptr;
        return 0;
    });
}

int devlink_nl_cmd_health_reporter_dump_get_dumpit(skbuff* skb, nl_callback* cb)
{
    nla_header** attrs = genl_family_attrbuf(&devlink_nl_family);
    int err = devlink_nl_dump_parse(cb, attrs);
    if (err)
        return -EINVAL;
    devlink* dl;
    devlink_health_reporter* r;
    {
        mutex_guard g(&devlink_mutex);
        dl = devlink_get_from_attrs(sock_net(cb->skb->sk), attrs);
        if (IS_ERR(dl))
            return -EINVAL;
        // The reference is taken under devlink_mutex and is what keeps the reporter alive once the
        // mutex is released at the end of this block; ref below gives it back after the pass.
        r = reporter_get(dl, attrs);
        if (!r)
            return -EINVAL;
    }
    reporter_ref ref(r);
    return dump_get_pass(skb, cb, dl, r);
}

int devlink_fmsg_snd(const devlink_fmsg* fmsg, genl_request_info* info, u8 cmd, int flags)
{
    // Counts the items already sent and carries over from one message to the next: if 3 of 5 items
    // fit, the first message leaves it at 3 and the second starts with the fourth item.
    int pos = 0;
    for (;;) {
        skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_nl_family, flags | NLM_F_MULTI, cmd);
        if (!hdr) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
        const int before = pos;
        int err = devlink_fmsg_prepare_skb(fmsg, msg, &pos);
        // An item larger than a whole message would never go out.
        if (err && (err != -EMSGSIZE || pos == before)) {
            kfree_skb(msg);
            return err;
        }
        genlmsg_end(msg, hdr);
        int sent = devlink_nl_reply(msg, info);
        if (sent)
            return sent;
        // A zero err means the last item is in the message just sent; -EMSGSIZE with progress goes
        // round again with a new buffer.
        if (!err)
            break;
    }
    // Each part was flagged NLM_F_MULTI, so the receiver keeps reading until a closing message
    // arrives.
    return devlink_nl_multi_done(nullptr, info);
}

}  // namespace varnu
