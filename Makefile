# Entry points: `make run` starts the service, `make test` runs every test.
# Each installs what is missing first (Debian packages through apt-get).

BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
FUZZ_SECONDS ?= 60
DEB_BUILD  ?= build-deb

# Install locations: `make install PREFIX=/usr DESTDIR=/tmp/stage` and the like.
PREFIX  ?= /usr/local
BINDIR  ?= $(PREFIX)/bin
DATADIR ?= $(PREFIX)/share
UNITDIR ?= $(PREFIX)/lib/systemd/system
MANDIR  ?= $(DATADIR)/man
PAGEDIR  = $(DATADIR)/publicador/templates

.PHONY: all build run test deps deps-run fuzz bench format clean install uninstall deb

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

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target $$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')
	@for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
		name=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
		echo "== $$name"; \
		$$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus/$$name fuzz/seeds/$$name || exit 1; \
	done

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF \
		-DBUILD_BENCHMARKS=ON

bench: deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD)
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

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

# The Debian package, built from a copy of the tree into $(DEB_BUILD)/ and checked with lintian.
deb: deps
	packaging/build-deb.sh $(DEB_BUILD)

format:
	find src tests fuzz bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
