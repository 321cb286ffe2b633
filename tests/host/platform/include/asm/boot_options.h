// Host twin of the architecture's boot-option handlers (boot_options.cpp): the host has no
// architecture set-up behind them, so each accepts its word and consumes nothing, as the
// handler of an option whose subsystem is not built does.
#pragma once

namespace varnu {

int mem_option(char* text);
int ppc_strict_facility_option(char* text);
int nospectre_v1_option(char* text);
int nospectre_v2_option(char* text);
int powersave_off_option(char* text);
int cache_control_option(char* text);

}  // namespace varnu
