#include "qemu_board.h"

namespace varnock::bench {

std::optional<std::string> findQemu() { return findOnPath(kQemuProgram); }

std::vector<std::string> qemuArguments(const std::string& elf) {
  return {"-M", "stm32vldiscovery",
          "-kernel", elf,
          "-display", "none",
          "-monitor", "none",
          "-serial", "none",
          // target=native: QEMU itself serves the calls (not a GDB attached to it).
          "-semihosting-config", "enable=on,target=native"};
}

ProcessRun runOnQemu(const std::string& qemu, const std::string& elf, std::optional<double> deadlineSeconds) {
  return runProcess(qemu, qemuArguments(elf), deadlineSeconds);
}

}  // namespace varnock::bench
