// The architecture's boot-option handlers on the host (asm/boot_options.h): nothing to set up,
// so each returns 0 (an early option's value is well-formed; a main-parse word goes on down
// the table).
#include <asm/boot_options.h>

namespace varnu {

int mem_option(char* text) { return 0; }
int ppc_strict_facility_option(char* text) { return 0; }
int nospectre_v1_option(char* text) { return 0; }
int nospectre_v2_option(char* text) { return 0; }
int nosmep_option(char* text) { return 0; }
int nosmap_option(char* text) { return 0; }
int powersave_off_option(char* text) { return 0; }
int cache_control_option(char* text) { return 0; }

}  // namespace varnu
