/* The cell behind the toolbox's ptr_to_globals (globals.h), linked into /bin/busybox. The
 * pointer to it is busybox's own definition (an uninitialised one, in its library); it is
 * set here before main. */
struct globals;

extern struct globals **toolbox_globals_ref;
static struct globals *cell;

__attribute__((constructor)) static void toolbox_globals_init(void)
{
	toolbox_globals_ref = &cell;
}
