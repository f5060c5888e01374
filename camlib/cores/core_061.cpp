#include "camlib/cores/core_061.h"
