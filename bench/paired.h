// Ratios of paired measurements. A benchmark that compares A with B runs
// both in every round, one right after the other (alternating which goes
// first), and takes the ratio within the round: a slow moment of a shared
// machine then hits both sides of that ratio alike. The figure printed is
// the median of the per-round ratios, with their range beside it.
#ifndef BENCH_PAIRED_H_
#define BENCH_PAIRED_H_

#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// Median (the mean of the middle two for an even count) and range.
inline Spread spread_of(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

// The per-round ratios a[i] / b[i] of two series measured in the same rounds.
inline Spread ratio_spread(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  return spread_of(std::move(ratios));
}

// "0.97x (0.91-1.02)"
inline std::string format_ratio(const Spread& s) {
  char text[64];
  snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", s.median, s.low, s.high);
  return text;
}

// Whether round `round` runs its sides in reverse order.
inline bool reversed_round(int round) { return round % 2 == 1; }

}  // namespace bench

#endif  // BENCH_PAIRED_H_
