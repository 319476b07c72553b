#pragma once

// The compute workload's kernel: integer work over arrays in RAM and newlib's formatting, the kind of
// code the board's core spends its time on, with no peripheral and no time in it. Built into the
// Compute images (bench/compute) and, for the expected result, into the host test that runs them.

#include <cstdint>

namespace varnock::compute {

// One round: a sieve of Eratosthenes over a byte array of 1793 to 2048 entries (the size cycles
// with the round number), one line formatted with sprintf from the round number, the checksum so
// far and the prime count, and a table-driven CRC-32 of that line folded into the checksum.
// Returns the checksum after `rounds` rounds; the same for the same count on every machine.
std::uint32_t runWorkload(std::uint32_t rounds);

}  // namespace varnock::compute
