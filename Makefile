# make test   installs what is missing, builds and installs orvane, runs the tests
# make check  R CMD check on the built package
# make example runs the example fit
.PHONY: deps install test check example bench

deps:
	bash tools/install-deps.sh

install: deps
	MAKEFLAGS=-j4 R CMD INSTALL --no-test-load .

test: install
	Rscript tools/run-tests.R

check: deps
	R CMD build --no-build-vignettes .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual orvane_*.tar.gz

example: install
	Rscript tools/example.R

bench: install
	Rscript bench/sweep.R
