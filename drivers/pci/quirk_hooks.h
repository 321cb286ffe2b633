// The hooks the fixup table binds (quirk_records.cpp), shared between the files that hold
// them: quirk_hooks.cpp (class codes, resources, power and interrupt flags, DMA aliases, PCI
// Express attributes, firmware-active adapters) and quirk_chipset.cpp (chipset registers,
// legacy I/O regions, chipset problem flags). Each takes one function and returns nothing: a
// hook never fails its caller.
#pragma once

#include <varnu/pci.h>

namespace varnu {

// Configuration reads that leave 0 behind when they fail, so that a hook that reads a register
// of a vanished function sees no bit set.
inline u8 quirk_read8(pci_dev* dev, int where)
{
    u8 v = 0;
    if (pci_read_config_byte(dev, where, &v))
        v = 0;
    return v;
}
inline u16 quirk_read16(pci_dev* dev, int where)
{
    u16 v = 0;
    if (pci_read_config_word(dev, where, &v))
        v = 0;
    return v;
}
// Whether `id` is one of `ids`.
template <size_t N>
bool quirk_id_in(u16 id, const u16 (&ids)[N])
{
    for (u16 v : ids)
        if (v == id)
            return true;
    return false;
}

inline u32 quirk_read32(pci_dev* dev, int where)
{
    u32 v = 0;
    if (pci_read_config_dword(dev, where, &v))
        v = 0;
    return v;
}

void quirk_ti_class_override(pci_dev* dev);
void quirk_tw686x_class(pci_dev* dev);
void quirk_synopsys_class_other(pci_dev* dev);
void quirk_eisa_bridge_class(pci_dev* dev);
void quirk_ncr53c810_class(pci_dev* dev);
void quirk_dwc3_class(pci_dev* dev);
void quirk_dwc3_class_synopsys(pci_dev* dev);
void quirk_netmos_class(pci_dev* dev);
void quirk_via_vt82c598_id(pci_dev* dev);
void quirk_sis_lpc_bridge(pci_dev* dev);
void quirk_jmicron_sata_mode(pci_dev* dev);
void quirk_amd_sata_ahci(pci_dev* dev);
void quirk_nvidia_hda_enable(pci_dev* dev);
void quirk_svwks_csb5_ide(pci_dev* dev);
void quirk_ide_legacy_mismatch(pci_dev* dev);
void quirk_s3_64m(pci_dev* dev);
void quirk_dunord_bar1(pci_dev* dev);
void quirk_extend_bar_to_page(pci_dev* dev);
void quirk_toshiba_tc86c001(pci_dev* dev);
void quirk_plx_9050_bar7(pci_dev* dev);
void quirk_intel_ntb_sizes(pci_dev* dev);
void quirk_cs5536_isa_bars(pci_dev* dev);
void quirk_p64h2_io_1k(pci_dev* dev);
void quirk_config_size_a0(pci_dev* dev);
void quirk_config_size_600(pci_dev* dev);
void quirk_ati_vga_ports(pci_dev* dev);
void quirk_cardbus_legacy_off(pci_dev* dev);
void quirk_missing_pcie_cap(pci_dev* dev);
void quirk_host_bridge_decode_on(pci_dev* dev);
void quirk_ide_no_d3(pci_dev* dev);
void quirk_intel_d3_delay_120(pci_dev* dev);
void quirk_no_d3hot_delay(pci_dev* dev);
void quirk_d3hot_delay_20(pci_dev* dev);
void quirk_radeon_d3hot_delay(pci_dev* dev);
void quirk_pme_not_in_d0(pci_dev* dev);
void quirk_pme_unreliable(pci_dev* dev);
void quirk_retrain_link_clear(pci_dev* dev);
void quirk_transparent_bridge(pci_dev* dev);
void quirk_hotplug_bridge(pci_dev* dev);
void quirk_parity_unreliable(pci_dev* dev);
void quirk_pxh_msi_off(pci_dev* dev);
void quirk_msi_forbidden(pci_dev* dev);
void quirk_fsl_root_port_msi_off(pci_dev* dev);
void quirk_thunderbolt_msi_off(pci_dev* dev);
void quirk_msi_masking_works(pci_dev* dev);
void quirk_intx_mask_broken(pci_dev* dev);
void quirk_connectx_intx(pci_dev* dev);
void quirk_no_flr(pci_dev* dev);
void quirk_no_bus_reset(pci_dev* dev);
void quirk_nvidia_no_bus_reset(pci_dev* dev);
void quirk_ati_no_pm_reset(pci_dev* dev);
void quirk_bridge_xlate_root(pci_dev* dev);
void quirk_gpu_left_running(pci_dev* dev);
void quirk_no_async_suspend(pci_dev* dev);
void quirk_gpu_usb_typec_link(pci_dev* dev);
void quirk_gpu_usb_link(pci_dev* dev);
void quirk_gpu_hda_link(pci_dev* dev);
void quirk_alias_fn0(pci_dev* dev);
void quirk_alias_fn1(pci_dev* dev);
void quirk_alias_mic_x200(pci_dev* dev);
void quirk_alias_ich9_raid(pci_dev* dev);
void quirk_alias_plx_ntb(pci_dev* dev);
void quirk_alias_adaptec(pci_dev* dev);
void quirk_pcie_bridge_alias(pci_dev* dev);
void quirk_switchtec_aliases(pci_dev* dev);
void quirk_no_relaxed_ordering(pci_dev* dev);
void quirk_chelsio_no_snoop(pci_dev* dev);
void quirk_no_ext_tags(pci_dev* dev);
void quirk_mps_256(pci_dev* dev);
void quirk_tg3_readrq(pci_dev* dev);
void quirk_read_completion_coalescing(pci_dev* dev);
void quirk_aspm_l0s_l1_off(pci_dev* dev);
void quirk_aspm_l0s_off(pci_dev* dev);
void quirk_nvidia_aer_link(pci_dev* dev);
void quirk_450nx_restreaming(pci_dev* dev);
void quirk_amd8131_mmrbc(pci_dev* dev);
void quirk_xio2000a_fast_back(pci_dev* dev);
void quirk_amd_780_compliance(pci_dev* dev);
void quirk_via_latency(pci_dev* dev);
void quirk_via_cx700_caching(pci_dev* dev);
void quirk_via_vlink_range(pci_dev* dev);
void quirk_via_vlink_irq(pci_dev* dev);
void quirk_via_sci_irq(pci_dev* dev);
void quirk_mediagx_disconnect(pci_dev* dev);
void quirk_piix3_passive_release(pci_dev* dev);
void quirk_mch_overflow_device(pci_dev* dev);
void quirk_tigerpoint_bm_sts(pci_dev* dev);
void quirk_sis_96x_smbus(pci_dev* dev);
void quirk_smbus_hiding_host_bridge(pci_dev* dev);
void quirk_i801_smbus_unhide(pci_dev* dev);
void quirk_ich6_smbus_unhide(pci_dev* dev);
void quirk_ich6_smbus_suspend(pci_dev* dev);
void quirk_ich6_smbus_resume_early(pci_dev* dev);
void quirk_ich6_smbus_resume(pci_dev* dev);
void quirk_asus_ac97_unhide(pci_dev* dev);
void quirk_ali7101_regions(pci_dev* dev);
void quirk_vt8235_regions(pci_dev* dev);
void quirk_vt82c686_regions(pci_dev* dev);
void quirk_vt82c586_regions(pci_dev* dev);
void quirk_ich4_regions(pci_dev* dev);
void quirk_ich6_regions(pci_dev* dev);
void quirk_ich7_regions(pci_dev* dev);
void quirk_piix4_regions(pci_dev* dev);
void quirk_passive_release_fail(pci_dev* dev);
void quirk_triton(pci_dev* dev);
void quirk_natoma(pci_dev* dev);
void quirk_via_etbf(pci_dev* dev);
void quirk_vsfx(pci_dev* dev);
void quirk_alimagik(pci_dev* dev);
void quirk_amd_agp_erratum(pci_dev* dev);
void quirk_isa_dma_hangs(pci_dev* dev);
void quirk_e100_interrupt(pci_dev* dev);
void quirk_igfx_interrupts(pci_dev* dev);

}  // namespace varnu
