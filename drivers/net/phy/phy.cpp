// The PHY state machine and what a network device drives through it: start and stop, the
// autonegotiation start and restart, the PHY interrupt, the link message and wake-on-LAN.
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
#include <varnu/workqueue.h>

namespace varnu {

namespace {

bool uses_c45_paths(const phy_device* phydev) { return phydev->clause45 && !(phydev->c45.pkg_devices & 1); }

void phy_trigger_machine(phy_device* phydev) { phy_queue_state_machine(phydev, 0); }

// A driver operation failed: the PHY halts, and the machine's next pass reports the link
// down and suspends it.
void phy_error(phy_device* phydev)
{
    WARN_ON(1);
    {
        mutex_guard g(&phydev->lock);
        phydev->state = PHY_ST_HALTED;
    }
    phy_trigger_machine(phydev);
}

void phy_link_up(phy_device* phydev)
{
    if (phydev->link_change_fn)
        phydev->link_change_fn(phydev, true, true);
}

void phy_link_down(phy_device* phydev)
{
    if (phydev->link_change_fn)
        phydev->link_change_fn(phydev, false, true);
}

// Reads the link and reports a change of it. Lock held.
int phy_check_link_status(phy_device* phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    // Some PHYs report the link down while in loopback.
    if (phydev->in_loopback)
        return 0;
    int err = phy_read_status(phydev);
    if (err)
        return err;
    if (phydev->link && phydev->state != PHY_ST_RUNNING) {
        phydev->state = PHY_ST_RUNNING;
        phy_link_up(phydev);
    } else if (!phydev->link && phydev->state != PHY_ST_NOLINK) {
        phydev->state = PHY_ST_NOLINK;
        phy_link_down(phydev);
    }
    return 0;
}

// Forced mode: the requested speed and duplex, or the nearest slower mode supported.
void phy_sanitize_settings(phy_device* phydev)
{
    const phy_speed_entry* setting = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);
    if (setting) {
        phydev->speed = int(setting->speed);
        phydev->duplex = setting->duplex;
    } else {
        phydev->speed = PHY_SPEED_UNKNOWN;
        phydev->duplex = PHY_DUPLEX_UNKNOWN;
    }
}

int phy_clear_interrupt(phy_device* phydev)
{
    return phydev->drv->irq_ack ? phydev->drv->irq_ack(phydev) : 0;
}

int phy_config_interrupt(phy_device* phydev)
{
    return phydev->drv->irq_setup ? phydev->drv->irq_setup(phydev) : 0;
}

int phy_enable_interrupts(phy_device* phydev)
{
    int err = phy_clear_interrupt(phydev);
    if (err < 0)
        return err;
    phydev->interrupts = 1;
    return phy_config_interrupt(phydev);
}

int phy_disable_interrupts(phy_device* phydev)
{
    phydev->interrupts = 0;
    int err = phy_config_interrupt(phydev);
    if (err)
        return err;
    return phy_clear_interrupt(phydev);
}

irqreturn_t phy_interrupt(int irq, void* dev_id)
{
    (void)irq;
    auto* phydev = static_cast<phy_device*>(dev_id);
    const phy_driver* drv = phydev->drv;
    if (drv->irq_pending && !drv->irq_pending(phydev))
        return IRQ_UNCLAIMED;
    if (drv->irq_handle) {
        if (drv->irq_handle(phydev)) {
            phy_error(phydev);
            return IRQ_UNCLAIMED;
        }
    } else {
        phy_trigger_machine(phydev);
    }
    // A driver that checks its own interrupt acknowledges it there.
    if (drv->irq_pending)
        return IRQ_CLAIMED;
    if (drv->irq_ack && drv->irq_ack(phydev)) {
        phy_error(phydev);
        return IRQ_UNCLAIMED;
    }
    return IRQ_CLAIMED;
}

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
int phy_config_aneg(phy_device* phydev)
{
    if (phydev->drv->setup_aneg)
        return phydev->drv->setup_aneg(phydev);
    if (uses_c45_paths(phydev))
        return genphy_c45_config_aneg(phydev);
    return genphy_config_aneg(phydev);
}

}  // namespace

const char* phy_state_to_str(phy_sm_state state)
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

int phy_aneg_done(phy_device* phydev)
{
    if (phydev->drv && phydev->drv->aneg_finished)
        return phydev->drv->aneg_finished(phydev);
    return phydev->clause45 ? genphy_c45_aneg_done(phydev) : genphy_aneg_done(phydev);
}

int phy_start_aneg(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    if (!phydev->autoneg)
        phy_sanitize_settings(phydev);
    int err = phy_config_aneg(phydev);
    if (err < 0)
        return err;
    if (phy_is_started(phydev))
        err = phy_check_link_status(phydev);
    return err;
}

void phy_queue_state_machine(phy_device* phydev, unsigned long delay)
{
    (void)mod_delayed_work(system_power_efficient_wq, &phydev->state_work, delay);
}

void phy_start_machine(phy_device* phydev) { phy_trigger_machine(phydev); }

void phy_mac_interrupt(phy_device* phydev) { phy_trigger_machine(phydev); }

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
            needs_aneg = true;
            break;
        case PHY_ST_NOLINK:
        case PHY_ST_RUNNING:
            err = phy_check_link_status(phydev);
            break;
        case PHY_ST_HALTED:
            if (phydev->link) {
                phydev->link = 0;
                phy_link_down(phydev);
            }
            do_suspend = true;
            break;
        }
    }

    if (needs_aneg)
        err = phy_start_aneg(phydev);
    else if (do_suspend)
        (void)phy_suspend(phydev);

    if (err < 0)
        phy_error(phydev);

    // Read without the lock: only the notification depends on it.
    if (old_state != READ_ONCE(phydev->state) && phydev->drv && phydev->drv->link_changed)
        phydev->drv->link_changed(phydev);

    // A polled PHY looks again in a second while it runs; the others wait for a trigger.
    mutex_guard g(&phydev->lock);
    if (phydev->irq == PHY_IRQ_POLLED && phy_is_started(phydev))
        phy_queue_state_machine(phydev, PHY_STATE_TIME);
}

void phy_start(phy_device* phydev)
{
    mutex_guard g(&phydev->lock);
    if (phydev->state != PHY_ST_READY && phydev->state != PHY_ST_HALTED) {
        WARN(1, "called from state %s\n", phy_state_to_str(phydev->state));
        return;
    }
    (void)__phy_resume(phydev);
    phydev->state = PHY_ST_UP;
    phy_start_machine(phydev);
}

void phy_stop(phy_device* phydev)
{
    phy_sm_state state = READ_ONCE(phydev->state);
    if (state == PHY_ST_READY || state == PHY_ST_HALTED) {
        WARN(1, "called from state %s\n", phy_state_to_str(state));
        return;
    }
    {
        mutex_guard g(&phydev->lock);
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
    int err = request_threaded_irq(unsigned(irq), nullptr, phy_interrupt, IRQA_ONESHOT | IRQA_SHARED,
                                   phy_name(phydev), phydev);
    if (err) {
        phy_warn(phydev, "Error %d requesting IRQ %d, falling back to polling\n", err, irq);
        phydev->irq = PHY_IRQ_POLLED;
        return;
    }
    if (phy_enable_interrupts(phydev)) {
        phy_warn(phydev, "Can't enable interrupt, falling back to polling\n");
        (void)phy_disable_interrupts(phydev);
        (void)free_irq(unsigned(irq), phydev);
        phydev->irq = PHY_IRQ_POLLED;
    }
}

void phy_free_interrupt(phy_device* phydev)
{
    (void)phy_disable_interrupts(phydev);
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

}  // namespace varnu
