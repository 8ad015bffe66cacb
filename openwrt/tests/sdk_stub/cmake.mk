# The configure, build and install steps of cmake.mk are run by the test
# itself; it reads the package's options from here.
cmake-options:
	@echo $(CMAKE_OPTIONS)

cmake-binary-subdir:
	@echo $(CMAKE_BINARY_SUBDIR)
