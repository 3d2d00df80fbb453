# The main job: fit the kidney infection data of the survival package (two
# recurrence times for each of 38 patients, who share a frailty) with the
# default model, a spline baseline hazard and a gamma frailty density, four
# chains in parallel, and print the summary.
library(orvane)
library(future)
plan(multisession, workers = min(4L, availableCores()))
fit <- orvane(survival::Surv(time, status) ~ age + sex + cluster(id),
              data = survival::kidney, chains = 4, seed = 1)
summary(fit)
