// Virtual Channel state across resets: the MFVC, VC and VC9 capabilities' arbitration tables
// and resource controls. One routine walks the capability for all three jobs (sizing the
// buffer, saving, restoring), so that the buffer layout cannot differ between them.
//
// Buffer layout: Port VC Control in a 4-byte slot; the VC arbitration table when the port has
// low-priority VCs and one; then per VC its port arbitration table (when it has one) and its
// resource control dword. Tables are copied a dword at a time.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/string.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

struct vc_cap_kind {
    u16 id;
    const char* name;
};
constexpr vc_cap_kind vc_caps[] = {
    {cfg::ext_cap_id_mfvc, "MFVC"},
    {cfg::ext_cap_id_vc, "VC"},
    {cfg::ext_cap_id_vc9, "VC9"},
};

int res_ctrl_pos(int pos, int vc) { return pos + cfg::vc_res_ctrl + vc * cfg::vc_res_stride; }
int res_status_pos(int pos, int vc) { return pos + cfg::vc_res_status + vc * cfg::vc_res_stride; }

// Copies `bytes` of a table at `table` to or from the buffer at `data` (null: only counts).
void transfer_table(pci_dev* dev, int table, u8* data, int bytes, bool save)
{
    if (!data)
        return;
    for (int i = 0; i < bytes; i += 4) {
        u32 v;
        if (save) {
            pci_read_config_dword(dev, table + i, &v);
            memcpy(data + i, &v, 4);
        } else {
            memcpy(&v, data + i, 4);
            pci_write_config_dword(dev, table + i, v);
        }
    }
}

// Enables VC `vc` of the capability at `pos`, and the VC of the same id on the bridge above,
// which must be enabled after this end for the link to negotiate it again.
void vc_enable(pci_dev* dev, int pos, int vc, bool is_vc9)
{
    int type = pci_pcie_type(dev);
    if (type != cfg::exp_type_root_port && type != cfg::exp_type_downstream &&
        type != cfg::exp_type_pcie_bridge)
        return;
    int ctrl_pos = res_ctrl_pos(pos, vc);
    u32 ctrl;
    pci_read_config_dword(dev, ctrl_pos, &ctrl);
    u32 id = (ctrl & cfg::vc_res_ctrl_id) >> 24;

    pci_dev* link = nullptr;
    int link_ctrl_pos = 0;
    int link_status_pos = 0;
    pci_dev* bridge = dev->bus->leading_bridge;
    if (!is_vc9 && dev->bus->parent && bridge) {
        u16 bpos = pci_find_ext_capability(bridge, cfg::ext_cap_id_vc);
        if (bpos) {
            u32 cap1;
            pci_read_config_dword(bridge, bpos + cfg::vc_port_cap1, &cap1);
            int evcc = cap1 & cfg::vc_cap1_evcc;
            // VC0 is always enabled; only the extended VCs can be partners.
            for (int i = 1; i <= evcc; i++) {
                u32 bctrl;
                pci_read_config_dword(bridge, res_ctrl_pos(bpos, i), &bctrl);
                if (((bctrl & cfg::vc_res_ctrl_id) >> 24) == id) {
                    link = bridge;
                    link_ctrl_pos = res_ctrl_pos(bpos, i);
                    link_status_pos = res_status_pos(bpos, i);
                    break;
                }
            }
        }
    }
    if (link) {
        u32 lctrl;
        pci_read_config_dword(link, link_ctrl_pos, &lctrl);
        if (lctrl & cfg::vc_res_ctrl_enable) {
            lctrl &= ~cfg::vc_res_ctrl_enable;
            pci_write_config_dword(link, link_ctrl_pos, lctrl);
        }
        lctrl |= cfg::vc_res_ctrl_enable;
        pci_write_config_dword(link, link_ctrl_pos, lctrl);
    }
    pci_write_config_dword(dev, ctrl_pos, ctrl | cfg::vc_res_ctrl_enable);
    if (!pci_wait_pending_clear(dev, res_status_pos(pos, vc), cfg::vc_res_status_negotiating))
        dev_err(&dev->dev, "VC%d negotiation stuck pending\n", int(id));
    if (link && !pci_wait_pending_clear(link, link_status_pos, cfg::vc_res_status_negotiating))
        dev_err(&link->dev, "VC%d negotiation stuck pending\n", int(id));
}

}  // namespace

int pci_vc_transfer(pci_dev* dev, int pos, pci_saved_cap_record* buf, bool save)
{
    if (buf) {
        int want = pci_vc_transfer(dev, pos, nullptr, save);
        if (u32(want) != buf->size) {
            dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
            return -ENOMEM;
        }
    }
    u8* data = buf ? reinterpret_cast<u8*>(buf->data) : nullptr;
    bool is_vc9 = pci_find_ext_capability(dev, cfg::ext_cap_id_vc9) == pos;

    u32 cap1;
    pci_read_config_dword(dev, pos + cfg::vc_port_cap1, &cap1);
    int evcc = cap1 & cfg::vc_cap1_evcc;
    int lpevcc = (cap1 & cfg::vc_cap1_lpevcc) >> 4;
    int entry_bits = 1 << ((cap1 & cfg::vc_cap1_arb_size) >> 10);
    int len = 0;

    // Port VC Control: on restore it goes back first, so that the table load below is asked
    // for with the arbitration selection in place.
    if (data) {
        u16 ctrl;
        if (save) {
            pci_read_config_word(dev, pos + cfg::vc_port_ctrl, &ctrl);
            memcpy(data, &ctrl, sizeof(ctrl));
        } else {
            memcpy(&ctrl, data, sizeof(ctrl));
            pci_write_config_word(dev, pos + cfg::vc_port_ctrl, ctrl);
        }
    }
    len += 4;

    if (lpevcc) {
        u32 cap2;
        pci_read_config_dword(dev, pos + cfg::vc_port_cap2, &cap2);
        int table = ((cap2 >> 24) & 0xff) * 16;
        if (table) {
            int phases = 0;
            if (cap2 & cfg::vc_cap2_128_phase)
                phases = 128;
            else if (cap2 & cfg::vc_cap2_64_phase)
                phases = 64;
            else if (cap2 & cfg::vc_cap2_32_phase)
                phases = 32;
            int bytes = (lpevcc + 1) * phases * 4 / 8;
            if (bytes) {
                transfer_table(dev, pos + table, data ? data + len : nullptr, bytes, save);
                if (data && !save) {
                    u16 ctrl;
                    pci_read_config_word(dev, pos + cfg::vc_port_ctrl, &ctrl);
                    pci_write_config_word(dev, pos + cfg::vc_port_ctrl, ctrl | cfg::vc_port_ctrl_load_table);
                    if (!pci_wait_pending_clear(dev, pos + cfg::vc_port_status, cfg::vc_port_status_table))
                        dev_err(&dev->dev, "VC arbitration table failed to load\n");
                }
                len += bytes;
            }
        }
    }

    for (int i = 0; i <= evcc; i++) {
        u32 rcap;
        pci_read_config_dword(dev, pos + cfg::vc_res_cap + i * cfg::vc_res_stride, &rcap);
        int table = ((rcap >> 24) & 0xff) * 16;
        int phases = 0;
        if (rcap & cfg::vc_res_cap_256_phase)
            phases = 256;
        else if (rcap & (cfg::vc_res_cap_128_phase | cfg::vc_res_cap_128_phase_tb))
            phases = 128;
        else if (rcap & cfg::vc_res_cap_64_phase)
            phases = 64;
        else if (rcap & cfg::vc_res_cap_32_phase)
            phases = 32;
        int bytes = entry_bits * phases / 8;
        if (table && bytes) {
            transfer_table(dev, pos + table, data ? data + len : nullptr, bytes, save);
            len += bytes;
        }

        int ctrl_pos = res_ctrl_pos(pos, i);
        if (data && save) {
            u32 ctrl;
            pci_read_config_dword(dev, ctrl_pos, &ctrl);
            memcpy(data + len, &ctrl, 4);
        } else if (data) {
            u32 saved, now;
            memcpy(&saved, data + len, 4);
            pci_read_config_dword(dev, ctrl_pos, &now);
            // The enable bit is not restored by a plain write: enabling has its own sequence.
            u32 ctrl = (saved & ~cfg::vc_res_ctrl_enable) | (now & cfg::vc_res_ctrl_enable);
            pci_write_config_dword(dev, ctrl_pos, ctrl);
            if (saved & cfg::vc_res_ctrl_arb_select) {
                pci_write_config_dword(dev, ctrl_pos, ctrl | cfg::vc_res_ctrl_load_table);
                if (!pci_wait_pending_clear(dev, res_status_pos(pos, i), cfg::vc_res_status_table))
                    dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", i);
            }
            if ((saved ^ now) & cfg::vc_res_ctrl_enable)
                vc_enable(dev, pos, i, is_vc9);
        }
        len += 4;
    }
    return buf ? 0 : len;
}

int pci_save_vc_state(pci_dev* dev)
{
    for (const vc_cap_kind& kind : vc_caps) {
        u16 pos = pci_find_ext_capability(dev, kind.id);
        if (!pos)
            continue;
        pci_saved_cap_record* buf = pci_saved_ext_cap_find(dev, kind.id);
        if (!buf) {
            dev_err(&dev->dev, "%s buffer not found in %s\n", kind.name, "pci_save_vc_state");
            return -ENOMEM;
        }
        if (int rc = pci_vc_transfer(dev, pos, buf, true)) {
            dev_err(&dev->dev, "%s save unsuccessful %s\n", kind.name, "pci_save_vc_state");
            return rc;
        }
    }
    return 0;
}

void pci_vc_restore_state(pci_dev* dev)
{
    for (const vc_cap_kind& kind : vc_caps) {
        u16 pos = pci_find_ext_capability(dev, kind.id);
        pci_saved_cap_record* buf = pci_saved_ext_cap_find(dev, kind.id);
        if (!pos || !buf)
            continue;
        (void)pci_vc_transfer(dev, pos, buf, false);
    }
}

void pci_vc_save_buffers_alloc(pci_dev* dev)
{
    for (const vc_cap_kind& kind : vc_caps) {
        u16 pos = pci_find_ext_capability(dev, kind.id);
        if (!pos)
            continue;
        int len = pci_vc_transfer(dev, pos, nullptr, false);
        if (pci_cap_save_buffer_add(dev, kind.id, true, len))
            dev_err(&dev->dev, "unable to preallocate %s save buffer\n", kind.name);
    }
}

}  // namespace varnu
