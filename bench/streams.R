# The random streams of the chains run on threads or as futures, on two
# counts:
#   quality: 1e6 draws per distribution from the package's own streams
#     (VELTRO:::veltro_stream_variates, through the functions the sampler's
#     stages call) against their distributions, by Kolmogorov-Smirnov (chi-square
#     for the Bernoulli), gamma at shapes 0.3 to 300 and at the sizes of an
#     error variance's shape at n = 5e5, beta in both regimes (a shape below
#     1 and both above), the normal, the exponential (a gamma of shape 1) and
#     the uniform (a beta(1, 1)); and the correlations of paired streams;
#   speed: nanoseconds per variate of Boost.Random's distributions over the
#     candidate engines (bench/streams.cpp), R's own functions beside them.
#   Rscript bench/streams.R
source("bench/common.R")
needs(c("Rcpp", "BH"))

n <- 1e6
variates <- function(kind, a, b, index, key = c(20240L, 77L)) {
  VELTRO:::veltro_stream_variates(c(key, as.integer(index)), kind, as.integer(n), a, b, diag(1))
}
cases <- list(
  list("normal", 0, 1, function(x) pnorm(x)),
  list("normal", 1.5, 2, function(x) pnorm(x, 1.5, 2)),
  list("gamma", 0.3, 1, function(x) pgamma(x, 0.3)),
  list("gamma", 0.7, 1, function(x) pgamma(x, 0.7)),
  list("gamma", 1, 1, function(x) pexp(x)),
  list("gamma", 2.5, 1, function(x) pgamma(x, 2.5)),
  list("gamma", 30, 1, function(x) pgamma(x, 30)),
  list("gamma", 300, 1, function(x) pgamma(x, 300)),
  list("gamma", 2.5e5, 1, function(x) pgamma(x, 2.5e5)),
  list("beta", 1, 1, function(x) punif(x)),
  list("beta", 0.5, 0.5, function(x) pbeta(x, 0.5, 0.5)),
  list("beta", 0.3, 2, function(x) pbeta(x, 0.3, 2)),
  list("beta", 1, 2, function(x) pbeta(x, 1, 2)),
  list("beta", 2, 1, function(x) pbeta(x, 2, 1)),
  list("beta", 3, 4, function(x) pbeta(x, 3, 4)),
  list("beta", 50, 200, function(x) pbeta(x, 50, 200))
)
quality <- do.call(rbind, lapply(seq_along(cases), function(i) {
  cs <- cases[[i]]
  x <- variates(cs[[1]], cs[[2]], cs[[3]], i)
  ks <- suppressWarnings(stats::ks.test(x, cs[[4]]))
  data.frame(variate = sprintf("%s(%g, %g)", cs[[1]], cs[[2]], cs[[3]]), draws = n, test = "KS",
             statistic = unname(ks$statistic), p_value = ks$p.value)
}))
bern <- do.call(rbind, lapply(c(0.02, 0.3, 0.5, 0.9), function(p) {
  x <- variates("binomial", 1, p, 100L + round(100 * p))
  obs <- tabulate(x + 1, 2)
  ct <- stats::chisq.test(obs, p = c(1 - p, p))
  data.frame(variate = sprintf("Bernoulli(%g)", p), draws = n, test = "chi-square",
             statistic = unname(ct$statistic), p_value = ct$p.value)
}))
quality <- rbind(quality, bern)
# Independence: the correlations of the 28 pairs of 8 streams of each of 10
# keys, 1e6 standard normals each, as z-scores (sqrt(n) r, N(0, 1) under
# independence).
zscores <- unlist(lapply(1:10, function(k) {
  key <- c(7919L * k, 20240L + k)
  z <- vapply(0:7, function(j) variates("normal", 0, 1, j, key = key), numeric(n))
  r <- cor(z)
  sqrt(n) * r[upper.tri(r)]
}))
independence <- sprintf(paste0("z-scores of the correlations of 28 pairs of 8 streams for each of 10 keys (%g standard ",
                               "normals a stream): sd %.3f, mean %.3f, largest |z| %.2f of %d; KS against N(0, 1): p = %.3f."),
                        n, stats::sd(zscores), mean(zscores), max(abs(zscores)), length(zscores),
                        stats::ks.test(zscores, "pnorm")$p.value)

source_flags <- character(0)
for (p in c("dqrng", "sitmo")) {
  if (requireNamespace(p, quietly = TRUE)) {
    source_flags <- c(source_flags, sprintf("-DVELTRO_BENCH_%s", toupper(p)),
                      paste0("-I", system.file("include", package = p)))
  }
}
Sys.setenv(PKG_CPPFLAGS = paste(source_flags, collapse = " "))
Rcpp::sourceCpp("bench/streams.cpp")
speed <- do.call(rbind, lapply(1:5, function(r) time_generators(2e6L)))
speed <- aggregate(ns_per_draw ~ engine + variate, speed, stats::median)
speed <- stats::reshape(speed, idvar = "engine", timevar = "variate", direction = "wide")
names(speed) <- sub("ns_per_draw.", "ns_", names(speed), fixed = TRUE)

print(quality, row.names = FALSE)
cat("\n", independence, "\n", sep = "")
write_result(speed, "streams", c(
  "",
  "Quality: draws of the package's own streams (the functions the stages call), against their distributions.",
  paste("Independence of the streams:", independence),
  "",
  knitr_table(quality),
  "",
  paste("Speed: nanoseconds per variate, Boost.Random's distributions over each engine (bench/streams.cpp),",
        "medians of 5 runs of 2e6 draws; R's own functions for reference (they serve R's thread only, not a",
        "worker thread). Boost's xoshiro256++ is the chosen engine: as fast as any other here, it passes",
        "the BigCrush and PractRand batteries (Blackman and Vigna 2021), has jumps of 2^128 draws for",
        "non-overlapping streams, and comes with BH under the Boost Software License. dqrng's",
        "xoshiro256++ is the same engine, but dqrng's distributions are under the AGPL; mt19937_64 fails",
        "the linear-complexity tests of BigCrush and has no cheap jump; threefry is counter-based, slower.",
        "Boost's gamma and beta are slower than R's; an iteration of the sampler draws three gammas and a",
        "beta against some twenty normals, where Boost's ziggurat is more than six times faster than R's inversion.")))
