% Please edit documentation in R/moments.R
\name{veltro_moments}
\alias{veltro_moments}
\alias{c.veltro_moments}
\alias{+.veltro_moments}
\alias{print.veltro_moments}
\title{Moments of a model's rows}
\usage{
veltro_moments(formula, data, table = NULL, threads = NULL, verbose = FALSE)

\method{c}{veltro_moments}(...)

\method{+}{veltro_moments}(e1, e2)

\method{print}{veltro_moments}(x, ...)
}
\arguments{
\item{formula}{A formula \code{y ~ x * z + covariates | instruments of x |
instruments of z}, as for \code{\link[=veltro]{veltro()}}.}

\item{data}{A data frame, a function returning chunks of rows, or a DBI
connection (see Details).}

\item{table}{For a DBI connection: the name of the table or view.}

\item{threads}{Number of threads of the pass over the rows; defaults to
\code{getOption("VELTRO.threads")}, else the number of cores (2 under
\verb{R CMD check}).}

\item{verbose}{Report the pass over the rows.}

\item{x, e1, e2, ...}{Moments objects.}
}
\value{
An object of class \code{"veltro_moments"}.
}
\description{
Forms the sufficient statistics of the model of \code{\link[=veltro]{veltro()}} for one data
set: the number of rows, the means and covariances of the columns, and the
second-, third- and fourth-order moments of the rows that the sampler
needs, all in a working basis where the columns are centred and whitened.
The object is small (its size does not depend on the number of rows), can
be saved, printed, combined with the moments of other rows, and fitted
with \code{veltro(moments)}: the sampler then never needs a row.
}
\details{
\code{data} can be
\describe{
\item{a data frame}{the moments are formed in one call over the columns,
on \code{threads} threads (the result is the same bit for bit whatever the
number of threads);}
\item{a function}{returning successive chunks of rows as data frames, and
\code{NULL} after the last one; called as \code{data(reset = TRUE)} it starts
again from the first chunk. The chunks are read twice (the means and
scales, then the moments in that basis), so the rows need never be in
memory at once. Factors must have the same levels in every chunk;}
\item{a DBI connection}{with \code{table} naming a table (or a view): the sums
are computed by the database with SQL aggregates of plain \code{SUM},
\code{COUNT}, \code{MIN}, \code{MAX} and arithmetic, so that the same SQL runs on
SQLite, DuckDB, PostgreSQL and others; two queries over the table (the
means and scales, then the products in that basis). The formula may
use numeric columns and arithmetic of them (\code{+}, \code{-}, \code{*}, \code{/}, whole
powers \code{^} and interactions of numeric variables, inside \code{\link[=I]{I()}} where
needed); anything else is refused. Rows with a missing value in any
variable of the model are left out.}
}

Moments of disjoint sets of rows (partitions, chunks, sites that cannot
share rows) add up exactly: \code{c(m1, m2)} or \code{m1 + m2} re-expresses both in
one basis (the pooled means and covariance) and sums them.
}
\examples{
set.seed(3)
n <- 2000
d <- data.frame(g = rnorm(n), h = rnorm(n), age = runif(n, 20, 60))
d$x <- d$g + rnorm(n)
d$z <- d$h + rnorm(n)
d$y <- 0.5 * d$x + 0.2 * d$x * d$z + 0.01 * d$age + rnorm(n)
m <- veltro_moments(y ~ x * z + age | g | h, data = d)
m
# The moments of two halves add up to those of the whole
m2 <- veltro_moments(y ~ x * z + age | g | h, data = d[1:1000, ]) +
  veltro_moments(y ~ x * z + age | g | h, data = d[1001:2000, ])
all.equal(m$M2, m2$M2)
fit <- veltro(m, n_iter = 600, burn_in = 200, chains = 2)
coef(fit, "causal")
}
\seealso{
\code{\link[=veltro]{veltro()}}, which forms the same object itself on its moments path.
}
