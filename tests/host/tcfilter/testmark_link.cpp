#include "../../kernel/net/cls_testmark.cpp"
