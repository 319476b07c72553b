// The floor image: the least a program on this chip must hold to do what Varnock's report does once,
// built with the firmware's toolchain and flags. It formats one count with "Result: %u\r\n" through
// newlib-nano's sprintf and writes the line to USART1 by polling TXE, on the reset clock (HSI 8 MHz).
// Varnock's footprint is measured against it: whatever this image needs, the run-time library and
// the device demand; everything above it is Varnock's own.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Register addresses and bits, RM0008.
constexpr std::uintptr_t kRccApb2Enr = 0x4002'1018;
constexpr std::uint32_t kRccApb2EnrIopaEn = 1u << 2;
constexpr std::uint32_t kRccApb2EnrUsart1En = 1u << 14;

constexpr std::uintptr_t kGpioaCrh = 0x4001'0804;
constexpr std::uint32_t kPa9Field = 0xFu << 4;        // CNF9:MODE9
constexpr std::uint32_t kPa9AlternatePushPull = 0xBu << 4;  // CNF 10, MODE 11: 50 MHz

constexpr std::uintptr_t kUsart1Sr = 0x4001'3800;
constexpr std::uintptr_t kUsart1Dr = 0x4001'3804;
constexpr std::uintptr_t kUsart1Brr = 0x4001'3808;
constexpr std::uintptr_t kUsart1Cr1 = 0x4001'380C;
constexpr std::uint32_t kUsartSrTxe = 1u << 7;
constexpr std::uint32_t kUsartSrTc = 1u << 6;
constexpr std::uint32_t kUsartCr1Ue = 1u << 13;
constexpr std::uint32_t kUsartCr1Te = 1u << 3;
// 8 MHz / (16 x 115200) = 4.34: mantissa 4, fraction 5/16.
constexpr std::uint32_t kBrr115200At8MHz = 0x45;

volatile std::uint32_t& reg(std::uintptr_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }

void writeLine(const char* text, int length)
{
  for (int i = 0; i < length; ++i) {
    while ((reg(kUsart1Sr) & kUsartSrTxe) == 0U) {
    }
    reg(kUsart1Dr) = static_cast<unsigned char>(text[i]);
  }
  while ((reg(kUsart1Sr) & kUsartSrTc) == 0U) {
  }
}

}  // namespace

extern "C" {

// The value to report, read at run time so that the compiler cannot fold the formatting away.
volatile std::uint32_t floor_value;

// newlib-nano's sprintf links its allocator, which asks for memory here; on this path it never does.
void* _sbrk(std::ptrdiff_t)
{
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

int main()
{
  reg(kRccApb2Enr) = reg(kRccApb2Enr) | kRccApb2EnrIopaEn | kRccApb2EnrUsart1En;
  reg(kGpioaCrh) = (reg(kGpioaCrh) & ~kPa9Field) | kPa9AlternatePushPull;
  reg(kUsart1Brr) = kBrr115200At8MHz;
  reg(kUsart1Cr1) = kUsartCr1Ue | kUsartCr1Te;

  char line[16];
  const int length = std::sprintf(line, "Result: %u\r\n", static_cast<unsigned>(floor_value));
  writeLine(line, length);
  for (;;) {
  }
}

}  // extern "C"
