# Just enough of an OpenWrt SDK for the package Makefile to be read and its
# prepare and install recipes run on the development machine.
INCLUDE_DIR:=$(TOPDIR)
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
ifeq ($(BUILD_DIR),)
  $(error BUILD_DIR must name the directory the package is prepared in)
endif
