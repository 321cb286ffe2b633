/* The final link of a loadable module (ld.lld -r): the export records, one section per
 * symbol, become the module's two sorted tables (by section name, that is by symbol name in
 * byte order, as the loader's binary search expects), and the call-stub sections stay
 * without file bytes for the loader to size. Everything else keeps its own section. */
SECTIONS
{
	__ksymtab 0 : ALIGN(4) { *(SORT_BY_NAME(__ksymtab+*)) }
	__ksymtab_gpl 0 : ALIGN(4) { *(SORT_BY_NAME(__ksymtab_gpl+*)) }
	.plt 0 (NOLOAD) : ALIGN(4) { *(.plt) }
	.init.plt 0 (NOLOAD) : ALIGN(4) { *(.init.plt) }
}
