/* The PCI fixup table (drivers/pci/quirks.cpp): read-only, 16-byte records, the eight passes'
 * sub-arrays one after the other, each bounded by its own pair of symbols. KEEP, because
 * nothing refers to a record by name. */
	. = ALIGN(4);
	.pci_fixup : AT(ADDR(.pci_fixup) - KERNELBASE) {
		__start_pci_fixup_early = .;
		KEEP(*(pci_fixup_early))
		__stop_pci_fixup_early = .;
		__start_pci_fixup_header = .;
		KEEP(*(pci_fixup_header))
		__stop_pci_fixup_header = .;
		__start_pci_fixup_final = .;
		KEEP(*(pci_fixup_final))
		__stop_pci_fixup_final = .;
		__start_pci_fixup_enable = .;
		KEEP(*(pci_fixup_enable))
		__stop_pci_fixup_enable = .;
		__start_pci_fixup_resume = .;
		KEEP(*(pci_fixup_resume))
		__stop_pci_fixup_resume = .;
		__start_pci_fixup_resume_early = .;
		KEEP(*(pci_fixup_resume_early))
		__stop_pci_fixup_resume_early = .;
		__start_pci_fixup_suspend = .;
		KEEP(*(pci_fixup_suspend))
		__stop_pci_fixup_suspend = .;
		__start_pci_fixup_suspend_late = .;
		KEEP(*(pci_fixup_suspend_late))
		__stop_pci_fixup_suspend_late = .;
	}
