// How a bench reports a figure measured over several runs: its smallest, middle and largest value,
// so that one run slowed by a busy machine shows as such instead of moving a mean.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quorbelin::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// One line: the figure's name, then min / median / max in its unit.
inline Spread print_spread(const std::string& name, const std::vector<double>& values, const char* unit) {
  Spread s = spread(values);
  std::printf("%-44s min %10.2f  median %10.2f  max %10.2f  %s (%zu runs)\n", name.c_str(), s.min, s.median, s.max,
              unit, values.size());
  return s;
}

}  // namespace quorbelin::bench
