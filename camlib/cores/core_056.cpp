#include "camlib/cores/core_056.h"
