# The front door of libvs_pbm.
#
#   make demo       install what the demo needs, build the library and the
#                   host tool (preset "default"), convert the examples
#   make test       install what the tests need, build both targets (presets
#                   "default" and "i386") and run their test suites
#   make ci-extras  the longer checks CI runs after "make test"
#   make deps       install (as root) or name (otherwise) missing packages
#   make clean      remove the two preset build trees
#
# Packages are Debian's; a target that finds some missing installs them
# when run as root and stops with their names otherwise.

SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := help

CMAKE ?= cmake
CTEST ?= ctest
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# What building the library and the host tool needs.
DEMO_PACKAGES := cmake make gcc g++ libc6-dev pkg-config libpng-dev binutils file
# What the whole test suite needs, on both targets: the i386 tool chain,
# GoogleTest from source, the benchmark library, the independent readers
# (stb_image, netpbm, Pillow, ImageMagick) and the sanitizer and memory
# checking tools.
TEST_PACKAGES := $(DEMO_PACKAGES) gcc-multilib g++-multilib googletest libgtest-dev \
	libbenchmark-dev libstb-dev netpbm libnetpbm-dev python3 python3-pil imagemagick \
	clang clang-14 libclang-rt-14-dev valgrind

# ensure_packages(list): install the missing ones (one apt-get update), or
# name them and stop.
define ensure_packages
missing=""; \
for p in $(1); do \
  dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q ' ok installed$$' || missing="$$missing $$p"; \
done; \
if [ -z "$$missing" ]; then exit 0; fi; \
if [ "$$(id -u)" != 0 ]; then \
  echo "Missing Debian packages:$$missing"; \
  echo "Install them (sudo apt-get install$$missing) or run this target as root."; \
  exit 1; \
fi; \
echo "Installing:$$missing"; \
export DEBIAN_FRONTEND=noninteractive; \
apt-get update; \
apt-get install -y --no-install-recommends $$missing
endef

.PHONY: help deps deps-demo deps-test demo test test-default test-i386 ci-extras clean

help:
	@sed -n '3,10s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

deps: deps-test

deps-demo:
	@$(call ensure_packages,$(DEMO_PACKAGES))

deps-test:
	@$(call ensure_packages,$(TEST_PACKAGES))

# A fresh tree is configured without the tests, which need more packages;
# a tree that "make test" configured keeps them.
DEMO_CONFIGURE := $(if $(wildcard build/default/CMakeCache.txt),,-DBUILD_TESTING=OFF)

demo: deps-demo
	$(CMAKE) --preset default $(DEMO_CONFIGURE)
	$(CMAKE) --build --preset default -j $(JOBS) --target demo

# Each target is configured, built and tested in turn; the first failure stops.
test: deps-test
	$(MAKE) test-default
	$(MAKE) test-i386

test-default test-i386: test-%:
	$(CMAKE) --preset $* -DBUILD_TESTING=ON
	$(CMAKE) --build --preset $* -j $(JOBS)
	$(CTEST) --preset $* -j $(JOBS) --output-on-failure

# Sanitizer, memory-checking and fuzzing targets become its prerequisites.
ci-extras:

clean:
	rm -rf build/default build/i386

# Reliability (fuzz/reliability.sh): the test suite under ASan, LSan and
# UBSan and the thread test under TSan (clang builds), the i386 suite under
# valgrind memcheck, and a time-boxed fuzz run over the seed corpus on both
# builds of the filter. Each fails on any finding.
FUZZ_SECONDS ?= 120
.PHONY: sanitize valgrind fuzz-ci
sanitize valgrind: deps-test
	JOBS=$(JOBS) fuzz/reliability.sh $@
fuzz-ci: deps-test
	JOBS=$(JOBS) fuzz/reliability.sh fuzz $(FUZZ_SECONDS)
ci-extras: sanitize valgrind fuzz-ci
