# The two commands of a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)

.PHONY: run test deps deps-test build build-test sanitize fuzz fuzz-run

# What building and running the host needs; the tests' packages come with deps-test.
deps:
	scripts/install-deps

deps-test:
	scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_BUILD_TESTS=OFF -DTESSARY_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR) --target tessary-host -j $(JOBS)

run: build
	$(BUILD_DIR)/Tessary/tessary-host $(ARGS)

build-test: deps-test
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_WERROR=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: build-test
	scripts/test-services ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

# ASan + UBSan build of everything, run the same way.
sanitize: deps-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_WERROR=ON "-DTESSARY_SANITIZE=address;undefined"
	cmake --build build-asan -j $(JOBS)
	scripts/test-services ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets of every reader a peer reaches (clang, ASan + UBSan), in build-fuzz.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_JOBS ?= 4
fuzz: deps-test
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_WERROR=ON -DTESSARY_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD_DIR) --target fuzz-all -j $(JOBS)

# Each target for FUZZ_SECONDS from the committed seeds, FUZZ_JOBS at a time.
fuzz-run: fuzz
	tests/fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)
