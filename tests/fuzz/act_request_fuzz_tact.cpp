#include "../kernel/net/act_tact.cpp"
