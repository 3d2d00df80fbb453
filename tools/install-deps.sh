#!/usr/bin/env bash
# Installs what building and testing orvane needs and a fresh machine may
# lack: R's cpp11 headers, testthat, survival (test oracle, kidney data),
# posterior (effective sample sizes in bench/mixing.R).  Debian's built
# r-cran-* packages are used where apt-get can run, CRAN otherwise.
set -eu
need=$(Rscript -e 'p <- c("cpp11", "testthat", "survival", "posterior"); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])')
[ -z "$need" ] && exit 0
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  pkgs=""
  for p in $need; do pkgs="$pkgs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  (apt-get install -y $pkgs >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y $pkgs >/dev/null 2>&1; }) || true
fi
need=$(Rscript -e 'p <- c("cpp11", "testthat", "survival", "posterior"); cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])')
[ -z "$need" ] && exit 0
Rscript -e 'install.packages(commandArgs(TRUE))' $need
