#include "figure_table.h"

#include <algorithm>
#include <cstdio>

namespace varnock::bench {
namespace {

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string ratioText(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  return fixed(*ratio, *ratio >= 100 ? 0 : *ratio >= 10 ? 1 : 2);
}

}  // namespace

std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void FigureTable::print(std::ostream& out) const {
  const std::string headers[4] = {"figure", "measured", "limit", "ratio"};
  std::size_t width[4] = {headers[0].size(), headers[1].size(), headers[2].size(), headers[3].size()};
  std::vector<std::string> marks;  // "[n]" per row with a note
  int notes = 0;
  for (const auto& row : rows_) {
    std::string mark;
    if (!row.heading && !row.figure.note.empty()) mark = " [" + std::to_string(++notes) + "]";
    marks.push_back(mark);
    if (row.heading) continue;
    width[0] = std::max(width[0], 2 + row.figure.name.size() + mark.size());  // indented under its heading
    width[1] = std::max(width[1], row.figure.measured.size());
    width[2] = std::max(width[2], row.figure.limit.size());
    width[3] = std::max(width[3], ratioText(row.figure.ratio).size());
  }

  const auto line = [&](const std::string (&cells)[4]) {
    out << padded(cells[0], width[0]) << "  " << padded(cells[1], width[1]) << "  " << padded(cells[2], width[2])
        << "  " << cells[3] << '\n';
  };
  line(headers);
  line({std::string(width[0], '-'), std::string(width[1], '-'), std::string(width[2], '-'), std::string(width[3], '-')});
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    if (row.heading) {
      out << row.figure.name << '\n';
      continue;
    }
    const Figure& f = row.figure;
    line({"  " + f.name + marks[i], f.measured, f.limit.empty() ? "-" : f.limit, ratioText(f.ratio)});
  }

  if (notes == 0) return;
  out << '\n';
  int n = 0;
  for (const auto& row : rows_)
    if (!row.heading && !row.figure.note.empty()) out << "[" << ++n << "] " << row.figure.note << '\n';
}

}  // namespace varnock::bench
