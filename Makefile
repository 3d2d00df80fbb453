# make test     installs what is missing, builds and installs orvane, runs the tests
# make check    R CMD check on the built package, vignette included
# make example  fits survival's kidney data and prints the summary
# make bench    times the sweep, the R side of a fit, the kidney fit's convergence
#               the curves and predictions of a fit, the input checks and the
#               penalty matrix
# make mixing   measures the joint moves' mixing gain (a few minutes)
# make recurrent  times (start, stop] recurrent-event fits against gap times
#               and the entry times' cost a sweep (a few minutes)
# make frailty  the frailty law's convergence, recovery and prior checks
#               (30-40 minutes on 4 cores)
# make large    sweeps, threads, a default fit and set-up at 10^5 and 10^6
#               rows (about half an hour; several GB of memory)
# make strata   the cost and mixing of stratified hazards, and stratified
#               orvane() fits: kidney against coxph, 1, 2 and 5 strata
#               (several minutes)
#
# RLIB=dir installs into (and runs against) the library dir instead of R's
# default library, e.g. make test RLIB=$PWD/.rlib for a private build.
.PHONY: deps install test check example bench mixing recurrent frailty large strata

RLIB ?=
ifneq ($(strip $(RLIB)),)
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS))
INSTALL_LIB = -l $(RLIB)
endif
JOBS ?= 4

deps:
	bash tools/install-deps.sh

install: deps
	$(if $(strip $(RLIB)),mkdir -p $(RLIB))
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-test-load $(INSTALL_LIB) .

test: install
	Rscript tools/run-tests.R

check: deps
	MAKEFLAGS=-j$(JOBS) R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual orvane_*.tar.gz

example: install
	Rscript tools/example.R

bench: install
	Rscript bench/sweep.R
	Rscript bench/setup.R
	Rscript bench/convergence.R
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/curves.R
	Rscript bench/load.R
	Rscript bench/penalty.R

mixing: install
	Rscript bench/mixing.R

recurrent: install
	Rscript bench/recurrent.R

frailty: install
	Rscript bench/frailty-law.R

large: install
	OPENBLAS_NUM_THREADS=1 Rscript bench/large.R sweep
	OPENBLAS_NUM_THREADS=1 Rscript bench/large.R threads
	OPENBLAS_NUM_THREADS=1 Rscript bench/large.R setup
	OPENBLAS_NUM_THREADS=1 Rscript bench/large.R fit

strata: install
	Rscript bench/strata.R
	Rscript bench/strata-kidney.R
	Rscript bench/strata-fit.R
