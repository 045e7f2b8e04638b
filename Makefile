# The two everyday commands; both start from a fresh Debian bookworm machine.
#   make run   build and open the bundled sample drawing
#   make test  build and run the whole test suite

BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DVELQUOR_WERROR=ON)
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/velquor examples/sample.cdr

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/velquor_bench

clean:
	rm -rf $(BUILD)
