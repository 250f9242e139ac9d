# Entry points: `make run` starts the service, `make test` runs every test.
# Each installs what is missing first (Debian packages through apt-get).

BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
DEB_BUILD  ?= build-deb

# Install locations: `make install PREFIX=/usr DESTDIR=/tmp/stage` and the like.
PREFIX  ?= /usr/local
BINDIR  ?= $(PREFIX)/bin
DATADIR ?= $(PREFIX)/share
UNITDIR ?= $(PREFIX)/lib/systemd/system
MANDIR  ?= $(DATADIR)/man
PAGEDIR  = $(DATADIR)/publicador/templates

.PHONY: all build run test deps deps-run deps-fuzz deps-deb fuzz bench bench-load bench-page \
	bench-memory format clean install uninstall deb

all: build

deps:
	@scripts/install-deps.sh

deps-run:
	@scripts/install-deps.sh --run-only

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target publicador

run: deps-run build
	./$(BUILD)/publicador

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON

test: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD)
	@if [ -f tests/browser/package.json ]; then scripts/browser-deps.sh; fi
	cd $(TEST_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		ctest --output-on-failure --timeout 900 -j2

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF -DBUILD_FUZZERS=ON

# `make fuzz` runs every target in turn for FUZZ_SECONDS each (FUZZ_TARGETS picks some), growing
# a corpus per target in $(FUZZ_BUILD)/corpus, with fuzz/dictionaries/<target>.dict where there is
# one; a failing input goes to $(FUZZ_BUILD)/artifacts.
# Paths are absolute: the connection target works in a scratch directory of its own.
deps-fuzz:
	@scripts/install-deps.sh --fuzz

fuzz: deps-fuzz $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target $(FUZZ_TARGETS)
	@set -e; out=$(CURDIR)/$(FUZZ_BUILD); for name in $(FUZZ_TARGETS); do \
		mkdir -p $$out/corpus/$$name $$out/artifacts $$out/scratch; \
		echo "== $$name ($(FUZZ_SECONDS) s)"; \
		dict=$(CURDIR)/fuzz/dictionaries/$$name.dict; \
		if [ -f $$dict ]; then dict=-dict=$$dict; else dict=; fi; \
		TMPDIR=$$out/scratch $$out/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -timeout=30 \
			-print_final_stats=1 -artifact_prefix=$$out/artifacts/$$name- $$dict \
			$$out/corpus/$$name $(CURDIR)/fuzz/seeds/$$name; \
	done

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF \
		-DBUILD_BENCHMARKS=ON

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD)
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Load benchmark of the release binary beside nginx and h2o (installed from Debian when missing),
# in a network namespace of its own. BENCH_LOAD_ARGS passes options, e.g. "--only W1,W7 --rounds 5".
BENCH_LOAD_ARGS ?=
bench-load: deps-run build
	bench/load/run.sh --install --ours $(BUILD)/publicador $(BENCH_LOAD_ARGS)

# The page's sort of 3,000 entries by date, timed in headless Chromium and Firefox with no
# automation attached (root: a network namespace of its own). BENCH_PAGE_ARGS passes options,
# e.g. "--rounds 5 --engines firefox".
BENCH_PAGE_ARGS ?=
bench-page: deps-run build
	@bash -c 'source scripts/apt-packages.sh && install_packages chromium firefox-esr nodejs iproute2 util-linux'
	bench/page/run.sh --binary $(BUILD)/publicador $(BENCH_PAGE_ARGS)

# Peak memory of the built server under concurrent uploads (root: a network namespace of its own).
bench-memory: deps-run build
	python3 bench/form_memory.py --binary $(BUILD)/publicador

# The program, its page (found by the unit through its working directory), the systemd unit and
# the manual page.
install: build
	install -D -m 0755 $(BUILD)/publicador $(DESTDIR)$(BINDIR)/publicador
	install -D -m 0644 packaging/publicador.8 $(DESTDIR)$(MANDIR)/man8/publicador.8
	install -D -m 0644 templates/interfaz_principal.html \
		$(DESTDIR)$(PAGEDIR)/interfaz_principal.html
	install -d -m 0755 $(DESTDIR)$(UNITDIR)
	sed -e 's|@BINDIR@|$(BINDIR)|g' -e 's|@PAGEDIR@|$(PAGEDIR)|g' \
		packaging/publicador.service.in >$(DESTDIR)$(UNITDIR)/publicador.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/publicador.service

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/publicador $(DESTDIR)$(PAGEDIR)/interfaz_principal.html \
		$(DESTDIR)$(UNITDIR)/publicador.service $(DESTDIR)$(MANDIR)/man8/publicador.8
	-rmdir $(DESTDIR)$(PAGEDIR) $(DESTDIR)$(DATADIR)/publicador 2>/dev/null

# The Debian package, built from a copy of the tree into $(DEB_BUILD)/ and checked with lintian;
# installs the package tools only, none of the tests'.
deps-deb:
	@scripts/install-deps.sh --deb

deb: deps-deb
	packaging/build-deb.sh $(DEB_BUILD)

format:
	find src tests fuzz bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
