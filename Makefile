# The two commands: `make run` and `make test`. Everything else is a step of those.
#
# Build trees, side by side:
#   build       the ordinary build (server, tests, benchmarks)
#   build-asan  every test under AddressSanitizer + UndefinedBehaviorSanitizer (a unity build:
#               each target's sources compiled together, see cmake/quendo.cmake)
#   build-tsan  the tests of code that runs on several threads, under ThreadSanitizer
#   build-fuzz  the libFuzzer targets (clang)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_CC ?= clang-15
FUZZ_CXX ?= clang++-15
# `make fuzz`: seconds per target; FUZZ_TARGETS limits the run to some targets.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

# A clone anywhere shares the compiler cache with every other checkout: paths are
# hashed relative to the checkout, not as absolute paths.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

# Prints how long a step took: $(call timed,label,command).
timed = start=$$(date +%s); $(2); rc=$$?; echo "make: $(1): $$(( $$(date +%s) - start ))s"; exit $$rc

.PHONY: deps configure web build run cluster test bench package services stop-services clean \
        build-tests build-asan build-tsan build-fuzz test-unit test-asan test-tsan test-fuzz fuzz soak

deps:
	@$(call timed,deps,bash scripts/install-deps.sh)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

# The console: installed from web/package-lock.json and built into web/dist, skipped while
# web/dist is newer than everything it is made of.
WEB_SOURCES := $(shell find web/src web/scripts -type f 2>/dev/null) web/index.html web/package.json \
  web/package-lock.json web/vite.config.ts web/tsconfig.json
web: deps web/dist/index.html
web/dist/index.html: $(WEB_SOURCES)
	@$(call timed,web,cd web && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run --silent build)

build: configure web
	@$(call timed,build,cmake --build $(BUILD) -j $(JOBS))

# What the test steps run from the ordinary tree: the tests, the fuzz programs and the
# server, without the benchmarks.
build-tests: configure web
	@$(call timed,build-tests,cmake --build $(BUILD) -j $(JOBS) --target test_programs)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUENDO_SANITIZE=address -DQUENDO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@$(call timed,build-asan,cmake --build $(ASAN_BUILD) -j $(JOBS))

build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUENDO_SANITIZE=thread -DQUENDO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@$(call timed,build-tsan,cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests)

build-fuzz: deps
	@CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUENDO_FUZZ=ON -DQUENDO_BENCH=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@$(call timed,build-fuzz,cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets)

# The development server and the console at http://127.0.0.1:8040/ (static directory
# web/dist). Its token signing key is made once, at the
# first run, in a local file of configs/dev that git ignores (local files are applied
# after the committed ones), and kept from then on.
DEV_SECRET := configs/dev/local-secret.toml
run: build
	@if [ ! -s $(DEV_SECRET) ]; then \
	  key=$$(head -c 48 /dev/urandom | base64 -w 0); \
	  [ $${#key} -eq 64 ] || { echo "make: could not read random bytes for $(DEV_SECRET)" >&2; exit 1; }; \
	  (umask 077; printf '# Made by make run: the token signing key of this checkout. Not committed.\n[Middleware.Auth]\nSigningKey = "%s"\n' "$$key" >$(DEV_SECRET)) || exit 1; \
	  echo "make: made a token signing key in $(DEV_SECRET)"; \
	fi
	./$(BUILD)/cmd/quendo/quendo start -d configs -c dev -s web/dist

# Two instances on the test PostgreSQL and Redis behind nginx on :8080 (stop with
# `bash scripts/cluster.sh stop`).
cluster: build
	@bash scripts/cluster.sh start

services: deps
	@bash scripts/test-services.sh start >/dev/null

stop-services:
	@bash scripts/test-services.sh stop

# Each test step reads the test services' settings.
SERVICE_ENV = set -a; eval "$$(bash scripts/test-services.sh env)"; set +a
test-unit:
	@$(SERVICE_ENV); $(call timed,test,ctest --test-dir $(BUILD) --output-on-failure -j 2)
test-asan:
	@$(SERVICE_ENV); $(call timed,test-asan,ctest --test-dir $(ASAN_BUILD) --output-on-failure -j 2)
test-tsan:
	@$(SERVICE_ENV); $(call timed,test-tsan,ctest --test-dir $(TSAN_BUILD) --output-on-failure -j 2 -L tsan)
test-fuzz:
	@$(call timed,test-fuzz,ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j 2 -L fuzz)

# Builds every tree, starts the test services that are not running yet, runs every
# test step (each one even when an earlier one failed), and stops only the services it
# started itself.
test: build-tests build-asan build-tsan build-fuzz
	@before=$$(bash scripts/test-services.sh running); \
	bash scripts/test-services.sh start >/dev/null || exit 1; \
	status=0; \
	for step in test-unit test-asan test-tsan test-fuzz; do \
	  $(MAKE) --no-print-directory $$step || status=1; \
	done; \
	started=$$(bash scripts/test-services.sh running | grep -vxF -e "$$before" -e "" || true); \
	if [ -n "$$started" ]; then bash scripts/test-services.sh stop $$started; fi; \
	exit $$status

fuzz: build-fuzz
	@bash scripts/fuzz.sh run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The deep run: every target for FUZZ_SECONDS (1800 unless given) or FUZZ_RUNS executions, two at a time and
# niced; the inputs that add coverage join the checked-in corpora (see scripts/fuzz.sh).
.PHONY: fuzz-long
fuzz-long: build-fuzz
	@bash scripts/fuzz.sh long $(FUZZ_BUILD) $(if $(filter file,$(origin FUZZ_SECONDS)),1800,$(FUZZ_SECONDS)) \
	  $(FUZZ_TARGETS)

bench: build
	@bash bench/run.sh $(BUILD)

# The Debian package (binary, /etc/quendo, systemd unit) in $(BUILD)/.
package: build
	@$(call timed,package,cd $(BUILD) && cpack -G DEB)

# A long steady run against one server (not part of `make test`): SOAK_SECONDS (1800),
# SOAK_RATE steps a second (60).
soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quendo soak_driver
	@nice -n 10 bash bench/soak/soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
