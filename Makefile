# Front door: every target sets up the machine first, so a new Debian machine needs nothing else.
BUILD ?= build
JOBS  ?= $(shell nproc)
ELF   := $(BUILD)/firmware/Varnock.elf
SIM   := $(BUILD)/sim/varnock-sim
INTERFACE ?= stlink
# INTERFACE=sim: the board of a running `varnock-sim --jtag $(SIM_PORT)`.
SIM_PORT ?= 3335

.PHONY: setup build run test bench flash clean

setup:
	@tools/setup.sh

build: setup
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(SIM) --pa0 rise@50ms --for 200ms $(ELF)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

flash: setup
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) --target firmware -j $(JOBS)
	tools/flash.sh --interface $(INTERFACE) --port $(SIM_PORT) --image $(BUILD)/firmware/Varnock.bin

# Prints the benchmark table (bench/README.md); BENCH_ARGS passes options, e.g. --details or --no-suite.
bench: build
	cmake --build $(BUILD) --target floor_image varnock-bench -j $(JOBS)
	$(BUILD)/bench/varnock-bench --jobs $(JOBS) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
