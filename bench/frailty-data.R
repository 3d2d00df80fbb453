# The real data sets of the frailty benchmarks (survival's kidney, rats,
# retinopathy and diabetic), each with its model formula; sourced from the
# package root.
datasets <- list(
  kidney = list(formula = survival::Surv(time, status) ~ age + sex + cluster(id),
                data = survival::kidney),
  rats = list(formula = survival::Surv(time, status) ~ rx + sex + cluster(litter),
              data = survival::rats),
  retinopathy = list(formula = survival::Surv(futime, status) ~ trt + type + cluster(id),
                     data = survival::retinopathy),
  diabetic = list(formula = survival::Surv(time, status) ~ trt + laser + cluster(id),
                  data = survival::diabetic))
