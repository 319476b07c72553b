# Script mode (cmake -P, from the post-build step below): print the image's flash and RAM use.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${SIZE_TOOL} -A -d ${ELF} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${sections}")
  set(flash 0)
  set(ram 0)
  set(reserved 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([._A-Za-z0-9]+) +([0-9]+) +([0-9]+)")
      set(name ${CMAKE_MATCH_1})
      set(size ${CMAKE_MATCH_2})
      set(address ${CMAKE_MATCH_3})
      if(address GREATER_EQUAL 134217728 AND address LESS 134250496) # 0x08000000 .. 0x08008000
        math(EXPR flash "${flash} + ${size}")
      elseif(address GREATER_EQUAL 536870912 AND address LESS 536881152) # 0x20000000 .. 0x20002800
        math(EXPR ram "${ram} + ${size}")
        if(name STREQUAL ".data")
          math(EXPR flash "${flash} + ${size}") # its initial image is stored in flash
        elseif(name STREQUAL "._user_heap_stack")
          set(reserved ${size})
        endif()
      endif()
    endif()
  endforeach()
  math(EXPR flash_permille "${flash} * 1000 / ${FLASH_SIZE}")
  math(EXPR ram_permille "${ram} * 1000 / ${RAM_SIZE}")
  math(EXPR flash_percent "${flash_permille} / 10")
  math(EXPR flash_tenth "${flash_permille} % 10")
  math(EXPR ram_percent "${ram_permille} / 10")
  math(EXPR ram_tenth "${ram_permille} % 10")
  message("Varnock: flash ${flash} of ${FLASH_SIZE} bytes (${flash_percent}.${flash_tenth}%), "
          "RAM ${ram} of ${RAM_SIZE} bytes (${ram_percent}.${ram_tenth}%, of which ${reserved} "
          "reserved for the minimum heap and stack)")
  return()
endif()

# The Varnock image for the STM32F103C6: Core/ (application, start-up, hooks) on Platform/ (our
# register-level platform layer), linked with newlib-nano. Included by the cross configuration of
# the root project, so CMAKE_BINARY_DIR is the firmware build directory and every output lies
# directly in it at a stable path.

# Flags shared with every image cross-built here (the benchmark's floor image too), so that
# footprints compare like with like.
include(${CMAKE_CURRENT_LIST_DIR}/FirmwareFlags.cmake)

set(CMAKE_CXX_STANDARD ${VARNOCK_FIRMWARE_CXX_STANDARD})
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

set(VARNOCK_FLASH_SIZE 32768)
set(VARNOCK_RAM_SIZE 10240)
set(VARNOCK_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Core/Varnock.ld)

# Flags, defines and include paths that every firmware module gets.
add_library(varnock_firmware_options INTERFACE)
target_compile_definitions(varnock_firmware_options INTERFACE ${VARNOCK_FIRMWARE_DEFINITIONS})
target_include_directories(varnock_firmware_options INTERFACE
  ${CMAKE_SOURCE_DIR}/Core/Inc
  ${CMAKE_SOURCE_DIR}/Platform/Inc)
target_compile_options(varnock_firmware_options INTERFACE ${VARNOCK_FIRMWARE_COMPILE_OPTIONS})

# The application module, compiled once: its object is linked into the image and also published
# as main.o.
add_library(varnock_main OBJECT Core/Src/main.cpp)
target_link_libraries(varnock_main PRIVATE varnock_firmware_options)

add_executable(Varnock
  $<TARGET_OBJECTS:varnock_main>
  Core/Startup/startup_stm32f103c6tx.s
  Core/Src/stm32f1xx_hal_msp.cpp
  Core/Src/stm32f1xx_it.cpp
  Core/Src/sysmem.cpp
  Core/Src/system_stm32f1xx.cpp
  Platform/Src/hal.cpp
  Platform/Src/hal_cortex.cpp
  Platform/Src/hal_gpio.cpp
  Platform/Src/hal_rcc.cpp
  Platform/Src/hal_tim.cpp
  Platform/Src/hal_uart.cpp)
target_link_libraries(Varnock PRIVATE varnock_firmware_options)
set_target_properties(Varnock PROPERTIES
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${VARNOCK_LINKER_SCRIPT})
target_link_options(Varnock PRIVATE
  -T${VARNOCK_LINKER_SCRIPT}
  ${VARNOCK_FIRMWARE_LINK_OPTIONS}
  -Wl,-Map=${CMAKE_BINARY_DIR}/Varnock.map,--cref)

set(VARNOCK_ELF ${CMAKE_BINARY_DIR}/Varnock.elf)
add_custom_command(TARGET Varnock POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_OBJECTS:varnock_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_OBJCOPY} -O binary ${VARNOCK_ELF} ${CMAKE_BINARY_DIR}/Varnock.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${VARNOCK_ELF} ${CMAKE_BINARY_DIR}/Varnock.hex
  BYPRODUCTS ${CMAKE_BINARY_DIR}/main.o ${CMAKE_BINARY_DIR}/Varnock.bin ${CMAKE_BINARY_DIR}/Varnock.hex
             ${CMAKE_BINARY_DIR}/Varnock.map
  VERBATIM)

# Printed on every build, not only when the image is relinked.
add_custom_target(footprint ALL
  COMMAND ${CMAKE_SIZE} ${VARNOCK_ELF}
  COMMAND ${CMAKE_COMMAND} -DSIZE_TOOL=${CMAKE_SIZE} -DELF=${VARNOCK_ELF}
          -DFLASH_SIZE=${VARNOCK_FLASH_SIZE} -DRAM_SIZE=${VARNOCK_RAM_SIZE}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS Varnock
  VERBATIM)
