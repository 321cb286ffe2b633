// The PHY state machine and what a network device drives through it: start and stop, the
// autonegotiation start and restart, the PHY interrupt, the link message, speed reduction,
// the ethtool link settings, wake-on-LAN and energy-efficient-Ethernet hooks, and the MII
// register requests.
//
// Locking: phydev->lock serialises the machine, start, stop, the autonegotiation start and
// resume; the driver operations called under it may sleep (MDIO access), so none of this
// runs in interrupt context, and the PHY interrupt's handler is a thread that only triggers
// the machine. The machine runs on the power-efficient workqueue; stop cancels it
// synchronously, so no pass runs after it returns.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqreturn.h>
#include <varnu/netdevice.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/sockios.h>

namespace varnu {

namespace {

// Clause 45 PHYs go through the genphy_c45 calls only when bit 0 of the package's device mask is
// clear. In the standard that bit says Clause 22 registers are present, so a PHY with it set is
// configured and restarted through the plain genphy calls instead.
bool uses_c45_paths(const phy_device* phydev) { return phydev->clause45 && !(phydev->c45.pkg_devices & 1); }

void phy_run_machine_now(phy_device* phydev) { phy_queue_state_machine(phydev, 0); }

// A driver operation failed: the PHY halts, and the machine's next pass reports the link
// down and suspends it.
void phy_enter_error_state(phy_device* phydev)
{
    // Leaves a backtrace, since the error code itself is not passed on from here.
    WARN_ON(1);
    {
        // The lock is taken here, so callers must have dropped it. The state machine calls this
        // only after its guard's scope has ended, and the interrupt thread holds no lock.
        mutex_guard g(&phydev->lock);
        phydev->state = PHY_ST_HALTED;
    }
    phy_run_machine_now(phydev);
}

void phy_report_link_up(phy_device* phydev)
{
    // The callback is null until an attach sets it. The last argument asks it to switch the
    // network device's carrier along with the link.
    if (phydev->link_change_fn)
        phydev->link_change_fn(phydev, true, true);
}

void phy_report_link_down(phy_device* phydev)
{
    if (phydev->link_change_fn)
        phydev->link_change_fn(phydev, false, true);
}

// Reads the link and reports a change of it. Lock held.
int phy_update_link_state(phy_device* phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    // Some PHYs report the link down while in loopback.
    if (phydev->in_loopback)
        return 0;
    // A failed read leaves the state as it was; the error travels up to the machine, which halts
    // the PHY.
    int err = phy_read_status(phydev);
    if (err)
        return err;
    // The link is compared with the state, not with its previous value. A PHY coming from UP
    // therefore reports in either case: link 1 gives RUNNING, link 0 gives NOLINK and a down
    // report even though no link was up before.
    if (phydev->link && phydev->state != PHY_ST_RUNNING) {
        phydev->state = PHY_ST_RUNNING;
        phy_report_link_up(phydev);
    } else if (!phydev->link && phydev->state != PHY_ST_NOLINK) {
        phydev->state = PHY_ST_NOLINK;
        phy_report_link_down(phydev);
    }
    return 0;
}

// Forced mode: the requested speed and duplex, or the nearest slower mode supported.
void phy_pick_forced_settings(phy_device* phydev)
{
    // The search runs over the supported modes, not the advertised ones, because a forced mode
    // does not depend on what is advertised.
    const phy_speed_entry* setting = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);
    if (setting) {
        phydev->speed = int(setting->speed);
        phydev->duplex = setting->duplex;
    } else {
        phydev->speed = PHY_SPEED_UNKNOWN;
        phydev->duplex = PHY_DUPLEX_UNKNOWN;
    }
}

// A driver without the hook counts as success, so turning interrupts on or off works unchanged for
// it.
int phy_ack_pending_interrupt(phy_device* phydev)
{
    return phydev->drv->irq_ack ? phydev->drv->irq_ack(phydev) : 0;
}

int phy_apply_interrupt_setting(phy_device* phydev)
{
    return phydev->drv->irq_setup ? phydev->drv->irq_setup(phydev) : 0;
}

int phy_interrupts_on(phy_device* phydev)
{
    // Acknowledged before enabling, so that an event latched earlier does not raise an interrupt
    // the moment the source is switched on.
    int err = phy_ack_pending_interrupt(phydev);
    if (err < 0)
        return err;
    // irq_setup receives nothing but phydev, so this flag is what tells it the direction and has
    // to be set before the call.
    phydev->interrupts = 1;
    return phy_apply_interrupt_setting(phydev);
}

int phy_interrupts_off(phy_device* phydev)
{
    // The reverse order of switching on: the source is disabled first and acknowledged afterwards,
    // so an event that arrives in between is cleared too and nothing stays pending.
    phydev->interrupts = 0;
    int err = phy_apply_interrupt_setting(phydev);
    if (err)
        return err;
    return phy_ack_pending_interrupt(phydev);
}

}  // namespace

// Runs as the interrupt's thread on a line that may be shared. A driver with irq_pending can
// disown the interrupt, one with irq_handle replaces the plain trigger of the machine, and the
// rest get a machine pass queued. A failure in irq_handle or irq_ack halts the PHY and returns the
// interrupt as unclaimed.
irqreturn_t phy_interrupt(int irq, void* dev_id)
{
    (void)irq;
    auto* phydev = static_cast<phy_device*>(dev_id);
    const phy_driver* drv = phydev->drv;
    if (drv->irq_pending && !drv->irq_pending(phydev))
        return IRQ_UNCLAIMED;
    if (drv->irq_handle) {
        if (drv->irq_handle(phydev)) {
            phy_enter_error_state(phydev);
            return IRQ_UNCLAIMED;
        }
    } else {
        phy_run_machine_now(phydev);
    }
    // A driver that checks its own interrupt acknowledges it there.
    if (drv->irq_pending)
        return IRQ_CLAIMED;
    // Reached only by drivers without irq_pending. The machine is already queued at this point, so
    // the acknowledgement does not hold up the link check.
    if (drv->irq_ack && drv->irq_ack(phydev)) {
        phy_enter_error_state(phydev);
        return IRQ_UNCLAIMED;
    }
    return IRQ_CLAIMED;
}

namespace {

// Resolves flow control from our advertisement and the partner's pause bits. Symmetric pause on
// both sides gives rx/tx. Otherwise both sides must offer asymmetric pause: if we also offer
// symmetric, we only receive pause frames; if the partner does, we only send them. Example: we
// advertise asymmetric alone and the partner both bits, which gives "tx". Forced mode negotiates
// nothing and is "off".
const char* phy_pause_str(const phy_device* phydev)
{
    if (!phydev->autoneg)
        return "off";
    bool local_pause = lm_test(LM_PAUSE, phydev->advertising);
    bool local_asym = lm_test(LM_ASYM_PAUSE, phydev->advertising);
    if (local_pause && phydev->pause)
        return "rx/tx";
    if (local_asym && phydev->asym_pause) {
        if (local_pause)
            return "rx";
        if (phydev->pause)
            return "tx";
    }
    return "off";
}

// The configuration step of the autonegotiation start. Lock held.
int phy_call_config_aneg(phy_device* phydev)
{
    // Dereferences drv without a check: the autonegotiation start and both speed functions test it
    // before they come here. A driver's own setup takes precedence over the generic paths.
    if (phydev->drv->setup_aneg)
        return phydev->drv->setup_aneg(phydev);
    if (uses_c45_paths(phydev))
        return genphy_c45_config_aneg(phydev);
    return genphy_config_aneg(phydev);
}

}  // namespace

// Returns null for a value outside the enumeration. Having no default case lets the compiler warn
// when a new state is added but not named here.
const char* phy_state_name(phy_sm_state state)
{
    switch (state) {
    case PHY_ST_DOWN: return "DOWN";
    case PHY_ST_READY: return "READY";
    case PHY_ST_HALTED: return "HALTED";
    case PHY_ST_UP: return "UP";
    case PHY_ST_RUNNING: return "RUNNING";
    case PHY_ST_NOLINK: return "NOLINK";
    }
    return nullptr;
}

int phy_read_status(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    if (phydev->drv->update_status)
        return phydev->drv->update_status(phydev);
    return genphy_read_status(phydev);
}

int phy_restart_aneg(phy_device* phydev)
{
    if (uses_c45_paths(phydev))
        return genphy_c45_restart_aneg(phydev);
    return genphy_restart_aneg(phydev);
}

// As phy_wait_aneg_complete reads the result, positive means finished, zero still running and
// negative an error. Works without a bound driver by falling back to the generic register checks.
int phy_aneg_done(phy_device* phydev)
{
    if (phydev->drv && phydev->drv->aneg_finished)
        return phydev->drv->aneg_finished(phydev);
    return phydev->clause45 ? genphy_c45_aneg_done(phydev) : genphy_aneg_done(phydev);
}

// Takes phydev->lock itself, so callers must not hold it; the machine calls it after its own
// locked section for that reason. It serves forced mode as well, where the speed and duplex are
// first fitted to what the PHY supports.
int phy_start_aneg(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    if (!phydev->autoneg)
        phy_pick_forced_settings(phydev);
    int err = phy_call_config_aneg(phydev);
    if (err < 0)
        return err;
    // On a started PHY the link is read at once, which moves UP on to RUNNING or NOLINK. Left in
    // UP, the machine would start the configuration again on its next pass.
    if (phy_is_started(phydev))
        err = phy_update_link_state(phydev);
    return err;
}

// mod_delayed_work replaces the timer of a pass already pending. A trigger with delay 0 thus pulls
// forward a poll that is still waiting, and one work item is enough for triggers and polling
// alike.
void phy_queue_state_machine(phy_device* phydev, unsigned long delay)
{
    (void)mod_delayed_work(system_power_efficient_wq, &phydev->state_work, delay);
}

void phy_start_machine(phy_device* phydev) { phy_run_machine_now(phydev); }

// The trigger for a MAC driver that learns of link changes itself. Outside polling mode the
// machine does not requeue itself, so such a PHY depends on this call.
void phy_mac_interrupt(phy_device* phydev) { phy_run_machine_now(phydev); }

// One pass of the machine. The state is examined under the lock, the slow follow-up runs after it
// is released, and the lock is taken again to decide on the next poll. phy_stop also calls this
// directly, so it can run outside the workqueue.
void phy_state_work_fn(work_item* work)
{
    phy_device* phydev = container_of(to_delayed_work(work), &phy_device::state_work);
    bool needs_aneg = false;
    bool do_suspend = false;
    int err = 0;
    phy_sm_state old_state;

    {
        mutex_guard g(&phydev->lock);
        old_state = phydev->state;
        switch (phydev->state) {
        case PHY_ST_DOWN:
        case PHY_ST_READY:
            break;
        case PHY_ST_UP:
            // Only noted here, because phy_start_aneg takes the same non-recursive lock and would
            // deadlock inside this block.
            needs_aneg = true;
            break;
        case PHY_ST_NOLINK:
        case PHY_ST_RUNNING:
            err = phy_update_link_state(phydev);
            break;
        case PHY_ST_HALTED:
            // Clearing link makes the down report happen once; a further pass in HALTED finds it
            // already 0 and goes straight to the suspend.
            if (phydev->link) {
                phydev->link = 0;
                phy_report_link_down(phydev);
            }
            do_suspend = true;
            break;
        }
    }

    if (needs_aneg)
        err = phy_start_aneg(phydev);
    else if (do_suspend)
        (void)phy_suspend(phydev);

    // Covers a failed link read as well as a failed autonegotiation start. Halting queues one more
    // pass, which takes the HALTED branch.
    if (err < 0)
        phy_enter_error_state(phydev);

    // Read without the lock: only the notification depends on it.
    if (old_state != READ_ONCE(phydev->state) && phydev->drv && phydev->drv->link_changed)
        phydev->drv->link_changed(phydev);

    // A polled PHY looks again in a second while it runs; the others wait for a trigger.
    mutex_guard g(&phydev->lock);
    // Tested under the lock so that a PHY halted in the meantime is not queued again by its own
    // poll.
    if (phydev->irq == PHY_IRQ_POLLED && phy_is_started(phydev))
        phy_queue_state_machine(phydev, PHY_STATE_TIME);
}

// Valid only from READY, after an attach, or HALTED, after a stop or an error. It does no
// negotiation itself: it resumes the PHY, sets UP and queues the machine, whose first pass starts
// autonegotiation.
void phy_start(phy_device* phydev)
{
    // Held through the resume, hence __phy_resume and not phy_resume, which would take the lock a
    // second time. The queued pass waits on it until the state is settled.
    mutex_guard g(&phydev->lock);
    if (phydev->state != PHY_ST_READY && phydev->state != PHY_ST_HALTED) {
        WARN(1, "called from state %s\n", phy_state_name(phydev->state));
        return;
    }
    (void)__phy_resume(phydev);
    phydev->state = PHY_ST_UP;
    phy_start_machine(phydev);
}

// Sleeps, and must be called without phydev->lock: the direct pass takes the lock, and the
// synchronous cancel waits for a running pass that may want it. READY and HALTED are refused with
// a warning, so a second stop changes nothing.
void phy_stop(phy_device* phydev)
{
    phy_sm_state state = READ_ONCE(phydev->state);
    if (state == PHY_ST_READY || state == PHY_ST_HALTED) {
        WARN(1, "called from state %s\n", phy_state_name(state));
        return;
    }
    {
        mutex_guard g(&phydev->lock);
        // Set before the direct pass, since it is this state that makes the pass report the link
        // down and suspend the PHY.
        phydev->state = PHY_ST_HALTED;
    }
    // One pass here and now: the link reported down and the PHY suspended before we return.
    phy_state_work_fn(&phydev->state_work.work);
    (void)cancel_delayed_work_sync(&phydev->state_work);
    mutex_guard g(&phydev->lock);
    if (phy_is_started(phydev))
        phydev->state = PHY_ST_UP;
}

// ---- the PHY interrupt ----

void phy_request_interrupt(phy_device* phydev)
{
    int irq = phydev->irq;
    // There is no primary handler, so the line must be one-shot: it stays masked until the thread
    // has finished its MDIO accesses. phydev serves as the cookie that tells this user apart on a
    // shared line, and free_irq needs the same pointer.
    int err = request_threaded_irq(unsigned(irq), nullptr, phy_interrupt, IRQA_ONESHOT | IRQA_SHARED,
                                   phy_name(phydev), phydev);
    if (err) {
        phy_warn(phydev, "Error %d requesting IRQ %d, falling back to polling\n", err, irq);
        // Polling is more than a label: this value makes the machine requeue itself after each
        // pass while the PHY is started.
        phydev->irq = PHY_IRQ_POLLED;
        return;
    }
    if (phy_interrupts_on(phydev)) {
        phy_warn(phydev, "Can't enable interrupt, falling back to polling\n");
        (void)phy_interrupts_off(phydev);
        (void)free_irq(unsigned(irq), phydev);
        phydev->irq = PHY_IRQ_POLLED;
    }
}

// The PHY's source is switched off before the handler goes. In the other order the PHY could keep
// asserting a shared line that no longer has a handler for it.
void phy_free_interrupt(phy_device* phydev)
{
    (void)phy_interrupts_off(phydev);
    (void)free_irq(unsigned(phydev->irq), phydev);
}

// ---- the link message and wake-on-LAN ----

void phy_print_status(phy_device* phydev)
{
    net_device* dev = phydev->attached_dev;
    if (phydev->link) {
        const char* speed = phy_speed_to_str(phydev->speed);
        const char* duplex = phy_duplex_to_str(unsigned(phydev->duplex));
        const char* pause = phy_pause_str(phydev);
        if (dev)
            netdev_info(dev, "Link is Up - %s/%s - flow control %s\n", speed, duplex, pause);
        else
            dev_info(&phydev->mdio.dev, "Link is Up - %s/%s - flow control %s\n", speed, duplex, pause);
    } else if (dev) {
        netdev_info(dev, "Link is Down\n");
    } else {
        dev_info(&phydev->mdio.dev, "Link is Down\n");
    }
}

// Leaves the record untouched when the driver has no hook. phy_suspend relies on this: it passes a
// zeroed record, so a missing hook reads as wake-on-LAN being off.
void phy_ethtool_get_wol(phy_device* phydev, ethtool_wol_rec* wol)
{
    if (phydev->drv && phydev->drv->wol_get)
        phydev->drv->wol_get(phydev, wol);
}

int phy_ethtool_set_wol(phy_device* phydev, ethtool_wol_rec* wol)
{
    if (phydev->drv && phydev->drv->wol_set)
        return phydev->drv->wol_set(phydev, wol);
    return -EOPNOTSUPP;
}

// ---- speed reduction ----

namespace {

// Polls for the end of autonegotiation: 100 times, 100 ms apart.
int phy_wait_aneg_complete(phy_device* phydev)
{
    int ret = 0;
    for (int retries = 100; retries > 0; retries--) {
        // The sleep comes before the check, so a call takes at least 100 ms, and about 10 s when
        // negotiation does not finish. An error from phy_aneg_done ends the loop early just as
        // completion does.
        msleep(100);
        ret = phy_aneg_done(phydev);
        if (ret)
            break;
    }
    if (ret < 0)
        return ret;
    return ret ? 0 : -ETIMEDOUT;
}

bool lm_empty(const u32* mask)
{
    for (int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (mask[i])
            return false;
    return true;
}

}  // namespace

// Reduces the advertisement to the slowest full-duplex mode common with the partner and keeps the
// old one in saved_adv for phy_speed_up. Forced mode has no advertisement to reduce and succeeds
// without doing anything. With sync set the call sleeps until negotiation ends or times out.
int phy_speed_down(phy_device* phydev, bool sync)
{
    if (!phydev->autoneg)
        return 0;
    if (!phydev->drv)
        return -EIO;
    link_mode_mask adv_tmp;
    lm_copy(adv_tmp, phydev->advertising);
    const phy_speed_entry* min = phy_lowest_common_full(phydev);
    // Checked before anything is modified, so on this error both advertising and saved_adv keep
    // their contents.
    if (!min)
        return -EINVAL;
    phy_clear_modes_above(phydev->advertising, int(min->speed));
    lm_copy(phydev->saved_adv, adv_tmp);
    // If the advertisement held nothing faster, the link is left alone rather than renegotiated
    // for the same result.
    if (lm_equal(phydev->advertising, adv_tmp))
        return 0;
    int ret = phy_call_config_aneg(phydev);
    if (ret)
        return ret;
    return sync ? phy_wait_aneg_complete(phydev) : 0;
}

int phy_speed_up(phy_device* phydev)
{
    // An empty saved_adv means there is no reduction to undo.
    if (!phydev->autoneg || lm_empty(phydev->saved_adv))
        return 0;
    if (!phydev->drv)
        return -EIO;
    link_mode_mask adv_tmp;
    lm_copy(adv_tmp, phydev->advertising);
    lm_copy(phydev->advertising, phydev->saved_adv);
    // Cleared once it is restored, so a second call without a new reduction returns early.
    lm_zero(phydev->saved_adv);
    if (lm_equal(phydev->advertising, adv_tmp))
        return 0;
    return phy_call_config_aneg(phydev);
}

// ---- link settings ----

void phy_ethtool_ksettings_get(phy_device* phydev, ethtool_link_settings_record* cmd)
{
    // Keeps a machine pass from changing speed, duplex or the partner's modes halfway through the
    // copy.
    mutex_guard g(&phydev->lock);
    lm_copy(cmd->supported, phydev->supported);
    lm_copy(cmd->advertising, phydev->advertising);
    lm_copy(cmd->partner_advertising, phydev->partner_adv);
    cmd->base.speed = u32(phydev->speed);
    cmd->base.duplex = u8(phydev->duplex);
    cmd->base.port = phydev->interface == PHY_IF_MOCA ? PORT_BNC : PORT_MII;
    cmd->base.transceiver = phydev->internal ? XCVR_INTERNAL : XCVR_EXTERNAL;
    cmd->base.phy_addr = u8(phydev->mdio.addr);
    cmd->base.autoneg = phydev->autoneg;
    cmd->base.mdix_control = phydev->mdix_control;
    cmd->base.mdix_state = phydev->mdix_status;
}

namespace {

// The checks of both request forms; `adv_given` is whether the request names any mode.
int validate_link_request(phy_device* phydev, u8 phy_addr, u8 autoneg, u32 speed, u8 duplex, bool adv_given)
{
    if (phy_addr != phydev->mdio.addr)
        return -EINVAL;
    if (autoneg != 0 && autoneg != 1)
        return -EINVAL;
    // Autonegotiation with no mode to offer could not bring up a link.
    if (autoneg == 1 && !adv_given)
        return -EINVAL;
    // Speed and duplex are checked only for forced mode, which takes 10, 100 or 1000 here; 2500
    // with autoneg 0 fails. With autoneg 1 they are not looked at, as negotiation decides them.
    if (autoneg == 0 &&
        ((speed != 10 && speed != 100 && speed != 1000) || (duplex != PHY_DUPLEX_HALF && duplex != PHY_DUPLEX_FULL)))
        return -EINVAL;
    return 0;
}

// Expects values that already passed validate_link_request. The result of the autonegotiation
// start is dropped, so both request functions return 0 once the checks pass.
void apply_link_request(phy_device* phydev, u8 autoneg, u32 speed, u8 duplex, const u32* advertising, u8 mdix_ctrl)
{
    phydev->autoneg = autoneg;
    phydev->speed = int(speed);
    lm_copy(phydev->advertising, advertising);
    // The autonegotiation bit follows the autoneg field, whatever the request's own mask says
    // about it.
    lm_assign(LM_AUTONEG, phydev->advertising, autoneg == 1);
    phydev->duplex = duplex;
    phydev->mdix_control = mdix_ctrl;
    (void)phy_start_aneg(phydev);
}

}  // namespace

int phy_ethtool_ksettings_set(phy_device* phydev, const ethtool_link_settings_record* cmd)
{
    link_mode_mask advertising;
    // Masked before validation, so an autonegotiation request naming only unsupported modes counts
    // as naming none and is rejected.
    lm_and(advertising, cmd->advertising, phydev->supported);
    int err = validate_link_request(phydev, cmd->base.phy_addr, cmd->base.autoneg, cmd->base.speed,
                                    cmd->base.duplex, !lm_empty(advertising));
    if (err)
        return err;
    apply_link_request(phydev, cmd->base.autoneg, cmd->base.speed, cmd->base.duplex, advertising,
                       cmd->base.mdix_control);
    return 0;
}

int phy_ethtool_sset(phy_device* phydev, const ethtool_legacy_settings_rec* cmd)
{
    // The legacy record splits the speed into two 16-bit halves. 1000 fits in the low one; 100000
    // is 0x186a0 and arrives as 0x86a0 with a high half of 1.
    u32 speed = u32(cmd->speed) | u32(cmd->speed_high) << 16;
    int err = validate_link_request(phydev, cmd->phy_addr, cmd->autoneg, speed, cmd->duplex, cmd->advertising != 0);
    if (err)
        return err;
    // The legacy mask covers only the first 32 link modes; the remaining words are zero, so later
    // modes are not advertised through this call.
    link_mode_mask requested = {cmd->advertising, 0, 0};
    link_mode_mask advertising;
    lm_and(advertising, requested, phydev->supported);
    apply_link_request(phydev, cmd->autoneg, speed, cmd->duplex, advertising, cmd->mdix_control);
    return 0;
}

int phy_ethtool_get_link_ksettings(net_device* ndev, ethtool_link_settings_record* cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    phy_ethtool_ksettings_get(ndev->phydev, cmd);
    return 0;
}

int phy_ethtool_set_link_ksettings(net_device* ndev, const ethtool_link_settings_record* cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    return phy_ethtool_ksettings_set(ndev->phydev, cmd);
}

int phy_ethtool_nway_reset(net_device* ndev)
{
    phy_device* phydev = ndev->phydev;
    if (!phydev)
        return -ENODEV;
    // Checked here because phy_restart_aneg goes straight to the generic calls without looking at
    // the driver.
    if (!phydev->drv)
        return -EIO;
    return phy_restart_aneg(phydev);
}

// ---- energy-efficient Ethernet ----

namespace {

// EEE register bit, ethtool mask bit, link-mode bit.
constexpr struct {
    u16 reg;
    u32 ethtool;
    int mode;
} eee_modes[] = {
    {EEE_ADV_100TX, 0x8, LM_100TX_FULL},        {EEE_ADV_1000T, 0x20, LM_1000T_FULL},
    {EEE_ADV_10GT, 0x1000, LM_10GT_FULL},       {EEE_ADV_1000KX, 0x20000, LM_1000KX_FULL},
    {EEE_ADV_10GKX4, 0x40000, LM_10GKX4_FULL},  {EEE_ADV_10GKR, 0x80000, LM_10GKR_FULL},
};

// Clears the mask first, so the result holds just the modes of this register value. Bits without a
// table row are dropped.
void eee_adv_to_link_modes(u32* mask, u16 eee_adv)
{
    lm_zero(mask);
    for (const auto& e : eee_modes)
        if (eee_adv & e.reg)
            lm_set(e.mode, mask);
}

}  // namespace

// For example, a register with the 100TX and 1000T bits set gives 0x8 | 0x20 = 0x28. Bits the
// table does not know are left out, so a nonzero register can still give 0.
u32 mmd_eee_adv_to_ethtool(u16 eee_adv)
{
    u32 adv = 0;
    for (const auto& e : eee_modes)
        if (eee_adv & e.reg)
            adv |= e.ethtool;
    return adv;
}

u16 ethtool_adv_to_mmd_eee(u32 adv)
{
    u16 reg = 0;
    for (const auto& e : eee_modes)
        if (adv & e.ethtool)
            reg = u16(reg | e.reg);
    return reg;
}

// Succeeds only if EEE can be used on the link as it stands now: full duplex, the PHY capable, and
// a mode advertised by both sides that matches the current speed. Only then is the optional clock
// stop enabled.
int phy_init_eee(phy_device* phydev, bool clk_stop_enable)
{
    if (!phydev->drv)
        return -EIO;
    if (phydev->duplex != PHY_DUPLEX_FULL)
        return -EPROTONOSUPPORT;
    // Refreshes speed and duplex, which the final lookup compares with the common modes.
    int status = phy_read_status(phydev);
    if (status)
        return status;

    int cap = phy_read_mmd(phydev, MMD_PCS, PCS_EEE_ABLE);
    // A read error and an empty register both end as "not supported". The conversion also rejects
    // a PHY whose only capability bits are outside the table.
    if (cap <= 0 || !mmd_eee_adv_to_ethtool(u16(cap)))
        return -EPROTONOSUPPORT;
    int lp = phy_read_mmd(phydev, MMD_AN, AN_EEE_LPABLE);
    if (lp <= 0)
        return -EPROTONOSUPPORT;
    int adv = phy_read_mmd(phydev, MMD_AN, AN_EEE_ADV);
    if (adv <= 0)
        return -EPROTONOSUPPORT;

    link_mode_mask own, partner, common;
    eee_adv_to_link_modes(own, u16(adv));
    eee_adv_to_link_modes(partner, u16(lp));
    lm_and(common, own, partner);
    // A common mode at another speed is not enough. On a link at 1000 full where both sides
    // advertise EEE for 100TX only, the exact lookup finds nothing and EEE is refused.
    if (!phy_lookup_setting(phydev->speed, phydev->duplex, common, true))
        return -EPROTONOSUPPORT;

    if (clk_stop_enable) {
        // The clear mask is 0, so the clock-stop bit is added and the rest of the register is
        // kept.
        int ret = phy_modify_mmd(phydev, MMD_PCS, MMD_CTRL1, 0, PCS_CTRL1_CLKSTOP_EN);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The result shares one int: a negative value is the error, anything else the register's content.
int phy_get_eee_err(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    return phy_read_mmd(phydev, MMD_PCS, PCS_EEE_WK_ERR);
}

// Fills the record as it reads, so after an error the earlier fields are already written and the
// later ones are not.
int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee_rec* data)
{
    if (!phydev->drv)
        return -EIO;
    int val = phy_read_mmd(phydev, MMD_PCS, PCS_EEE_ABLE);
    if (val < 0)
        return val;
    data->fields[EEE_F_SUPPORTED] = mmd_eee_adv_to_ethtool(u16(val));
    val = phy_read_mmd(phydev, MMD_AN, AN_EEE_ADV);
    if (val < 0)
        return val;
    u32 adv = mmd_eee_adv_to_ethtool(u16(val));
    data->fields[EEE_F_ADVERTISED] = adv;
    data->fields[EEE_F_ENABLED] = adv != 0;
    val = phy_read_mmd(phydev, MMD_AN, AN_EEE_LPABLE);
    if (val < 0)
        return val;
    u32 lp = mmd_eee_adv_to_ethtool(u16(val));
    data->fields[EEE_F_LP_ADVERTISED] = lp;
    // Active means that the two advertisements overlap. Unlike phy_init_eee, this does not compare
    // them with the current link speed.
    data->fields[EEE_F_ACTIVE] = (adv & lp) != 0;
    return 0;
}

// Works out the new advertisement from the request, and touches the hardware only if it differs
// from the one in the register, so repeating a request does not drop the link.
int phy_ethtool_set_eee(phy_device* phydev, const ethtool_eee_rec* data)
{
    if (!phydev->drv)
        return -EIO;
    int cap = phy_read_mmd(phydev, MMD_PCS, PCS_EEE_ABLE);
    if (cap < 0)
        return cap;
    int old_adv = phy_read_mmd(phydev, MMD_AN, AN_EEE_ADV);
    if (old_adv < 0)
        return old_adv;

    u16 adv = 0;
    if (data->fields[EEE_F_ENABLED]) {
        u32 given = data->fields[EEE_F_ADVERTISED];
        // An empty mode list means everything the PHY is capable of; otherwise the list is cut
        // down to that. With 100TX and 1000T capable, a request of 0x1020 keeps 1000T and loses
        // 10GT.
        adv = given ? u16(ethtool_adv_to_mmd_eee(given) & cap) : u16(cap);
        // Modes flagged as broken for this PHY are removed even when asked for by name.
        adv = u16(adv & ~phydev->eee_broken);
    }
    if (adv == old_adv)
        return 0;
    int ret = phy_write_mmd(phydev, MMD_AN, AN_EEE_ADV, adv);
    if (ret < 0)
        return ret;
    // The new advertisement counts only once the link is negotiated again.
    if (phydev->autoneg) {
        ret = phy_restart_aneg(phydev);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// ---- the MII register requests ----

namespace {

// Bit 15 marks a Clause 45 id and bits 10 to 14 must be zero; the low ten bits hold port and
// device. 0x8061 qualifies and means port 3, device 1, while a plain address such as 3 does not.
constexpr bool mii_id_is_c45(u16 id) { return (id & 0xfc00) == 0x8000; }

// The bus address and register number a request names.
void mii_target(const netif_mii_data* mii, int* prtad, u32* devad)
{
    if (mii_id_is_c45(mii->phy_id)) {
        *prtad = (mii->phy_id >> 5) & 0x1f;
        *devad = c45_regnum(mii->phy_id & 0x1f, mii->reg_num);
    } else {
        *prtad = mii->phy_id;
        *devad = mii->reg_num;
    }
}

}  // namespace

// Reads and writes go straight to the bus and can address other devices on it. Writes to this
// PHY's own control and advertisement registers are also mirrored into phydev, so that the machine
// does not later work from outdated settings.
int phy_mii_ioctl(phy_device* phydev, ::netif_request* ifr, int cmd)
{
    auto* mii = reinterpret_cast<netif_mii_data*>(ifr->u.raw);
    // The request record is laid over the raw bytes of ifr, so it has to fit inside them.
    static_assert(sizeof(netif_mii_data) <= sizeof(ifr->u.raw));
    int prtad;
    u32 devad;
    u16 val = mii->val_in;
    bool change_autoneg = false;

    switch (cmd) {
    case NETIOC_GET_MII_PHY:
        // Puts in the PHY's own address and then falls through, so this command also returns the
        // content of the register named in the request.
        mii->phy_id = u16(phydev->mdio.addr);
        [[fallthrough]];
    case NETIOC_GET_MII_REG:
        mii_target(mii, &prtad, &devad);
        mii->val_out = u16(mdiobus_read(phydev->mdio.bus, prtad, devad));
        return 0;

    case NETIOC_SET_MII_REG:
        mii_target(mii, &prtad, &devad);
        // A write that the PHY's own settings must follow.
        if (prtad == phydev->mdio.addr) {
            switch (devad) {
            case C22_CONTROL:
                // Neither reset nor autonegotiation is requested, so the write forces a mode, and
                // speed and duplex are taken from its bits. A write with the reset bit is recorded
                // as autonegotiation on, even if the enable bit is clear.
                if (!(val & (CTL_RESET | CTL_ANEG_ENABLE))) {
                    // Only a switch between negotiated and forced mode needs a new start. Going
                    // from one forced mode to another is done by the register write itself.
                    if (phydev->autoneg)
                        change_autoneg = true;
                    phydev->autoneg = 0;
                    phydev->duplex = (val & CTL_FULL_DUPLEX) ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
                    // Tested first, so a value with both speed bits set is recorded as 1000.
                    if (val & CTL_SPEED1000)
                        phydev->speed = 1000;
                    else if (val & CTL_SPEED100)
                        phydev->speed = 100;
                    else
                        phydev->speed = 10;
                } else {
                    if (!phydev->autoneg)
                        change_autoneg = true;
                    phydev->autoneg = 1;
                }
                break;
            case C22_ADVERTISE:
                // Takes the new advertisement over into phydev, because the autonegotiation start
                // that follows configures the PHY from there.
                c28_lpa_to_linkmode(phydev->advertising, val);
                change_autoneg = true;
                break;
            case C22_CTRL1000:
                lm_assign(LM_1000T_HALF, phydev->advertising, val & CTL1000_ADV_HALF);
                lm_assign(LM_1000T_FULL, phydev->advertising, val & CTL1000_ADV_FULL);
                change_autoneg = true;
                break;
            default:
                break;
            }
        }
        (void)mdiobus_write(phydev->mdio.bus, prtad, devad, val);
        // A chip reset loses the configuration, so the PHY is initialised again. This returns
        // before the change_autoneg check, so no separate start follows.
        if (prtad == phydev->mdio.addr && devad == C22_CONTROL && (val & CTL_RESET))
            return phy_init_hw(phydev);
        if (change_autoneg)
            return phy_start_aneg(phydev);
        return 0;

    case NETIOC_SET_HW_STAMPING:
        if (phydev->drv && phydev->drv->hw_timestamp)
            return phydev->drv->hw_timestamp(phydev, ifr);
        return -EOPNOTSUPP;

    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace varnu
