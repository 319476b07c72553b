#!/usr/bin/env bash
# Writes the Varnock image to an STM32F103C6 board at 0x08000000 with OpenOCD, verifies it and
# resets the board: a real board over an SWD probe, or the simulated board (`varnock-sim --jtag
# PORT`) over JTAG through OpenOCD's remote_bitbang adapter. Both use the stock target/stm32f1x.cfg.
set -euo pipefail

usage() {
  cat <<USAGE
usage: tools/flash.sh [--interface NAME] [--port PORT] [--image FILE] [--dry-run]

  --interface NAME  debug probe: stlink (default), cmsis-dap or jlink; or sim, the simulated
                    board served by varnock-sim --jtag PORT on this machine
  --port PORT       sim: the port varnock-sim --jtag listens on (default 3335)
  --image FILE      raw image to write (default: build/firmware/Varnock.bin)
  --dry-run         print the OpenOCD command instead of running it
USAGE
}

die() {
  echo "flash: $*" >&2
  exit 2
}

repo=$(cd "$(dirname "$0")/.." && pwd)
interface=stlink
port=3335
image="$repo/build/firmware/Varnock.bin"
dry_run=false

while [ $# -gt 0 ]; do
  case "$1" in
    --interface)
      [ $# -ge 2 ] || die "--interface needs a probe name"
      interface=$2
      shift 2
      ;;
    --interface=*) interface=${1#*=}; shift ;;
    --port)
      [ $# -ge 2 ] || die "--port needs a number"
      port=$2
      shift 2
      ;;
    --port=*) port=${1#*=}; shift ;;
    --image)
      [ $# -ge 2 ] || die "--image needs a file"
      image=$2
      shift 2
      ;;
    --image=*) image=${1#*=}; shift ;;
    --dry-run) dry_run=true; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

# The probe's configuration and the transport it speaks: serial-wire for the probes, JTAG for the
# simulated board's remote_bitbang port.
case "$interface" in
  stlink) adapter=(-f interface/stlink.cfg); transport=hla_swd ;;
  cmsis-dap | jlink) adapter=(-f "interface/$interface.cfg"); transport=swd ;;
  sim)
    [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -le 65535 ] || die "--port: not a port number: $port"
    # OpenOCD's own servers stay closed: the simulator may share the machine with other OpenOCDs.
    adapter=(-c "gdb_port disabled" -c "tcl_port disabled" -c "telnet_port disabled"
             -c "adapter driver remote_bitbang" -c "remote_bitbang host 127.0.0.1" -c "remote_bitbang port $port")
    transport=jtag
    ;;
  *) die "unknown interface: $interface (choose stlink, cmsis-dap, jlink or sim)" ;;
esac

[ -f "$image" ] || die "no image at $image; build it first (make build)"

# OpenOCD reads the command as Tcl: a path with spaces or Tcl specials goes in braces.
tcl_path=$image
[[ "$image" =~ ^[A-Za-z0-9_./:=@+-]+$ ]] || tcl_path="{$image}"

# A raw image carries no address: name the start of flash. An ELF places itself.
case "$image" in
  *.elf) program="program $tcl_path verify reset exit" ;;
  *) program="program $tcl_path 0x08000000 verify reset exit" ;;
esac

command=(openocd "${adapter[@]}" -c "transport select $transport" -f target/stm32f1x.cfg -c "$program")

# Shell quoting for the dry run: an argument with anything but safe characters goes in single
# quotes, so the printed line can be pasted as it is.
quote() {
  if [[ "$1" =~ ^[A-Za-z0-9_./:=@+-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

if $dry_run; then
  line=""
  for argument in "${command[@]}"; do
    line+="${line:+ }$(quote "$argument")"
  done
  echo "$line"
  exit 0
fi

command -v openocd >/dev/null 2>&1 || die "openocd is not installed (tools/setup.sh installs it)"
echo "flash: writing $image through $interface"
exec "${command[@]}"
