# The main job: fit the kidney infection data of the survival package (two
# recurrence times for each of 38 patients, who share a frailty) with the
# default model, a spline baseline hazard and a gamma frailty density, four
# chains in parallel, and print the summary.
library(orvane)
library(future)
# Sockets that send at once: each chain starts without a 40 ms wait.
options(socketOptions = "no-delay")
plan(multisession, workers = min(4L, availableCores()))
fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
              data = survival::kidney, chains = 4, seed = 1)
summary(fit)

# The plots of the fit: baseline hazard and frailty density with their
# bands, trace plots of the coefficients and the frailty variance.
plots <- file.path(getwd(), "kidney-fit.png")
grDevices::png(plots, width = 1500, height = 1000, res = 120)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlots of the fit written to", plots, "\n")
