# Front door: every target sets up the machine first, so a new Debian machine needs nothing else.
BUILD ?= build
JOBS  ?= $(shell nproc)
ELF   := $(BUILD)/firmware/Varnock.elf
SIM   := $(BUILD)/sim/varnock-sim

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

clean:
	rm -rf $(BUILD)
