# Top-level entry point.  Every target first runs tools/setup.sh, which
# installs what is missing on a Debian 12 machine (quick when nothing is).
#
#   make image [KERNEL=path]   build the boot image around a kernel
#   make boot  [KERNEL=path]   build it and boot it under QEMU
#   make test                  build all three trees and run every test
#   make bench                 the decoder and boot-cost benchmarks

BUILD    ?= build
JOBS     ?= $(shell nproc)
KERNEL   ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
HOST_CXX := $(shell command -v clang++ >/dev/null 2>&1 && echo clang++ || echo g++)
HOST_CC  := $(shell command -v clang >/dev/null 2>&1 && echo clang || echo gcc)
DEPS     := $(abspath $(BUILD))/deps
CTEST    := ctest --output-on-failure -j $(JOBS)

.PHONY: all setup configure test-kernel-image image boot test test-image test-arm test-host bench clean

all: image

setup:
	@tools/setup.sh $(BUILD)

$(BUILD)/image/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD)/image -G "$(GENERATOR)" -DKOVRA_TREE=image \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DKOVRA_DEPS_DIR="$(DEPS)"

$(BUILD)/arm/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD)/arm -G "$(GENERATOR)" -DKOVRA_TREE=arm \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DKOVRA_DEPS_DIR="$(DEPS)"

$(BUILD)/host/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD)/host -G "$(GENERATOR)" -DKOVRA_TREE=host \
	  -DCMAKE_C_COMPILER=$(HOST_CC) -DCMAKE_CXX_COMPILER=$(HOST_CXX) -DKOVRA_DEPS_DIR="$(DEPS)"

configure: $(BUILD)/image/CMakeCache.txt $(BUILD)/arm/CMakeCache.txt $(BUILD)/host/CMakeCache.txt

# The tests expect the image to carry the project's test kernel, whatever an
# earlier `make image KERNEL=...` left in the cache.
test-kernel-image: $(BUILD)/image/CMakeCache.txt
	@cmake -S . -B $(BUILD)/image -DKOVRA_KERNEL= >/dev/null

# KERNEL is passed on every time, so that leaving it out returns to the test
# kernel; a relative path is taken from here.  The shell reads it from the
# environment, where a path with spaces stays one word.  The previous image
# goes first, so that a build that fails leaves none to boot.
export KERNEL
image: setup $(BUILD)/image/CMakeCache.txt
	@rm -f $(BUILD)/image/kovra.img
	@case "$$KERNEL" in ""|/*) kernel="$$KERNEL" ;; *) kernel="$$(pwd)/$$KERNEL" ;; esac; \
	  cmake -S . -B $(BUILD)/image -DKOVRA_KERNEL="$$kernel" >/dev/null
	cmake --build $(BUILD)/image -j $(JOBS) --target kovra_image

# Without KERNEL the image holds the test kernel, whose report is checked.
boot: image
	python3 tests/e2e/boot.py --image $(BUILD)/image/kovra.img $(if $(KERNEL),,--test-kernel)

test-image: setup test-kernel-image
	cmake --build $(BUILD)/image -j $(JOBS)
	cd $(BUILD)/image && $(CTEST)

test-arm: setup $(BUILD)/arm/CMakeCache.txt
	cmake --build $(BUILD)/arm -j $(JOBS)
	cd $(BUILD)/arm && $(CTEST)

test-host: setup $(BUILD)/host/CMakeCache.txt
	cmake --build $(BUILD)/host -j $(JOBS)
	cd $(BUILD)/host && $(CTEST)

# All three trees are built, then one ctest run covers them (through a
# CTestTestfile that names the trees), so the run ends with ctest's summary.
test: setup configure test-kernel-image
	@for tree in image arm host; do \
	  echo "=== building the $$tree tree ==="; \
	  cmake --build $(BUILD)/$$tree -j $(JOBS) || exit 1; \
	done
	@printf 'subdirs("image" "arm" "host")\n' > $(BUILD)/CTestTestfile.cmake
	cd $(BUILD) && $(CTEST)

bench: setup $(BUILD)/host/CMakeCache.txt $(BUILD)/image/CMakeCache.txt
	@if [ -f bench/run.py ]; then python3 bench/run.py --build $(BUILD); else echo "no benchmarks yet"; fi

# Everything the targets write but the fetched libfdt (build/deps).
clean:
	rm -rf $(BUILD)/image $(BUILD)/arm $(BUILD)/host $(BUILD)/bench-inputs \
	  $(BUILD)/Testing $(BUILD)/CTestTestfile.cmake
