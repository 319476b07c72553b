#!/usr/bin/env bash
# gdb-multiarch debugs the real image on the simulated board through Debian's OpenOCD and the
# board's JTAG port, as it would a real board: OpenOCD's GDB server (on a pipe) halts the core,
# places a hardware breakpoint in the capture callback, the edges on PA0 reach it (the rising
# edge's call and the falling edge's, one after the other), gdb steps out of it twice and reads
# the captured `period`.
#
#   openocd_gdb_session.sh VARNOCK_SIM VARNOCK_ELF
#
# Every wait is bounded (the ctest TIMEOUT bounds the whole), so a hang fails instead of blocking.
set -euo pipefail

sim=$1
elf=$2
gdb=${GDB:-gdb-multiarch}

readonly kGdbGuard=120

source "$(dirname "$0")/../../tests/board_session.sh"
require_files "$sim" "$elf"
require_commands openocd "$gdb"

# 20 Hz on PA0: a rising edge every 50 ms, each captured by TIM2.
start_board "$sim" --jtag 0 --pa0 square:20Hz "$elf"

openocd="openocd -c 'gdb_port pipe' -c 'tcl_port disabled' -c 'telnet_port disabled' -c 'log_output $work/openocd.log' -c 'adapter driver remote_bitbang' \
-c 'remote_bitbang host 127.0.0.1' -c 'remote_bitbang port $port' -c 'transport select jtag' -f target/stm32f1x.cfg"

timeout "$kGdbGuard" "$gdb" -nx -batch "$elf" \
  -ex "target extended-remote | $openocd" \
  -ex "monitor reset halt" \
  -ex "maintenance flush register-cache" \
  -ex "info registers pc" \
  -ex "break HAL_TIM_IC_CaptureCallback" \
  -ex "continue" \
  -ex "print/x \$pc" \
  -ex "finish" \
  -ex "continue" \
  -ex "finish" \
  -ex "printf \"period=%u\\n\", period" \
  -ex "delete" \
  -ex "monitor reset run" \
  -ex "detach" >"$work/gdb.out" 2>&1 || fail "gdb: $(tail -5 "$work/gdb.out")"

reset_pc=$(sed -n 's/^pc *\(0x[0-9a-f]*\).*Reset_Handler.*/\1/p' "$work/gdb.out")
[ -n "$reset_pc" ] || fail "the core is not halted at Reset_Handler after the reset: $(grep '^pc' "$work/gdb.out")"
grep -q "Breakpoint 1, .*HAL_TIM_IC_CaptureCallback" "$work/gdb.out" || fail "the capture callback's breakpoint is not hit"
[ "$(grep -c "^Breakpoint 1, .*HAL_TIM_IC_CaptureCallback" "$work/gdb.out")" -eq 2 ] || fail "the breakpoint is not hit twice"
[ "$(grep -c "^serve_channel (" "$work/gdb.out")" -eq 2 ] || fail "finish does not return to the callback's caller"
period=$(sed -n 's/^period=\([0-9]*\)$/\1/p' "$work/gdb.out")
[ -n "$period" ] && [ "$period" -gt 0 ] || fail "period is not read after the capture: '$period'"
echo "captured period: $period"

grep -q "internal error" "$work/sim.err" && fail "the simulator failed: $(cat "$work/sim.err")"
if [ "$failures" -ne 0 ]; then
  echo "--- gdb"; cat "$work/gdb.out"
  echo "--- openocd"; grep -v "^Debug" "$work/openocd.log" | tail -20
fi
[ "$failures" -eq 0 ] && echo "openocd gdb session: all checks passed"
exit $((failures > 0))
