/*
 * The vDSO image (built apart as a shared object, vdso32/), embedded page-aligned and padded
 * to whole pages, each of which is mapped into every process; and the data page right behind
 * it, where the image's own code finds it in processes too, so that the kernel's copy of the
 * code can run on it as well. The data page is zero at boot, so it is zero-initialised data
 * and costs the image nothing: the linker script puts the image last among the loaded
 * sections and the data page right after it, where the boot's clearing of .bss begins, and
 * fails the link if the two are not adjacent.
 */
	.section .vdso32.image, "aw"
	.balign	4096
	.globl	vdso32_image_start, vdso32_image_end, vdso32_data_page
vdso32_image_start:
	.incbin	VDSO32_IMAGE
	/* Exactly two pages; a larger image fails here instead of overlapping the data page. */
	.org	vdso32_image_start + 8192
vdso32_image_end:

	.section .bss.vdso32_data, "aw", @nobits
	.balign	4096
vdso32_data_page:
	.space	4096
