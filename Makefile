# The front door of libvs_pbm.
#
#   make demo       install what the demo needs, build the library and the
#                   host tool (preset "default"), convert the examples
#   make test       install what the tests need, build both targets (presets
#                   "default" and "i386") and run their test suites
#   make ci-extras  the longer checks CI runs after "make test"
#   make mutation   mutants of the filter source against both suites
#                   (MUTANTS=N SEED=S for a sample; all of them otherwise)
#   make coverage   clang coverage of every build of the filter, merged
#   make deps       install (as root) or name (otherwise) missing packages
#   make clean      remove the build trees of the presets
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
# GoogleTest from source, the independent readers (stb_image, netpbm,
# Pillow, ImageMagick), the sanitizer and memory checking tools, bash's
# completion framework (the host tool's completion is run in the tests), and
# qemu's user-mode emulator (the CPU check at the open on CPUs without each
# instruction set).
TEST_PACKAGES := $(DEMO_PACKAGES) gcc-multilib g++-multilib googletest libgtest-dev \
	libstb-dev netpbm libnetpbm-dev python3 python3-pil imagemagick \
	clang clang-14 libclang-rt-14-dev valgrind bash-completion qemu-user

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

# fetch_i386_libc(dir): Debian's i386 C library, with the debug file of each
# of its libraries beside it, unpacked into dir for valgrind (the multilib
# loader has no symbols and no debug package). Downloaded, never installed;
# as root the i386 architecture is added to apt for it, otherwise it must be
# there already.
define fetch_i386_libc
dir=$(1); ld=$$dir/lib/i386-linux-gnu/ld-linux.so.2; \
if [ -f "$$ld.ready" ]; then exit 0; fi; \
if ! dpkg --print-foreign-architectures | grep -qx i386; then \
  if [ "$$(id -u)" != 0 ]; then \
    echo "apt does not know the i386 architecture: run this target as root"; \
    exit 1; \
  fi; \
  dpkg --add-architecture i386; \
  apt-get update -qq; \
fi; \
rm -rf "$$dir"; \
mkdir -p "$$dir/debs"; \
(cd "$$dir/debs" && apt-get download -qq libc6:i386 libc6-dbg:i386); \
dpkg -x "$$dir"/debs/libc6_*_i386.deb "$$dir"; \
dpkg -x "$$dir"/debs/libc6-dbg_*_i386.deb "$$dir/dbg"; \
for lib in "$$(dirname "$$ld")"/*.so*; do \
  id=$$(readelf -n "$$lib" 2>/dev/null | awk '/Build ID/ {print $$3}'); \
  debug=$$dir/dbg/usr/lib/debug/.build-id/$${id:0:2}/$${id:2}.debug; \
  if [ -n "$$id" ] && [ -f "$$debug" ]; then cp "$$debug" "$$(dirname "$$ld")/"; fi; \
done; \
touch "$$ld.ready"
endef

.PHONY: help deps deps-demo deps-test deps-valgrind demo test test-default test-i386 ci-extras clean

help:
	@sed -n '3,13s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

deps: deps-test deps-coverage

deps-demo:
	@$(call ensure_packages,$(DEMO_PACKAGES))

deps-test:
	@$(call ensure_packages,$(TEST_PACKAGES))

# The i386 C library that runs the i386 programs under valgrind.
I386_LIBC := build/glibc-i386
deps-valgrind: deps-test
	@$(call fetch_i386_libc,$(I386_LIBC))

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
	rm -rf $(addprefix build/,default i386 asan tsan fuzz valgrind)

# Reliability (fuzz/reliability.sh): the test suite under ASan, LSan and
# UBSan and the thread test under TSan (clang builds), the i386 suite under
# valgrind memcheck, and a time-boxed fuzz run over the seed corpus on both
# builds of the filter. Each fails on any finding.
FUZZ_SECONDS ?= 120
.PHONY: sanitize valgrind fuzz-ci
sanitize: deps-test
	JOBS=$(JOBS) fuzz/reliability.sh sanitize
valgrind: deps-valgrind
	JOBS=$(JOBS) fuzz/reliability.sh valgrind $(I386_LIBC)
fuzz-ci: deps-test
	JOBS=$(JOBS) fuzz/reliability.sh fuzz $(FUZZ_SECONDS)
ci-extras: sanitize valgrind fuzz-ci

# The test suite's power and reach, outside CI's default run (long; at most
# four cores by default, the machine may be shared):
#   mutation  tools/mutation/run.py: single-point mutants of src/vs_pbm.cpp,
#             each rebuilt and run against the suites of both presets;
#             results in build/mutation/results.tsv and summary.txt.
#             MUTANTS=N SEED=S runs a sample, MUTATION_JOBS mutants at once.
#   coverage  tools/coverage/coverage.sh: the suite and the fuzz replay on
#             coverage builds of both presets, llvm-cov's report and the
#             union over the builds, each line none runs with its reason.
# Mutation runs need mount namespaces and overlayfs (root here).
COVERAGE_PACKAGES := llvm-14
MUTATION_JOBS ?= 4
COVERAGE_JOBS ?= 4
MUTANTS ?=
SEED ?= 1
.PHONY: mutation coverage deps-coverage
deps-coverage:
	@$(call ensure_packages,$(COVERAGE_PACKAGES))
mutation: deps-test
	python3 tools/mutation/run.py --jobs $(MUTATION_JOBS) --build-jobs $(MUTATION_JOBS) \
	  $(if $(MUTANTS),--sample $(MUTANTS) --seed $(SEED))
coverage: deps-test deps-coverage
	JOBS=$(COVERAGE_JOBS) tools/coverage/coverage.sh report
