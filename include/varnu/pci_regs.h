// Offsets and bits of PCI configuration space, as the PCI and PCI Express buses lay it out.
// Each layer adds the registers it reads in a section of its own.
#pragma once

#include <varnu/types.h>

namespace varnu::pcicfg {

// ---- the common header (types 0, 1 and 2) ----
constexpr int vendor_id = 0x00;
constexpr int device_id = 0x02;
constexpr int command = 0x04;
constexpr u16 cmd_io = 0x0001;
constexpr u16 cmd_memory = 0x0002;
constexpr u16 cmd_master = 0x0004;
constexpr u16 cmd_special = 0x0008;
constexpr u16 cmd_invalidate = 0x0010;
constexpr u16 cmd_vga_palette = 0x0020;
constexpr u16 cmd_parity = 0x0040;
constexpr u16 cmd_serr = 0x0100;
constexpr u16 cmd_fast_back = 0x0200;
constexpr u16 cmd_intx_disable = 0x0400;
constexpr int status = 0x06;
constexpr u16 status_imm_ready = 0x0001;
constexpr u16 status_interrupt = 0x0008;
constexpr u16 status_cap_list = 0x0010;
constexpr u16 status_66mhz = 0x0020;
constexpr u16 status_parity = 0x0100;  // master data parity error
constexpr u16 status_sig_target_abort = 0x0800;
constexpr u16 status_rec_target_abort = 0x1000;
constexpr u16 status_rec_master_abort = 0x2000;
constexpr u16 status_sig_system_error = 0x4000;
constexpr u16 status_detected_parity = 0x8000;
constexpr int class_revision = 0x08;  // revision in bits 7..0, class code in 31..8
constexpr int revision_id = 0x08;
constexpr int class_prog = 0x09;
constexpr int class_device = 0x0a;  // subclass and base class
constexpr int cache_line_size = 0x0c;
constexpr int latency_timer = 0x0d;
constexpr int header_type = 0x0e;
constexpr u8 header_type_mask = 0x7f;
constexpr u8 header_type_mfd = 0x80;
constexpr u8 header_type_normal = 0;
constexpr u8 header_type_bridge = 1;
constexpr u8 header_type_cardbus = 2;
constexpr int bist = 0x0f;

// ---- BARs ----
constexpr int bar0 = 0x10;  // bar0 + 4 * n; six in a type-0 header, two in a type-1 header
constexpr u32 bar_space_io = 0x01;
constexpr u32 bar_mem_type_mask = 0x06;
constexpr u32 bar_mem_type_32 = 0x00;
constexpr u32 bar_mem_type_1m = 0x02;
constexpr u32 bar_mem_type_64 = 0x04;
constexpr u32 bar_mem_prefetch = 0x08;
constexpr u32 bar_mem_mask = ~0x0fu;
constexpr u32 bar_io_mask = ~0x03u;

// ---- type 0 ----
constexpr int cardbus_cis = 0x28;
constexpr int subsystem_vendor_id = 0x2c;
constexpr int subsystem_id = 0x2e;
constexpr int rom_address = 0x30;
constexpr u32 rom_enable = 0x01;
constexpr u32 rom_address_mask = ~0x7ffu;
constexpr int capability_list = 0x34;
constexpr int interrupt_line = 0x3c;
constexpr int interrupt_pin = 0x3d;
constexpr int min_gnt = 0x3e;
constexpr int max_lat = 0x3f;

// ---- type 1 (PCI-to-PCI bridge) ----
constexpr int primary_bus = 0x18;
constexpr int secondary_bus = 0x19;
constexpr int subordinate_bus = 0x1a;
constexpr int sec_latency_timer = 0x1b;
constexpr int io_base = 0x1c;
constexpr int io_limit = 0x1d;
constexpr u8 io_range_type_mask = 0x0f;
constexpr u8 io_range_type_16 = 0x00;
constexpr u8 io_range_type_32 = 0x01;
constexpr int sec_status = 0x1e;
constexpr int memory_base = 0x20;
constexpr int memory_limit = 0x22;
constexpr int pref_memory_base = 0x24;
constexpr int pref_memory_limit = 0x26;
constexpr u16 pref_range_type_mask = 0x0f;
constexpr u16 pref_range_type_64 = 0x01;
constexpr int pref_base_upper32 = 0x28;
constexpr int pref_limit_upper32 = 0x2c;
constexpr int io_base_upper16 = 0x30;
constexpr int io_limit_upper16 = 0x32;
constexpr int rom_address1 = 0x38;
constexpr int bridge_control = 0x3e;
constexpr u16 bridge_ctl_parity = 0x0001;
constexpr u16 bridge_ctl_serr = 0x0002;
constexpr u16 bridge_ctl_isa = 0x0004;
constexpr u16 bridge_ctl_vga = 0x0008;
constexpr u16 bridge_ctl_master_abort = 0x0020;
constexpr u16 bridge_ctl_bus_reset = 0x0040;
constexpr u16 bridge_ctl_fast_back = 0x0080;

// ---- type 2 (CardBus bridge) ----
constexpr int cb_capability_list = 0x14;
constexpr int cb_primary_bus = 0x18;
constexpr int cb_card_bus = 0x19;
constexpr int cb_subordinate_bus = 0x1a;
constexpr int cb_subsystem_vendor_id = 0x40;
constexpr int cb_subsystem_id = 0x42;

// ---- capability identifiers ----
constexpr u8 cap_list_id = 0;    // offset of the identifier in a capability
constexpr u8 cap_list_next = 1;  // offset of the next pointer
constexpr u8 cap_id_pm = 0x01;
constexpr u8 cap_id_agp = 0x02;
constexpr u8 cap_id_vpd = 0x03;
constexpr u8 cap_id_slotid = 0x04;
constexpr u8 cap_id_msi = 0x05;
constexpr u8 cap_id_chswp = 0x06;
constexpr u8 cap_id_pcix = 0x07;
constexpr u8 cap_id_ht = 0x08;
constexpr u8 cap_id_vndr = 0x09;
constexpr u8 cap_id_dbg = 0x0a;
constexpr u8 cap_id_ssvid = 0x0d;
constexpr u8 cap_id_exp = 0x10;
constexpr u8 cap_id_msix = 0x11;
constexpr u8 cap_id_af = 0x13;
constexpr u8 cap_id_ea = 0x14;

// ---- extended capabilities (offset 0x100 on) ----
constexpr int ext_cap_start = 0x100;
constexpr u32 ext_cap_id(u32 header) { return header & 0xffff; }
constexpr u32 ext_cap_ver(u32 header) { return (header >> 16) & 0xf; }
constexpr u32 ext_cap_next(u32 header) { return (header >> 20) & 0xffc; }
constexpr u16 ext_cap_id_err = 0x0001;
constexpr u16 ext_cap_id_vc = 0x0002;
constexpr u16 ext_cap_id_dsn = 0x0003;
constexpr u16 ext_cap_id_pwr = 0x0004;
constexpr u16 ext_cap_id_vc9 = 0x0009;
constexpr u16 ext_cap_id_vndr = 0x000b;
constexpr u16 ext_cap_id_acs = 0x000d;
constexpr u16 ext_cap_id_ari = 0x000e;
constexpr u16 ext_cap_id_ats = 0x000f;
constexpr u16 ext_cap_id_sriov = 0x0010;
constexpr u16 ext_cap_id_mfvc = 0x0008;
constexpr u16 ext_cap_id_rebar = 0x0015;
constexpr u16 ext_cap_id_ltr = 0x0018;
constexpr u16 ext_cap_id_secpci = 0x0019;
constexpr u16 ext_cap_id_dpc = 0x001d;
constexpr u16 ext_cap_id_l1ss = 0x001e;
constexpr u16 ext_cap_id_ptm = 0x001f;
constexpr u16 ext_cap_id_dlf = 0x0025;
constexpr u16 ext_cap_id_pl_16gt = 0x0026;

// ---- the PCI Express capability (offsets from its start) ----
constexpr int exp_flags = 0x02;
constexpr u16 exp_flags_vers = 0x000f;
constexpr u16 exp_flags_type = 0x00f0;
constexpr u16 exp_flags_slot = 0x0100;
constexpr u16 exp_flags_irq = 0x3e00;
constexpr int exp_type_endpoint = 0x0;
constexpr int exp_type_leg_end = 0x1;
constexpr int exp_type_root_port = 0x4;
constexpr int exp_type_upstream = 0x5;
constexpr int exp_type_downstream = 0x6;
constexpr int exp_type_pci_bridge = 0x7;
constexpr int exp_type_pcie_bridge = 0x8;
constexpr int exp_type_rc_end = 0x9;
constexpr int exp_type_rc_ec = 0xa;
constexpr int exp_devcap = 0x04;
constexpr int exp_devctl = 0x08;
constexpr int exp_devsta = 0x0a;
constexpr int exp_lnkcap = 0x0c;
constexpr int exp_lnkctl = 0x10;
constexpr int exp_lnksta = 0x12;
constexpr int exp_sltcap = 0x14;
constexpr int exp_sltctl = 0x18;
constexpr int exp_sltsta = 0x1a;
constexpr u16 exp_sltsta_pds = 0x0040;  // presence detected
constexpr int exp_rtctl = 0x1c;
constexpr int exp_rtcap = 0x1e;
constexpr int exp_rtsta = 0x20;
constexpr int exp_devcap2 = 0x24;
constexpr int exp_devctl2 = 0x28;
constexpr int exp_devsta2 = 0x2a;
constexpr int exp_lnkcap2 = 0x2c;
constexpr int exp_lnkctl2 = 0x30;
constexpr int exp_lnksta2 = 0x32;
constexpr int exp_cap_sizeof = 0x3c;  // version 2 and later

// ==== Each layer's registers follow in a section of its own. ====

// ---- header reading, bus scan and PCI Express settings at device addition ----
constexpr u32 bus_numbers_mask = 0x00ffffff;  // primary, secondary, subordinate of dword 0x18
constexpr u8 cb_latency_timer = 176;          // CardBus secondary latency timer once numbered
constexpr int pcix_status = 0x04;             // in the PCI-X capability
constexpr u32 pcix_status_266mhz = 0x40000000;
constexpr u32 pcix_status_533mhz = 0x80000000;
constexpr int pcix_bridge_sec_status = 0x02;
constexpr int ssvid_vendor_id = 0x04;         // in the subsystem-id capability
constexpr int ssvid_device_id = 0x06;
constexpr u32 exp_devcap_payload = 0x00000007;
constexpr u32 exp_devcap_ext_tag = 0x00000020;
constexpr u16 exp_devctl_relax_en = 0x0010;
constexpr u16 exp_devctl_payload = 0x00e0;
constexpr u16 exp_devctl_ext_tag = 0x0100;
constexpr u16 exp_devctl_readrq = 0x7000;
constexpr u32 exp_lnkcap_sls = 0x0000000f;
constexpr u32 exp_lnkcap_dllla = 0x00100000;
constexpr u16 exp_lnksta_cls = 0x000f;
constexpr u32 exp_sltcap_hpc = 0x00000040;
constexpr u16 exp_rtctl_crssve = 0x0010;
constexpr u16 exp_rtcap_crsvis = 0x0001;
constexpr u32 exp_devcap2_ltr = 0x00000800;
constexpr u16 exp_devctl2_ltr_en = 0x0400;

// ---- power management ----
constexpr int pm_pmc = 2;  // Power Management Capabilities (16 bits)
constexpr u16 pm_cap_ver_mask = 0x0007;
constexpr u16 pm_cap_d1 = 0x0200;
constexpr u16 pm_cap_d2 = 0x0400;
constexpr u16 pm_cap_pme_mask = 0xf800;  // PME# from D0, D1, D2, D3hot, D3cold
constexpr int pm_cap_pme_shift = 11;
constexpr int pm_ctrl = 4;  // PMCSR (16 bits)
constexpr u16 pm_ctrl_state_mask = 0x0003;
constexpr u16 pm_ctrl_no_soft_reset = 0x0008;
constexpr u16 pm_ctrl_pme_enable = 0x0100;
constexpr u16 pm_ctrl_pme_status = 0x8000;  // write 1 to clear
// HyperTransport capability
constexpr int ht_cap_type = 3;
constexpr u8 ht_cap_type_mask_slave_host = 0xe0;  // types 0x00 and 0x20
constexpr u8 ht_cap_type_mask = 0xf8;

// ---- PCI Express device, link and slot bits ----

// ---- Virtual Channel, ARI, ACS and the other extended capabilities ----

// ---- saved state, resets, Virtual Channels, link queries and the extended capabilities they use ----
constexpr u32 exp_devcap_flr = 0x10000000;
constexpr u16 exp_devctl_bcr_flr = 0x8000;  // initiate Function Level Reset
constexpr u16 exp_devsta_trpnd = 0x0020;    // transactions pending
constexpr int exp_sltctl2 = 0x38;
constexpr u32 exp_lnkcap_mlw = 0x000003f0;
constexpr u16 exp_lnksta_nlw = 0x03f0;
constexpr u32 exp_lnkcap2_sls_2_5gb = 0x02;
constexpr u32 exp_lnkcap2_sls_5_0gb = 0x04;
constexpr u32 exp_lnkcap2_sls_8_0gb = 0x08;
constexpr u32 exp_lnkcap2_sls_16_0gb = 0x10;
constexpr u32 exp_lnkcap2_sls_32_0gb = 0x20;
constexpr u32 exp_devcap2_ari = 0x00000020;
constexpr u32 exp_devcap2_atomic_route = 0x00000040;
constexpr u16 exp_devctl2_ari = 0x0020;
constexpr u16 exp_devctl2_atomic_req = 0x0040;
constexpr u16 exp_devctl2_atomic_egress_block = 0x0080;
// Advanced Features
constexpr int af_cap = 0x03;
constexpr u8 af_cap_tp = 0x01;
constexpr u8 af_cap_flr = 0x02;
constexpr int af_ctrl = 0x04;
constexpr u8 af_ctrl_flr = 0x01;
constexpr int af_status = 0x05;
constexpr u16 af_status_tp_word = 0x0100;  // the pending bit as seen in the word at af_ctrl
// PCI-X
constexpr int pcix_command = 0x02;
constexpr u16 pcix_cmd_max_read = 0x000c;
constexpr u32 pcix_status_max_read = 0x00600000;
// Latency Tolerance Reporting
constexpr int ltr_max_snoop_lat = 0x04;
constexpr int ltr_max_nosnoop_lat = 0x06;
// Resizable BAR
constexpr int rebar_cap = 0x04;
constexpr u32 rebar_cap_sizes = 0x00fffff0;
constexpr int rebar_ctrl = 0x08;
constexpr u32 rebar_ctrl_bar_idx = 0x00000007;
constexpr u32 rebar_ctrl_nbar_mask = 0x000000e0;
constexpr u32 rebar_ctrl_bar_size = 0x00001f00;
// Access Control Services
constexpr int acs_ctrl = 0x06;
constexpr u16 acs_rr = 0x0004;
constexpr u16 acs_cr = 0x0008;
constexpr u16 acs_ec = 0x0020;
// Virtual Channels
constexpr int vc_port_cap1 = 0x04;
constexpr u32 vc_cap1_evcc = 0x00000007;
constexpr u32 vc_cap1_lpevcc = 0x00000070;
constexpr u32 vc_cap1_arb_size = 0x00000c00;
constexpr int vc_port_cap2 = 0x08;
constexpr u32 vc_cap2_32_phase = 0x00000002;
constexpr u32 vc_cap2_64_phase = 0x00000004;
constexpr u32 vc_cap2_128_phase = 0x00000008;
constexpr int vc_port_ctrl = 0x0c;
constexpr u16 vc_port_ctrl_load_table = 0x0001;
constexpr int vc_port_status = 0x0e;
constexpr u16 vc_port_status_table = 0x0001;
constexpr int vc_res_cap = 0x10;
constexpr u32 vc_res_cap_32_phase = 0x00000002;
constexpr u32 vc_res_cap_64_phase = 0x00000004;
constexpr u32 vc_res_cap_128_phase = 0x00000008;
constexpr u32 vc_res_cap_128_phase_tb = 0x00000010;
constexpr u32 vc_res_cap_256_phase = 0x00000020;
constexpr int vc_res_ctrl = 0x14;
constexpr u32 vc_res_ctrl_load_table = 0x00010000;
constexpr u32 vc_res_ctrl_arb_select = 0x000e0000;
constexpr u32 vc_res_ctrl_id = 0x07000000;
constexpr u32 vc_res_ctrl_enable = 0x80000000;
constexpr int vc_res_status = 0x1a;
constexpr u16 vc_res_status_table = 0x0001;
constexpr u16 vc_res_status_negotiating = 0x0002;
constexpr int vc_res_stride = 12;
// Enhanced Allocation
constexpr int ea_num_ent = 0x02;
constexpr u8 ea_num_ent_mask = 0x3f;
constexpr int ea_first_ent = 0x04;
constexpr int ea_first_ent_bridge = 0x08;
constexpr u32 ea_es = 0x00000007;
constexpr u32 ea_bei = 0x000000f0;
constexpr u32 ea_pp = 0x0000ff00;
constexpr u32 ea_sp = 0x00ff0000;
constexpr u32 ea_enable = 0x80000000;
constexpr u32 ea_is_64 = 0x00000002;
constexpr u32 ea_field_mask = 0xfffffffc;

// ---- window sizing and assignment ----
// CardBus Bridge Control: which of the two memory windows prefetches.
constexpr u16 cb_bridge_ctl_prefetch_mem0 = 0x0100;
constexpr u16 cb_bridge_ctl_prefetch_mem1 = 0x0200;
// Class codes (base class and subclass) the passes tell apart.
constexpr u16 class_not_defined = 0x0000;
constexpr u16 class_bridge_host = 0x0600;
constexpr u16 class_bridge_pci = 0x0604;
constexpr u16 class_bridge_cardbus = 0x0607;
constexpr u16 class_system_pic = 0x0800;

// ---- PCI Express port services and error reporting (drivers/pci/pcie/portdrv.cpp, aer.cpp) ----
// Slot Control: the hot-plug and command-completed interrupt enables a port driver keeps off
// until a hot-plug service enables them.
constexpr u16 exp_sltctl_ccie = 0x0010;
constexpr u16 exp_sltctl_hpie = 0x0020;
// Link Capabilities: Link Bandwidth Notification capable.
constexpr u32 exp_lnkcap_lbnc = 0x00200000;
// Device Control: the four error-reporting enables.
constexpr u16 exp_devctl_cere = 0x0001;   // correctable
constexpr u16 exp_devctl_nfere = 0x0002;  // non-fatal
constexpr u16 exp_devctl_fere = 0x0004;   // fatal
constexpr u16 exp_devctl_urre = 0x0008;   // unsupported request
constexpr u16 exp_devctl_err_report = 0x000f;
// The Advanced Error Reporting capability's registers (status registers are write-1-to-clear).
constexpr int err_uncor_status = 0x04;
constexpr int err_uncor_sever = 0x0c;
constexpr int err_cor_status = 0x10;
constexpr int err_root_status = 0x30;
constexpr int err_cap_size = 0x38;  // with the root-port registers

// ---- Active State Power Management ----
constexpr u32 exp_devcap_l0s_acc = 0x000001c0;  // acceptable L0s latency, bits 6-8
constexpr u32 exp_devcap_l1_acc = 0x00000e00;   // acceptable L1 latency, bits 9-11
constexpr u32 exp_devcap_rber = 0x00008000;     // role-based error reporting: a 1.1 device
constexpr u32 exp_lnkcap_aspms = 0x00000c00;    // ASPM support (0x1 L0s, 0x2 L1 at bit 10)
constexpr u32 exp_lnkcap_l0sel = 0x00007000;    // L0s exit latency
constexpr u32 exp_lnkcap_l1el = 0x00038000;     // L1 exit latency
constexpr u32 exp_lnkcap_clkpm = 0x00040000;
constexpr u16 exp_lnkctl_aspmc = 0x0003;        // ASPM control: 0x1 L0s, 0x2 L1
constexpr u16 exp_lnkctl_aspm_l0s = 0x0001;
constexpr u16 exp_lnkctl_aspm_l1 = 0x0002;
constexpr u16 exp_lnkctl_rl = 0x0020;           // retrain link
constexpr u16 exp_lnkctl_ccc = 0x0040;          // common clock configuration
constexpr u16 exp_lnkctl_clkreq_en = 0x0100;
constexpr u16 exp_lnksta_lt = 0x0800;           // link training
constexpr u16 exp_lnksta_slc = 0x1000;          // slot clock configuration
// L1 PM Substates (extended capability 0x1e)
constexpr int l1ss_cap = 0x04;
constexpr u32 l1ss_cap_pcipm_l1_2 = 0x00000001;
constexpr u32 l1ss_cap_pcipm_l1_1 = 0x00000002;
constexpr u32 l1ss_cap_aspm_l1_2 = 0x00000004;
constexpr u32 l1ss_cap_aspm_l1_1 = 0x00000008;
constexpr u32 l1ss_cap_l1_pm_ss = 0x00000010;
constexpr u32 l1ss_cap_cm_restore_time = 0x0000ff00;
constexpr u32 l1ss_cap_p_pwr_on_scale = 0x00030000;
constexpr u32 l1ss_cap_p_pwr_on_value = 0x00f80000;
constexpr int l1ss_ctl1 = 0x08;
constexpr u32 l1ss_ctl1_pcipm_l1_2 = 0x00000001;
constexpr u32 l1ss_ctl1_pcipm_l1_1 = 0x00000002;
constexpr u32 l1ss_ctl1_aspm_l1_2 = 0x00000004;
constexpr u32 l1ss_ctl1_aspm_l1_1 = 0x00000008;
constexpr u32 l1ss_ctl1_l1ss_mask = 0x0000000f;
constexpr u32 l1ss_ctl1_cm_restore_time = 0x0000ff00;
constexpr u32 l1ss_ctl1_ltr_l12_th_value = 0x03ff0000;
constexpr u32 l1ss_ctl1_ltr_l12_th_scale = 0xe0000000;
constexpr int l1ss_ctl2 = 0x0c;

// ---- Vital Product Data (capability 0x03) ----
constexpr int vpd_addr = 0x02;
constexpr u16 vpd_addr_f = 0x8000;  // set by the writer of a write, by the device on a read
constexpr u16 vpd_addr_mask = 0x7fff;
constexpr int vpd_data = 0x04;

}  // namespace varnu::pcicfg
