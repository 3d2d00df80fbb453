#!/usr/bin/env bash
# Installs what building, running and testing orvane needs and a fresh
# machine may lack: R's cpp11 headers, survival, posterior, future,
# future.apply, progressr, generics (for tidy() and glance()), coda and
# testthat; loo and bayesplot, which the tests use when present; callr
# for the fuzz test's child processes; knitr, rmarkdown and pandoc for the
# vignette.
# Debian's built r-cran-* packages are used where apt-get can run, CRAN
# otherwise.
set -eu
wanted='c("cpp11", "testthat", "survival", "posterior", "future", "future.apply", "progressr", "generics", "coda", "loo", "bayesplot", "knitr", "rmarkdown", "callr")'
if ! command -v pandoc >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  (apt-get install -y pandoc >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y pandoc >/dev/null 2>&1; }) || true
fi
need=$(Rscript -e "p <- $wanted; cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])")
[ -z "$need" ] && exit 0
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  pkgs=""
  for p in $need; do pkgs="$pkgs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  (apt-get install -y $pkgs >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y $pkgs >/dev/null 2>&1; }) || true
fi
need=$(Rscript -e "p <- $wanted; cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])")
[ -z "$need" ] && exit 0
Rscript -e 'install.packages(commandArgs(TRUE))' $need
