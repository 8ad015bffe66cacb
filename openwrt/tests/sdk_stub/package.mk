# prepare runs Build/Prepare; install-<package> runs the package's install
# recipe into $(PKG_ROOT)/<package>; metadata-<package> prints DEPENDS and
# userid-<package> USERID, conffiles-<package> the conffiles, one a line;
# postinst-<package> and postrm-<package> the scripts as the package gets them.
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install

prepare:
	rm -rf $(PKG_BUILD_DIR)
	$(Build/Prepare)

build-dir:
	@echo $(PKG_BUILD_DIR)

define BuildPackage
install-$(1):
	rm -rf $(PKG_ROOT)/$(1)
	$$(call Package/$(1)/install,$(PKG_ROOT)/$(1))
metadata-$(1):
	@:$$(eval $$(Package/$(1)))$$(info $$(strip $$(DEPENDS)))
userid-$(1):
	@:$$(eval $$(Package/$(1)))$$(info $$(strip $$(USERID)))
conffiles-$(1):
	@:$$(info $$(Package/$(1)/conffiles))
postinst-$(1):
	@:$$(info $$(Package/$(1)/postinst))
postrm-$(1):
	@:$$(info $$(Package/$(1)/postrm))
endef
