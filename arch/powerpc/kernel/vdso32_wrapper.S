/*
 * The vDSO image (built apart as a shared object, vdso32/), embedded page-aligned in the
 * kernel's data and padded to whole pages, each of which is mapped into every process; and
 * the data page right behind it, where the image's own code finds it in processes too, so
 * that the kernel's copy of the code can run on it as well.
 */
	.section .data.vdso32, "aw"
	.balign	4096
	.globl	vdso32_image_start, vdso32_image_end, vdso32_data_page
vdso32_image_start:
	.incbin	VDSO32_IMAGE
	/* Exactly two pages; a larger image fails here instead of overlapping the data page. */
	.org	vdso32_image_start + 8192
vdso32_image_end:
vdso32_data_page:
	.space	4096
