/*
 * Turns pin level changes into a text dump on a stream. The constructor writes the header and
 * starting levels, then subscribes to each signal's port; after that, level changes arrive through
 * callbacks, which write a time line first if the time unit has moved on. lastStamp_ carries the
 * last written time from the constructor through the changes to the closing stamp, and finished_
 * stops output after that.
 */
#include "models/vcd_writer.h"

namespace varnock::sim {

namespace {
// Identifier codes: printable ASCII from '!' on.
std::string identifier(std::size_t index) {
  std::string id;
  // Base-94 digits, lowest first, so codes stay unique: 0 gives "!", 93 gives "~", 94 gives "!"
  // followed by a double quote. The do-while gives index 0 its one character.
  do {
    id.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return id;
}
}  // namespace

VcdWriter::VcdWriter(Scheduler& scheduler, std::ostream& out, std::vector<Signal> signals, Timescale timescale)
    : scheduler_(scheduler), out_(out), signals_(std::move(signals)), timescale_(timescale) {
  out_ << "$version Varnock simulated board $end\n"
       << "$timescale 1 " << (timescale_ == Timescale::Nanoseconds ? "ns" : "ps") << " $end\n"
       << "$scope module board $end\n";
  for (std::size_t i = 0; i < signals_.size(); ++i)
    out_ << "$var wire 1 " << identifier(i) << ' ' << signals_[i].name << " $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n";
  lastStamp_ = toUnits(scheduler_.now());
  out_ << '#' << lastStamp_ << "\n$dumpvars\n";
  for (std::size_t i = 0; i < signals_.size(); ++i)
    out_ << levelChar(signals_[i].port->level(signals_[i].pin)) << identifier(i) << '\n';
  out_ << "$end\n";
  for (std::size_t i = 0; i < signals_.size(); ++i)
    listenerIds_.push_back(signals_[i].port->onLevelChange(
        signals_[i].pin, [this, i](Ticks when, Level level) { change(i, when, level); }));
}

VcdWriter::~VcdWriter() {
  // The callbacks hold this, so they are removed first; the ports, scheduler and stream must
  // outlive the writer.
  for (std::size_t i = 0; i < signals_.size(); ++i) signals_[i].port->removeListener(listenerIds_[i]);
  finish();
}

std::uint64_t VcdWriter::toUnits(Ticks t) const {
  // The product needs 128 bits: in picoseconds, 64 would overflow after about 18.4 million ticks.
  const unsigned __int128 perSecond = timescale_ == Timescale::Nanoseconds ? 1'000'000'000ULL : 1'000'000'000'000ULL;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * perSecond / kTicksPerSecond);
}

void VcdWriter::stamp(Ticks when) {
  const std::uint64_t units = toUnits(when);
  if (units == lastStamp_) return;
  lastStamp_ = units;
  out_ << '#' << units << '\n';
}

void VcdWriter::change(std::size_t signal, Ticks when, Level level) {
  if (finished_) return;
  stamp(when);
  out_ << levelChar(level) << identifier(signal) << '\n';
}

void VcdWriter::finish() {
  if (finished_) return;
  stamp(scheduler_.now());
  out_.flush();
  finished_ = true;
}

}  // namespace varnock::sim
