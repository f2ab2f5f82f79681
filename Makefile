# plotmill: the two commands a newcomer needs.
#   make demo   install what is missing, build the engine alone, convert the bundled
#               sample drawing and write its preview beside its DXF
#   make test   install what is missing, build, run the whole test suite
# the Windows x64 engine, cross-built on Debian 12 and tested under Wine:
#   make windows          build-windows/plotmill.exe (the first run builds the libraries: an hour and more)
#   make test-windows     that, then its tests under Wine (tests/windows, and the end-to-end tests)
#   make release-windows  plotmill-<version>-windows-x64.zip
#   make deb              a Debian package of the Linux engine
# and for hardening work:
#   make sanitize   the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz       clang's libFuzzer on each fuzz target for FUZZ_SECONDS (default 60)
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 60

.PHONY: demo test deps configure build clean sanitize fuzz windows test-windows release-windows deb

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The demo needs the executable only, not the tests and benchmarks.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target plotmill
	@./scripts/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	@cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOTMILL_SANITIZE=ON -DPLOTMILL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	@cd $(BUILD)-sanitize && ctest --output-on-failure -j $(JOBS)

fuzz:
	@./scripts/install-deps.sh --fuzz
	@cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DPLOTMILL_FUZZ=ON -DPLOTMILL_TESTS=OFF -DPLOTMILL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@./scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

windows:
	@./scripts/windows/build.sh

test-windows: build windows
	@./scripts/windows/test.sh $(BUILD)

release-windows: windows
	@./scripts/windows/release.sh

deb: deps
	@cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=Release -DPLOTMILL_TESTS=OFF -DPLOTMILL_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-deb -j $(JOBS) --target plotmill
	@cd $(BUILD)-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-deb build-windows
