# The two commands a new user needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test sanitize tsan bench fuzz clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/riverave

test: CMAKE_FLAGS += -DNUVRA_WERROR=ON
test: build
	bash scripts/run-tests $(BUILD_DIR)
	$(MAKE) sanitize

# The unit and integration tests again under AddressSanitizer and UBSan.
# Warnings are not errors here: the sanitizers make third-party headers warn.
sanitize: deps
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DNUVRA_SANITIZE=ON
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	bash scripts/run-tests $(BUILD_DIR)-asan --unit-only

# The unit and integration tests under ThreadSanitizer, by hand only (slow;
# not part of `make test`). Reports are kept in $(BUILD_DIR)-tsan/tsan-reports.
tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DNUVRA_TSAN=ON
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	bash scripts/run-tsan $(BUILD_DIR)-tsan

bench: build
	bash scripts/run-bench $(BUILD_DIR)

# The fuzz targets under libFuzzer (clang 19, installed on first use), each
# run FUZZ_SECONDS from its stored inputs; FUZZ_TARGETS picks some (all when
# empty), e.g. `make fuzz FUZZ_TARGETS=patch_apply FUZZ_SECONDS=300`. Not part
# of `make test`, which only replays the stored inputs.
FUZZ_SECONDS ?= 60
fuzz: deps
	JOBS=$(JOBS) bash fuzz/run-fuzz $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
