// Boot-option handlers of the architecture set-up, which the start-up code's option table
// names. Early ("mem", "ppc_strict_facility_enable", "nospectre_v1", "nospectre_v2", "nosmep",
// "nosmap"): 0, or non-zero for a malformed value. Main parse ("powersave=off", "l2cr=", "l3cr="): non-zero
// when the word is consumed.
#pragma once

namespace varnu {

int mem_option(char* text);
int ppc_strict_facility_option(char* text);
int nospectre_v1_option(char* text);
int nospectre_v2_option(char* text);
int nosmep_option(char* text);
int nosmap_option(char* text);
int powersave_off_option(char* text);
int cache_control_option(char* text);

}  // namespace varnu
