# Kernel modules are not built here: drivers_kbuild builds them.
LINUX_DIR:=/nonexistent
LINUX_KARCH:=arm
TARGET_CROSS:=arm-openwrt-linux-uclibcgnueabi-
AutoProbe=$(1)
define KernelPackage
kmod-files-$(1):
	@:$$(eval $$(KernelPackage/$(1)))$$(info $$(strip $$(FILES)))
endef
