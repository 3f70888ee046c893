# The two commands of the README: `make test` and `make demo`.
BUILD := build
CTEST_JOBS ?= 2

.PHONY: deps configure build test demo sanitize clean fuzz bench

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset default; fi

build: configure
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

demo: build
	./scripts/demo $(BUILD)

sanitize: deps
	cmake --preset sanitize
	cmake --build build-sanitize
	ctest --test-dir build-sanitize --output-on-failure -j $(CTEST_JOBS)

fuzz: deps
	./scripts/fuzz

# Release build; prints the figures beside their baselines (bench/RESULTS.md).
bench:
	./scripts/install-deps --bench
	cmake --preset release
	cmake --build build-release
	./bench/run build-release

clean:
	rm -rf $(BUILD) build-sanitize build-release build-fuzz
