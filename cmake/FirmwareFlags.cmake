# The compile and link flags of every image cross-built with cmake/arm-none-eabi.cmake: the Varnock
# firmware and the benchmark's floor image (bench/floor), which must be built exactly alike for the
# footprint comparison to mean anything. The per-core flags (-mcpu=cortex-m3 -mthumb) and the
# newlib-nano link come from the toolchain file; the optimisation level from the build type
# (MinSizeRel) that the superbuild passes.

set(VARNOCK_FIRMWARE_CXX_STANDARD 20)

set(VARNOCK_FIRMWARE_DEFINITIONS STM32F103x6 USE_HAL_DRIVER)

set(VARNOCK_FIRMWARE_COMPILE_OPTIONS
  --specs=nano.specs
  -Os -g
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

# The linker script and the map file are each image's own.
set(VARNOCK_FIRMWARE_LINK_OPTIONS
  -Wl,--gc-sections
  -Wl,--fatal-warnings)
