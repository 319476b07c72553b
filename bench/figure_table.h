#pragma once

// The benchmark's output: one table, each figure beside the limit it is measured against and the
// ratio between them, then the notes the rows refer to.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varnock::bench {

struct Figure {
  std::string name;
  std::string measured;
  std::string limit;            // empty: measured against nothing
  std::optional<double> ratio;  // measured / limit; nullopt when there is none to form
  std::string note;             // printed under the table, tied to the row by its number
};

class FigureTable {
 public:
  void section(std::string title) { rows_.push_back(Row{true, {std::move(title), "", "", {}, ""}}); }
  void add(Figure figure) { rows_.push_back(Row{false, std::move(figure)}); }
  void print(std::ostream& out) const;

 private:
  struct Row {
    bool heading;
    Figure figure;
  };
  std::vector<Row> rows_;
};

// Number formatting for the table: 12345 -> "12 345", and a fixed number of decimals.
std::string grouped(std::uint64_t value);
std::string fixed(double value, int decimals);

}  // namespace varnock::bench
