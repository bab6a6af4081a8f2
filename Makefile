# The two commands: `make run` and `make test`. Everything else is a step of those.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench services stop-services clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cmd/quendo/quendo start -d configs -c dev

services: deps
	@bash scripts/test-services.sh start >/dev/null

stop-services:
	@bash scripts/test-services.sh stop

# Starts the test services, runs every test, and stops what it started.
test: build services
	@set -a; eval "$$(bash scripts/test-services.sh env)"; set +a; \
	status=0; ctest --test-dir $(BUILD) --output-on-failure -j 2 || status=$$?; \
	bash scripts/test-services.sh stop; exit $$status

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
