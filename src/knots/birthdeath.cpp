#include "knots/knots.h"
