# Loadable modules: relocatable e500 objects the kernel links at run time. Each source
# tests/modules/NAME.cpp becomes $(MODDIR)/NAME.ko:
#   1. compiled with the image's flags plus -DVARNU_MODULE, but without -ffunction-sections
#      and -fdata-sections (the loader lays out whole sections; ".init.text" must stay one
#      section so that the init area is what gets freed); -fno-common comes with the image's
#      flags, and clang makes no small-data sections for this target (modpost refuses any);
#   2. linked alone with ld.lld -r, so that modpost sees the module's whole symbol table;
#   3. scripts/modpost.py writes the record source NAME.mod.cpp from that object;
#   4. the object and its compiled record are linked with ld.lld -r -T scripts/module.lds,
#      without debug sections (the loader has no use for them).
# Included by the top Makefile after scripts/image.mk, whose compiler and flags it uses.

MODDIR := $(IMG)/modules
# The test modules are built at -O2, as the image's fast paths are (the image's flags leave the level
# to each source).
MODULE_CXXFLAGS := $(filter-out -ffunction-sections -fdata-sections,$(CXXFLAGS_IMAGE)) -O2 -DVARNU_MODULE
TEST_MODULE_SRCS := $(sort $(wildcard tests/modules/*.cpp))
TEST_MODULE_NAMES := $(patsubst tests/modules/%.cpp,%,$(TEST_MODULE_SRCS))
TEST_MODULES := $(patsubst %,$(MODDIR)/%.ko,$(TEST_MODULE_NAMES))

.PHONY: modules
modules: $(TEST_MODULES)

.SECONDARY: $(patsubst %,$(MODDIR)/%.o,$(TEST_MODULE_NAMES)) \
	$(patsubst %,$(MODDIR)/%.code.o,$(TEST_MODULE_NAMES)) \
	$(patsubst %,$(MODDIR)/%.mod.cpp,$(TEST_MODULE_NAMES)) \
	$(patsubst %,$(MODDIR)/%.mod.o,$(TEST_MODULE_NAMES))

$(MODDIR)/%.o: tests/modules/%.cpp scripts/module.mk
	@mkdir -p $(dir $@)
	@echo "  MODCC   $<"
	@$(CXX_IMAGE) $(MODULE_CXXFLAGS) -MMD -MP -c $< -o $@

$(MODDIR)/%.code.o: $(MODDIR)/%.o
	@ld.lld -m elf32ppc -r -o $@ $<

$(MODDIR)/%.mod.cpp: $(MODDIR)/%.code.o scripts/modpost.py
	@echo "  MODPOST $*"
	@python3 scripts/modpost.py --name $* -o $@ $<

$(MODDIR)/%.mod.o: $(MODDIR)/%.mod.cpp
	@$(CXX_IMAGE) $(MODULE_CXXFLAGS) -MMD -MP -c $< -o $@

$(MODDIR)/%.ko: $(MODDIR)/%.code.o $(MODDIR)/%.mod.o scripts/module.lds
	@echo "  MODLD   $@"
	@ld.lld -m elf32ppc -r --strip-debug -T scripts/module.lds -o $@ $(MODDIR)/$*.code.o $(MODDIR)/$*.mod.o

-include $(wildcard $(MODDIR)/*.d)
