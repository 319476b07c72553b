#!/usr/bin/env bash
# Debian's OpenOCD against the simulated board's JTAG port, as against a real board: it erases the
# board, then tools/flash.sh programs the image with `program ... verify reset exit` and the
# stock target/stm32f1x.cfg, and the board runs the flashed image: report lines for the edges on
# PA0. Programming errors (an unerased half-word, a locked flash interface) come out of OpenOCD
# as they would from a board.
#
#   openocd_program_session.sh VARNOCK_SIM VARNOCK_ELF FLASH_SCRIPT
#
# Every wait is bounded (the ctest TIMEOUT bounds the whole), so a hang fails instead of blocking.
set -euo pipefail

sim=$1
elf=$2
flash=$3

readonly kOpenocdGuard=120 # for one OpenOCD session
readonly kLineGuard=30     # for a report line of the flashed image

source "$(dirname "$0")/../../tests/board_session.sh"
require_files "$sim" "$elf" "$flash"
require_commands openocd

# 20 Hz on PA0: a capture, and a report line, every 50 ms once the image runs.
start_board "$sim" --jtag 0 --pa0 square:20Hz "$elf"

openocd_on_board() { # log file, commands
  timeout "$kOpenocdGuard" openocd -c "gdb_port disabled" -c "tcl_port disabled" -c "telnet_port disabled" -c "adapter driver remote_bitbang" -c "remote_bitbang host 127.0.0.1" \
    -c "remote_bitbang port $port" -c "transport select jtag" -f target/stm32f1x.cfg -c "$2" >"$1" 2>&1
}

# Clients that misbehave are let go, and the port serves the next one: one leaves in the middle of
# a scan (TMS low into Shift-DR, a few bits), one sends a byte that is not part of the protocol.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '1504040404' >&3
exec 3>&-
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '04x' >&3
exec 3>&-

# An erased board: nothing of the image is left in flash.
openocd_on_board "$work/erase.log" "init; reset halt; stm32f1x mass_erase 0; echo \"erased: [read_memory 0x08000000 32 4]\"; shutdown" ||
  fail "mass erase: openocd failed: $(tail -5 "$work/erase.log")"
grep -q "device id = 0x10000412" "$work/erase.log" || fail "the low-density device id is not read: $(cat "$work/erase.log")"
grep -q "flash size = 32 KiB" "$work/erase.log" || fail "the 32 KiB flash size is not read"
grep -q "erased: 0xffffffff 0xffffffff 0xffffffff 0xffffffff" "$work/erase.log" || fail "flash is not erased: $(grep erased "$work/erase.log")"

lines_before=$(grep -c "^Result:" "$work/sim.out" || true)
start=$(date +%s.%N)
"$flash" --interface sim --port "$port" --image "$elf" >"$work/program.log" 2>&1 || fail "program: $(tail -8 "$work/program.log")"
end=$(date +%s.%N)
grep -q "Verified OK" "$work/program.log" || fail "the image is not verified: $(cat "$work/program.log")"
grep -q "Resetting Target" "$work/program.log" || fail "the board is not reset after programming"
echo "program, verify and reset: $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s of wall time"

# The flashed image runs: a new report line comes for the edges on PA0.
for _ in $(seq $((kLineGuard * 10))); do
  [ "$(grep -c "^Result:" "$work/sim.out" || true)" -gt "$lines_before" ] && break
  sleep 0.1
done
[ "$(grep -c "^Result:" "$work/sim.out" || true)" -gt "$lines_before" ] || fail "no report line after programming"

# Programming over what is already there: the half-words are not erased.
openocd_on_board "$work/unerased.log" "init; reset halt; flash write_image $elf; shutdown" && fail "programming unerased flash succeeded"
grep -q "flash not erased" "$work/unerased.log" ||
  fail "OpenOCD does not report the unerased flash: $(grep -i error "$work/unerased.log" | head -3)"

# (A flash interface locked by a wrong key: openocd_locked_flash_session.sh.)

grep -q "byte 0x78 is not a remote_bitbang request" "$work/sim.err" || fail "the malformed byte is not reported: $(cat "$work/sim.err")"
grep -q "internal error" "$work/sim.err" && fail "the simulator failed: $(cat "$work/sim.err")"
[ "$failures" -eq 0 ] && echo "openocd program session: all checks passed"
exit $((failures > 0))
