#include "instruction_stream.h"

#include <cstdio>

namespace varnock::sim::lockstep {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool isWide(ForwardBranch::Kind k) {
  using K = ForwardBranch::Kind;
  return k == K::Conditional32 || k == K::Always32 || k == K::WithLink;
}

std::uint32_t sizeOf(const Code& code) {
  return std::visit(Overloaded{
                        [](const Instruction& i) { return static_cast<std::uint32_t>(i.halfwords.size() * 2); },
                        [](const ForwardBranch& b) { return isWide(b.kind) ? 4u : 2u; },
                        [](const AddressOfPiece&) { return 8u; },
                        [](const TableBranch& t) {
                          const auto table = static_cast<std::uint32_t>(t.skips.size() * (t.halfword ? 2 : 1));
                          return 4 + (table + 1) / 2 * 2;
                        },
                        [](const BackwardBranch&) { return 2u; },
                    },
                    code);
}

// The largest offset each branch form reaches forward (A7.7.12, A7.7.21, A7.7.185).
std::int64_t reach(ForwardBranch::Kind k) {
  using K = ForwardBranch::Kind;
  switch (k) {
    case K::Conditional16: return 254;
    case K::Always16: return 2046;
    case K::IfZero:
    case K::IfNonZero: return 126;
    default: return 1 << 20;
  }
}

class Layout {
 public:
  Layout(const Stream& stream, std::uint32_t base) {
    std::uint32_t a = base;
    for (const Piece& p : stream) {
      starts_.push_back(a);
      for (const Code& c : p.code) a += sizeOf(c);
    }
    end_ = a;
  }
  std::uint32_t end() const { return end_; }
  // The start of the piece `skip` after piece `piece`, or the end.
  std::uint32_t target(std::size_t piece, unsigned skip) const {
    const std::size_t t = piece + 1 + skip;
    return t < starts_.size() ? starts_[t] : end_;
  }
  // The farthest target at most `skip` pieces on that a branch at `from` (offset base from + 4)
  // reaches with `limit`; the next piece always is (the generators keep pieces short).
  std::uint32_t reachableTarget(std::size_t piece, unsigned skip, std::uint32_t from, std::int64_t limit) const {
    for (unsigned s = skip + 1; s-- > 0;) {
      const std::uint32_t t = target(piece, s);
      if (static_cast<std::int64_t>(t) - (from + 4) <= limit) return t;
    }
    return target(piece, 0);
  }

 private:
  std::vector<std::uint32_t> starts_;
  std::uint32_t end_ = 0;
};

Instruction encodeBranch(const ForwardBranch& b, std::uint32_t at, std::uint32_t target) {
  using K = ForwardBranch::Kind;
  const auto offset = static_cast<std::int32_t>(target - (at + 4));
  switch (b.kind) {
    case K::Conditional16: return thumb16::branchConditional(b.cond, offset, target);
    case K::Conditional32: return thumb32::branchConditional(b.cond, offset, target);
    case K::Always16: return thumb16::branch(offset, target, b.slot);
    case K::Always32: return thumb32::branch(offset, target, b.slot);
    case K::WithLink: return thumb32::branchWithLink(offset, target, b.slot);
    case K::IfZero: return thumb16::compareAndBranch(false, b.reg, static_cast<std::uint32_t>(offset), target);
    case K::IfNonZero: return thumb16::compareAndBranch(true, b.reg, static_cast<std::uint32_t>(offset), target);
  }
  return {};
}

}  // namespace

const ListingLine* Program::lineAt(std::uint32_t address) const {
  for (const ListingLine& l : listing)
    if (l.address == address) return &l;
  return nullptr;
}

std::string Program::describe(std::uint32_t address) const {
  char where[64];
  const ListingLine* line = lineAt(address);
  if (line == nullptr) {
    std::snprintf(where, sizeof where, "the instruction at 0x%08x", address);
    return where;
  }
  if (line->halfwords.size() == 2)
    std::snprintf(where, sizeof where, " at 0x%08x (0x%04x 0x%04x)", address, line->halfwords[0], line->halfwords[1]);
  else
    std::snprintf(where, sizeof where, " at 0x%08x (0x%04x)", address, line->halfwords[0]);
  return "`" + line->text + "`" + where;
}

std::string Program::text() const {
  std::string text;
  char prefix[48];
  for (const ListingLine& l : listing) {
    if (l.halfwords.size() == 2)
      std::snprintf(prefix, sizeof prefix, "  %08x: %04x %04x  ", l.address, l.halfwords[0], l.halfwords[1]);
    else
      std::snprintf(prefix, sizeof prefix, "  %08x: %04x       ", l.address, l.halfwords[0]);
    text += prefix + l.text + "\n";
  }
  std::snprintf(prefix, sizeof prefix, "  %08x: (end)\n", end);
  return text + prefix;
}

Program layOut(const Stream& stream, std::uint32_t base) {
  const Layout layout(stream, base);
  Program program;
  program.base = base;
  program.end = layout.end();
  std::uint32_t at = base;
  auto emit = [&](const Instruction& i, std::size_t listed) {
    program.listing.push_back({at, {i.halfwords.begin(), i.halfwords.begin() + static_cast<long>(listed)}, i.text});
    program.halfwords.insert(program.halfwords.end(), i.halfwords.begin(), i.halfwords.end());
    at += static_cast<std::uint32_t>(i.halfwords.size() * 2);
  };
  for (std::size_t p = 0; p < stream.size(); ++p) {
    std::vector<std::uint32_t> codeStarts;  // of this piece's code items so far
    for (const Code& code : stream[p].code) {
      codeStarts.push_back(at);
      std::visit(Overloaded{
                     [&](const BackwardBranch& b) {
                       const std::uint32_t target = codeStarts[b.toCode];
                       emit(thumb16::branchConditional(b.cond, static_cast<std::int32_t>(target - (at + 4)), target), 1);
                     },
                     [&](const Instruction& i) { emit(i, i.halfwords.size()); },
                     [&](const ForwardBranch& b) {
                       emit(encodeBranch(b, at, layout.reachableTarget(p, b.skip, at, reach(b.kind))),
                            isWide(b.kind) ? 2 : 1);
                     },
                     [&](const AddressOfPiece& a) {
                       const std::uint32_t value = layout.target(p, a.skip) | (a.thumb ? 1u : 0u);
                       emit(thumb32::moveWide(false, a.reg, value & 0xFFFF, kOutsideIt), 2);
                       emit(thumb32::moveWide(true, a.reg, value >> 16, kOutsideIt), 2);
                     },
                     [&](const TableBranch& t) {
                       Instruction i = thumb32::tableBranch(t.halfword, 15, t.m, kOutsideIt);
                       // The table starts at the PC the instruction reads: its address + 4 (A7.7.182).
                       const std::uint32_t tableBase = at + 4;
                       const std::int64_t limit = t.halfword ? 0x1FFFE : 0x1FE;
                       std::vector<std::uint8_t> bytes;
                       std::string entries;
                       for (unsigned skip : t.skips) {
                         const std::uint32_t target = layout.reachableTarget(p, skip, at, limit);
                         const std::uint32_t entry = (target - tableBase) / 2;
                         entries.append(" ").append(std::to_string(entry));
                         bytes.push_back(entry & 0xFF);
                         if (t.halfword) bytes.push_back(static_cast<std::uint8_t>(entry >> 8));
                       }
                       i.text.append(" ; table").append(entries);
                       if (bytes.size() % 2) bytes.push_back(0);
                       for (std::size_t b = 0; b < bytes.size(); b += 2)
                         i.halfwords.push_back(static_cast<std::uint16_t>(bytes[b] | bytes[b + 1] << 8));
                       emit(i, 2);
                     },
                 },
                 code);
    }
  }
  program.halfwords.push_back(kTerminator);
  return program;
}

Stream straightLine(std::vector<Instruction> instructions) {
  Stream stream;
  for (Instruction& i : instructions) stream.push_back({{std::move(i)}});
  return stream;
}

}  // namespace varnock::sim::lockstep
