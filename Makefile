# The two commands of the README: `make test` and `make demo`.
BUILD := build
CTEST_JOBS ?= 2

.PHONY: deps configure build test demo sanitize clean fuzz bench package

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset default; fi

build: configure
	cmake --build $(BUILD)

# Every test in the normal build, then the C++ tests under the sanitizers.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)
	CTEST_JOBS=$(CTEST_JOBS) ./scripts/sanitize-test address
	CTEST_JOBS=$(CTEST_JOBS) ./scripts/sanitize-test thread

demo: build
	./scripts/demo $(BUILD)

# ASan + UBSan in build-sanitize/, ThreadSanitizer in build-tsan/.
sanitize: deps
	CTEST_JOBS=$(CTEST_JOBS) ./scripts/sanitize-test address
	CTEST_JOBS=$(CTEST_JOBS) ./scripts/sanitize-test thread

fuzz: deps
	./scripts/fuzz

# Release build; prints the figures beside their baselines (bench/RESULTS.md).
bench:
	./scripts/install-deps --bench
	cmake --preset release
	cmake --build build-release
	./bench/run build-release

# The Debian packages vexaro-base and vexaro-tools, from the release build,
# in build-release/.
package: deps
	./scripts/package

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-release build-fuzz
