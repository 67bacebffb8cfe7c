// The values a cached product of the data was formed from.
#ifndef VELTRO_CACHE_KEY_H
#define VELTRO_CACHE_KEY_H

#include <RcppArmadillo.h>

#include <vector>

// A cache asks, before it is used, whether it was formed from the values it
// would be formed from now:
//   key.begin(); key.add(...); ...; if (!key.unchanged()) { form it again }
// The values are compared one by one, exactly (so a NaN never matches), and
// recorded for the next round. A new key matches nothing until it has been
// seeded: seed() records the values of a product formed outside the cache
// (a product of zero coefficients, which is zero).
class CacheKey {
 public:
  void begin() {
    pos_ = 0;
    same_ = seeded_;
  }
  void add(double v) {
    if (pos_ < values_.size()) {
      if (!(values_[pos_] == v)) {
        same_ = false;
        values_[pos_] = v;
      }
    } else {
      values_.push_back(v);
      same_ = false;
    }
    ++pos_;
  }
  void add(const arma::rowvec& v) {
    for (arma::uword k = 0; k < v.n_elem; ++k) add(v[k]);
  }
  // True when the values added since begin() are those of the last round.
  bool unchanged() {
    const bool same = same_ && pos_ == values_.size();
    values_.resize(pos_);
    seeded_ = true;
    return same;
  }
  void seed(const arma::rowvec& v) {
    begin();
    add(v);
    unchanged();
  }

 private:
  std::vector<double> values_;
  std::size_t pos_ = 0;
  bool same_ = false, seeded_ = false;
};

#endif
