#include "testing/kvtesting.h"
