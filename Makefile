# Thin wrapper over CMake + Ninja. `make run` and `make test` are the whole set-up
# on a fresh Debian 12 machine: both install what they need first.
.PHONY: all deps configure build run test test-asan bench fuzz format clean

BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

# ccache hashes paths relative to the checkout, so a fresh clone in another
# folder (a CI run) reuses what earlier builds of the same sources compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXVANE_WERROR=ON $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	./$(BUILD_DIR)/oxvane

# Every test, against real SQLite files and PostgreSQL and MariaDB servers that
# scripts/with-test-dbs.sh starts on loopback for the run. A developer's run uses
# the release build (and, with OXVANE_SANITIZE set, the sanitizer build after it).
# Under CI the whole suite runs once, in the sanitizer build (ASan + UBSan, the web
# interface and its browser tests included), then every fuzz target briefly: one
# configuration compiled once instead of two.
ifneq ($(CI),)
test: deps
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory fuzz
else
test: deps build
	bash scripts/run-tests.sh $(BUILD_DIR)
	@if [ -n "$$OXVANE_SANITIZE" ]; then $(MAKE) --no-print-directory test-asan; fi
endif

# Line tables are enough for the sanitizers' reports and cost far less to compile
# and link than full debug information.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOXVANE_WERROR=ON -DOXVANE_SANITIZE=ON \
	  -DOXVANE_BENCH=OFF -DOXVANE_DEBUG_INFO=lines $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/run-tests.sh $(ASAN_DIR)

# Short libFuzzer runs of every fuzz target (clang); FUZZ_SECONDS per target.
fuzz: deps
	bash scripts/run-fuzzers.sh build-fuzz

# The binary, the shipped modules, the service's env file and systemd unit, and
# the backup scripts (scripts/install.sh). DESTDIR stages the whole tree.
PREFIX      ?= /usr/local
SYSCONFDIR  ?= /etc
UNITDIR     ?= $(PREFIX)/lib/systemd/system
SERVICE_USER ?= oxvane
INSTALL_STRIP ?= 1

.PHONY: install
install: deps build
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" SYSCONFDIR="$(SYSCONFDIR)" UNITDIR="$(UNITDIR)" \
	  SERVICE_USER="$(SERVICE_USER)" INSTALL_STRIP="$(INSTALL_STRIP)" \
	  bash scripts/install.sh $(BUILD_DIR)

bench: build
	bash scripts/run-benchmarks.sh $(BUILD_DIR)

format:
	find src bench fuzz tests -name '*.cpp' -o -name '*.h' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
