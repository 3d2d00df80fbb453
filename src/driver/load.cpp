#include "driver/driver.h"
SEXP getListElement(SEXP list, const char *name) { (void)list; (void)name; return R_NilValue; }
void PopulateLocalCurve(Curve *, SEXP) {}
void PopulateLocalRegression(Regression *, SEXP) {}
void PopulateLocalHistory(History *, SEXP) {}
