# Cross toolchain for the STM32F103 (Cortex-M3), GNU Arm Embedded with newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(triple arm-none-eabi)
find_program(CMAKE_C_COMPILER ${triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${triple}-g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${triple}-objcopy REQUIRED)
find_program(CMAKE_SIZE ${triple}-size REQUIRED)

# A bare-metal link cannot run a test executable: probe the compilers with a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Per-core flags, in one place.
set(VARNOCK_CORE_FLAGS "-mcpu=cortex-m3 -mthumb")
set(CMAKE_C_FLAGS_INIT "${VARNOCK_CORE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VARNOCK_CORE_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${VARNOCK_CORE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VARNOCK_CORE_FLAGS} --specs=nano.specs")

# Keep the host's headers and libraries out of the cross build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
