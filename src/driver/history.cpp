#include "driver/driver.h"
void UpdateHistory(Curve *, Curve *, Regression *, History *, int) {}
